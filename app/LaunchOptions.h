#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

// The host's four arguments: WebXmlPath, WebPath, OutPath and ReStart, each with its trimmed value.
using LaunchOptions = QMap<QString, QString>;

// Parses exactly four "key:value" arguments after the program name (arguments holds five, as
// QCoreApplication::arguments() does: on Windows those come from the wide command line, so a path
// outside the ANSI code page arrives whole). Only the first colon separates key and value; keys
// are exact and case-sensitive, values trimmed and non-empty, no key twice. On success replaces
// options with the four entries and returns true; on failure leaves options untouched.
bool parseLaunchOptions(const QStringList &arguments, LaunchOptions &options);
