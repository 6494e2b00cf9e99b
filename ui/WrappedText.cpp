#include "ui/WrappedText.h"

#include <QFontMetrics>
#include <QStringList>
#include <QTextLayout>
#include <QTextOption>

QString wrappedText(const QString &text, const QFont &font, int width, int maxLines)
{
    width = qMax(width, 1);
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    int lastStart = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        if (lines.size() == maxLines - 1) {
            lastStart = line.textStart();
            break;
        }
        lines.append(text.mid(line.textStart(), line.textLength()).trimmed());
        lastStart = line.textStart() + line.textLength();
    }
    layout.endLayout();
    if (lastStart < text.size())
        lines.append(
            QFontMetrics(font).elidedText(text.mid(lastStart).trimmed(), Qt::ElideRight, width));
    return lines.join(QLatin1Char('\n'));
}
