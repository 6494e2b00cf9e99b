/*
 * Opens the preferences as an INI file, making sure first that the file exists.
 */
#include "ui/Preferences.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

QSettings *openPreferences(QString path)
{
    if (path.isEmpty())
        path = QCoreApplication::applicationDirPath() + QStringLiteral("/data.ini");
    if (!QFileInfo(path).isFile()) {
        QFile file(path);
        file.open(QIODevice::ReadWrite);
        file.close();
    }
    auto *settings = new QSettings(path, QSettings::IniFormat);
    // Without a codec, Qt 5 writes non-ASCII characters as escape sequences.
    settings->setIniCodec("utf-8");
    return settings;
}
