#pragma once

#include <QFont>
#include <QString>

// Text laid out for a label of a given width: broken at word boundaries (or inside a word too long
// for a line) into at most maxLines lines, each within width, joined by "\n"; what does not fit is
// cut at the end of the last line with "…", never in its middle, so the start of a failure (what
// failed) and as much of its reason as fits stay readable.
QString wrappedText(const QString &text, const QFont &font, int width, int maxLines);
