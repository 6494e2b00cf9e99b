#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

// The host's four arguments: WebXmlPath, WebPath, OutPath and ReStart, each with its trimmed value.
using LaunchOptions = QMap<QString, QString>;

// Parses exactly four "key:value" arguments after the program name (arguments holds five, the
// program's name first: on Windows those come from the wide command line, so a path outside the
// ANSI code page arrives whole). Only the first colon separates key and value; keys are exact and
// case-sensitive, values trimmed and non-empty, no key twice. Nothing for anything else.
std::optional<LaunchOptions> parseLaunchOptions(const QStringList &arguments);
