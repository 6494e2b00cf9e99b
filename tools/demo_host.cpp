// The demo's host application: a window that shows the version installed beside it, so a person
// can watch the updater end version 1 and start version 2. With DEMO_HOST_PIDFILE set, it writes
// its process id there, so the demo waits for and ends the very process the updater started.
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QSaveFile>

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    const QString pidFile = qEnvironmentVariable("DEMO_HOST_PIDFILE");
    if (!pidFile.isEmpty()) {
        QSaveFile out(pidFile);
        if (out.open(QIODevice::WriteOnly)) {
            out.write(QByteArray::number(QCoreApplication::applicationPid()));
            out.commit();
        }
    }
    QFile versionFile(QCoreApplication::applicationDirPath() + QStringLiteral("/version.txt"));
    const QString version = versionFile.open(QIODevice::ReadOnly)
                                ? QString::fromUtf8(versionFile.readAll()).trimmed()
                                : QStringLiteral("unknown");
    QLabel label(QStringLiteral("<h1>Demo host</h1><p style='font-size:20pt'>version %1</p>")
                     .arg(version.toHtmlEscaped()));
    label.setAlignment(Qt::AlignCenter);
    label.setWindowTitle(QStringLiteral("Demo host %1").arg(version));
    label.resize(360, 200);
    label.move(740, 40);
    label.show();
    return application.exec();
}
