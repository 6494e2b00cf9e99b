#include "update/base/DigestText.h"

QString digestText(const QByteArray &raw)
{
    // By hand: a warm check turns one digest a listed file into text, and Qt's toHex and toUpper
    // would make two more strings each time.
    static const char digits[] = "0123456789ABCDEF";
    QString hex(raw.size() * 2, Qt::Uninitialized);
    QChar *out = hex.data();
    for (const char byte : raw) {
        *out++ = QLatin1Char(digits[(uchar(byte) >> 4) & 0xF]);
        *out++ = QLatin1Char(digits[uchar(byte) & 0xF]);
    }
    return hex;
}
