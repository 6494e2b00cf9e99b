#pragma once

#include <QString>

// What a written line may show of text that came from outside: a manifest, a server, the command
// line. Every line on standard error and in the log goes through loggableLine.

// The URL (or a proxy's "user:password@host:port") without its user information and without its
// query and fragment, which may carry a token; text that names no such parts comes back as it is.
QString loggableUrl(const QString &url);

// The text as one line: each URL in it (scheme "://" up to a space or quote) made loggable, and
// each control character (C0, DEL, C1) written as \xNN, so that no manifest path or server text
// can start a forged line or send a terminal its escapes.
QString loggableLine(const QString &text);

// True when the text holds a control character (C0, DEL or C1), which no published path may hold.
bool holdsControlCharacter(const QString &text);
