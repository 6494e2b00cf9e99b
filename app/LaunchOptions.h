#pragma once

#include <QMap>
#include <QString>

// The host's four arguments: WebXmlPath, WebPath, OutPath and ReStart, each with its trimmed value.
using LaunchOptions = QMap<QString, QString>;

// Parses exactly four "key:value" arguments after the program name (argc must be 5), each decoded
// with the local 8-bit codec. Only the first colon separates key and value; keys are exact and
// case-sensitive, values trimmed and non-empty, no key twice. On success replaces options with the
// four entries and returns true; on failure leaves options untouched.
bool parseLaunchOptions(int argc, char **argv, LaunchOptions &options);
