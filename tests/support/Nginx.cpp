/*
 * Sets up a web server for the tests in a temporary folder: openssl makes the keys and
 * certificates, free ports are picked, a configuration is written from them, and nginx is started
 * and polled until it accepts connections. start() has to succeed before the URL, caBundle() and
 * accessLog() methods mean anything, since they read the ports and files it made. Any failure on
 * the way leaves its reason in m_why and ends start() with false. The destructor stops nginx while
 * its folder still exists. trustingCa() stands apart and only builds an argument list.
 */
#include "Nginx.h"

#include "TestFiles.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

namespace {

// Listening on port 0 makes the system choose an unused port. The socket closes when server leaves
// scope, which frees the number for nginx to bind.
int freePort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// Tells whether something listens on the loopback port, waiting at most 200 ms. The connection is
// dropped at once, with no request sent.
bool accepts(int port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    return socket.waitForConnected(200);
}

} // namespace

Nginx::Nginx() = default;

Nginx::~Nginx()
{
    // SIGTERM lets nginx's master stop its workers; SIGKILL follows only after 10 s. The last wait
    // reaps a killed process. m_dir is declared before m_nginx and so is destroyed after it, which
    // keeps the folder in place until nginx is gone.
    if (m_nginx.state() != QProcess::NotRunning) {
        m_nginx.terminate();
        if (!m_nginx.waitForFinished(10000))
            m_nginx.kill();
        m_nginx.waitForFinished();
    }
}

bool Nginx::run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    // The openssl calls name their files relatively ("ca.key", "good.csr"), so they depend on this
    // directory.
    process.setWorkingDirectory(m_dir.path());
    process.start(program, arguments);
    if (!process.waitForFinished(30000) || process.exitCode() != 0) {
        m_why = program + QStringLiteral(" failed: ") +
                QString::fromLocal8Bit(process.readAllStandardError());
        return false;
    }
    return true;
}

