#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

// Debian's nginx on loopback with a configuration of its own, serving the folder www(): plain
// HTTP (with /to-https/ redirected to the HTTPS port), HTTPS with HTTP/2 under a certificate of a
// throw-away CA made for the run, and two HTTPS ports whose certificates must be refused (one
// self-signed, one for another host name). gzip is on for XML; /slow/ is sent at 1 MB/s. Nothing
// outside its own folder is read or written, and it runs as root so its workers can read that
// folder.
class Nginx {
public:
    Nginx();
    ~Nginx();
    Nginx(const Nginx &) = delete;
    Nginx &operator=(const Nginx &) = delete;

    // False when nginx or openssl is missing or nginx did not start; why() then says so.
    bool start();
    QString why() const { return m_why; }

    QString www() const;
    QString httpUrl(const QString &path) const;
    QString httpsUrl(const QString &path) const;
    QString selfSignedUrl(const QString &path) const;
    QString wrongHostUrl(const QString &path) const;
    // The CA bundle that makes httpsUrl trusted.
    QString caBundle() const;
    // The access log so far: "URI STATUS PROTOCOL GZIP_RATIO BYTES_SENT CONNECTION
    // CONNECTION_REQUESTS" per request.
    QByteArray accessLog() const;

private:
    bool run(const QString &program, const QStringList &arguments);

    QTemporaryDir m_dir;
    QProcess m_nginx;
    int m_http = 0, m_https = 0, m_selfSigned = 0, m_wrongHost = 0;
    QString m_why;
};

// Runs program with the CA bundle in place of the system's, in a private mount namespace, since
// libcurl reads no environment variable for its CA file. Needs root (unshare -m).
QStringList trustingCa(const QString &caBundle, const QString &program, const QStringList &args);
