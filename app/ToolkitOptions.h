#pragma once

#include <QString>
#include <QStringList>

// The command line as the toolkit will leave it, read before the toolkit exists (which, without a
// display, would end the process before the updater could say a word).
struct ToolkitOptions {
    QString platform;      // -platform NAME; empty when not given
    QString display;       // -display NAME; empty when not given
    QStringList arguments; // the program name and every argument but the toolkit's own options
};

// Takes the toolkit's options out of the command line (its program name first) as Qt 5 reads them,
// with one or two leading dashes: those that take a value as the next argument (-platform NAME,
// -display NAME, -style NAME, ...), the two that also take it after "=" (-style=NAME,
// -stylesheet=FILE), and those that take none (-reverse, -sync, ...). Anything else, -platform=NAME
// among it, is an ordinary argument, as it is to Qt.
ToolkitOptions readToolkitOptions(const QStringList &commandLine);