bool Nginx::start()
{
    // Only these two directories are searched for nginx, as /usr/sbin is often not in an ordinary
    // PATH; openssl is looked up through PATH.
    const QString nginx = QStandardPaths::findExecutable("nginx", {"/usr/sbin", "/usr/bin"});
    if (nginx.isEmpty() || QStandardPaths::findExecutable("openssl").isEmpty()) {
        m_why = QStringLiteral("nginx or openssl is not installed");
        return false;
    }
    const QString d = m_dir.path();
    QDir().mkpath(d + "/www");
    QDir().mkpath(d + "/tmp");
    // Shared by each key made below. "-nodes" leaves the keys unencrypted, so nginx can load them
    // without a passphrase.
    const QStringList ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    writeFile(d + "/good.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    writeFile(d + "/wrong.ext", "subjectAltName=DNS:wrong.example\n");
    // The CA comes first because the loop below signs with ca.pem and ca.key. self.pem carries the
    // right address, so the missing trust in its issuer is the one thing wrong with it.
    if (!run("openssl",
             QStringList{"req", "-x509"} + ec +
                 QStringList{"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
                             "/CN=updater test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                             "-addext", "keyUsage=critical,keyCertSign,cRLSign"}) ||
        !run("openssl",
             QStringList{"req", "-x509"} + ec +
                 QStringList{"-keyout", "self.key", "-out", "self.pem", "-days", "2", "-subj",
                             "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}))
        return false;
    // Two steps for each name: a key with a signing request, then a certificate signed by the CA.
    // "wrong" therefore has a valid chain and fails on its host name alone.
    for (const QString name : {"good", "wrong"}) {
        if (!run("openssl", QStringList{"req"} + ec +
                                QStringList{"-keyout", name + ".key", "-out", name + ".csr",
                                            "-subj", "/CN=" + name}) ||
            !run("openssl", {"x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey",
                             "ca.key", "-CAcreateserial", "-out", name + ".pem", "-days", "2",
                             "-extfile", name + ".ext"}))
            return false;
    }

    // The ports must be known before the configuration is built, since the plain server's redirect
    // names the HTTPS port.
    m_http = freePort();
    m_https = freePort();
    m_selfSigned = freePort();
    m_wrongHost = freePort();
    // The README's production server, but for the paths, ports and certificates.
    const auto tls = [&](int port, const QString &cert, const QString &extra) {
        return QStringLiteral("    server {\n"
                              "        listen 127.0.0.1:%1 ssl%4;\n"
                              "        ssl_certificate %2/%3.pem;\n"
                              "        ssl_certificate_key %2/%3.key;\n"
                              "        root %2/www;\n"
                              "        location ~ \\.(xml|minisig)$ {\n"
                              "            add_header Cache-Control \"no-cache\";\n"
                              "        }\n"
                              "        location /files/ {\n"
                              "            add_header Cache-Control \"public, max-age=86400\";\n"
                              "        }\n"
                              "        location /slow/ {\n"
                              "            limit_rate 1m;\n"
                              "        }\n"
                              "    }\n")
            .arg(port)
            .arg(d, cert, extra);
    };
    // "daemon off" keeps nginx a direct child, so that m_nginx can watch and stop it. The pid,
    // lock, log and temporary paths all point into the folder instead of nginx's built-in
    // locations. Each log line ends with $msec and $request_time, after the fields named in the
    // header. The http block stays open here and is closed by the final "}" once the three TLS
    // servers are appended.
    const QString conf =
        QStringLiteral("daemon off;\n"
                       "user root;\n"
                       "worker_processes 1;\n"
                       "pid %1/nginx.pid;\n"
                       "lock_file %1/nginx.lock;\n"
                       "error_log %1/error.log info;\n"
                       "events { worker_connections 64; }\n"
                       "http {\n"
                       "    types { text/xml xml; }\n"
                       "    default_type application/octet-stream;\n"
                       "    log_format brief '$request_uri $status $server_protocol $gzip_ratio "
                       "$bytes_sent $connection $connection_requests $msec $request_time';\n"
                       "    access_log %1/access.log brief;\n"
                       "    client_body_temp_path %1/tmp/body;\n"
                       "    proxy_temp_path %1/tmp/proxy;\n"
                       "    fastcgi_temp_path %1/tmp/fastcgi;\n"
                       "    uwsgi_temp_path %1/tmp/uwsgi;\n"
                       "    scgi_temp_path %1/tmp/scgi;\n"
                       "    gzip on;\n"
                       "    gzip_types text/xml application/xml;\n"
                       "    gzip_min_length 0;\n"
                       "    server {\n"
                       "        listen 127.0.0.1:%2;\n"
                       "        root %1/www;\n"
                       "        location /slow/ {\n"
                       "            limit_rate 1m;\n"
                       "        }\n"
                       "        location /to-https/ {\n"
                       "            rewrite ^/to-https/(.*)$ https://127.0.0.1:%3/$1 permanent;\n"
                       "        }\n"
                       "    }\n")
            .arg(d)
            .arg(m_http)
            .arg(m_https) +
        tls(m_https, "good", " http2") + tls(m_selfSigned, "self", "") +
        tls(m_wrongHost, "wrong", "") + QStringLiteral("}\n");
    writeFile(d + "/nginx.conf", conf.toUtf8());

    // nginx's output goes straight to the test's own, so there is no pipe that has to be drained.
    m_nginx.setProcessChannelMode(QProcess::ForwardedChannels);
    // "-e" sets the error log for messages that come before the configuration is read, so that
    // those too can end up in m_why.
    m_nginx.start(nginx, {"-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"});
    if (!m_nginx.waitForStarted()) {
        m_why = QStringLiteral("nginx did not start");
        return false;
    }
    // A started process need not have bound its ports yet, so a round counts only when all four
    // accept. The pauses add up to 5 s, and an nginx that has exited ends the loop early. qWait()
    // also runs the event loop, through which QProcess can notice that exit.
    for (int i = 0; i < 100; ++i) {
        if (accepts(m_http) && accepts(m_https) && accepts(m_selfSigned) && accepts(m_wrongHost))
            return true;
        if (m_nginx.state() == QProcess::NotRunning)
            break;
        QTest::qWait(50);
    }
    // The last 2000 bytes of the error log are enough to show why it gave up.
    m_why = QStringLiteral("nginx did not come up: ") +
            QString::fromUtf8(readFile(d + "/error.log").right(2000));
    return false;
}

QString Nginx::www() const
{
    return m_dir.filePath("www");
}

QString Nginx::httpUrl(const QString &path) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(m_http).arg(path);
}

QString Nginx::httpsUrl(const QString &path) const
{
    return QStringLiteral("https://127.0.0.1:%1%2").arg(m_https).arg(path);
}

// The address matches this certificate, so a client can refuse it only for its issuer.
QString Nginx::selfSignedUrl(const QString &path) const
{
    return QStringLiteral("https://127.0.0.1:%1%2").arg(m_selfSigned).arg(path);
}

// Even a client that trusts caBundle() has to refuse this one, for its name.
QString Nginx::wrongHostUrl(const QString &path) const
{
    return QStringLiteral("https://127.0.0.1:%1%2").arg(m_wrongHost).arg(path);
}

QString Nginx::caBundle() const
{
    return m_dir.filePath("ca.pem");
}

// Reads the file anew at each call. nginx logs a request when it is done with it, so a line may
// appear slightly after the client has its answer.
QByteArray Nginx::accessLog() const
{
    return readFile(m_dir.filePath("access.log"));
}

QStringList trustingCa(const QString &caBundle, const QString &program, const QStringList &args)
{
    // These are arguments for unshare, without the program name itself. In the script $0 is
    // caBundle and "$@" is program with args, so paths with spaces survive. "&&" keeps the program
    // from running if the mount fails, and exec puts it in the shell's place, so its exit code is
    // the one seen.
    return QStringList{"-m",
                       "--",
                       "sh",
                       "-c",
                       "mount --bind \"$0\" /etc/ssl/certs/ca-certificates.crt && exec \"$@\"",
                       caBundle,
                       program} +
           args;
}
