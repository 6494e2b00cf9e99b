/*
 * Works out which proxy a request to a URL goes through, from the environment first and the
 * system's settings second, and gives it either as text for messages or as a choice to set on a
 * transfer. A proxy variable that is set shuts the system's settings out altogether, even where it
 * yields no proxy for the URL at hand. The system's settings are held in a static and parsed anew
 * for each URL. The only state that changes between calls is the flag that limits one notice to
 * once a run.
 */
#include "update/net/ProxyName.h"

#include "platform/system/SystemProxy.h"
#include "update/base/Diagnostics.h"
#include "update/base/LoggableText.h"

#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

#include <atomic>

namespace {

QString variable(const char *name)
{
    return QString::fromLocal8Bit(qgetenv(name)).trimmed();
}

// The lower-case name wins when both are set. An empty upper name means that no upper-case
// spelling is looked at.
QString firstSet(const QByteArray &lower, const QByteArray &upper)
{
    const QString value = variable(lower.constData());
    return value.isEmpty() && !upper.isEmpty() ? variable(upper.constData()) : value;
}

bool exempt(const QString &host)
{
    const QString list = firstSet("no_proxy", "NO_PROXY");
    for (QString entry : list.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        entry = entry.trimmed();
        if (entry == QLatin1String("*"))
            return true;
        if (entry.startsWith(QLatin1Char('.')))
            entry.remove(0, 1);
        // The added dot keeps matches on label borders: "corp.example" exempts itself and
        // "a.corp.example", but not "mycorp.example". An entry of a lone "." is empty by now and
        // matches nothing.
        if (!entry.isEmpty() && (host.compare(entry, Qt::CaseInsensitive) == 0 ||
                                 host.endsWith(QLatin1Char('.') + entry, Qt::CaseInsensitive)))
            return true;
    }
    return false;
}

bool anyProxyVariable()
{
    for (const char *name :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        if (!variable(name).isEmpty())
            return true;
    }
    return false;
}

// Read once a run: the settings do not change under a check.
const os::SystemProxySettings &systemSettings()
{
    static const os::SystemProxySettings settings = os::systemProxySettings();
    return settings;
}

// An empty result means either that no variable applies or that the host is exempt; callers tell
// the two apart with anyProxyVariable().
QString environmentProxyFor(const QUrl &parsed)
{
    const QString scheme = parsed.scheme().toLower();
    if (scheme.isEmpty() || exempt(parsed.host()))
        return QString();
    // libcurl reads http_proxy in lower case only: HTTP_PROXY may be set by a web server's CGI.
    const QByteArray lower = (scheme + QStringLiteral("_proxy")).toLatin1();
    QString proxy =
        firstSet(lower, scheme == QLatin1String("http") ? QByteArray() : lower.toUpper());
    if (proxy.isEmpty())
        proxy = firstSet("all_proxy", "ALL_PROXY");
    return proxy;
}

} // namespace

ProxyChoice fixedProxyFor(const QString &url, const QString &proxySetting, const QString &bypass)
{
    ProxyChoice choice;
    if (proxySetting.trimmed().isEmpty())
        return choice;
    // Stays true even when the proxy is cleared below, so that "direct by the settings" differs
    // from "no settings".
    choice.set = true;
    const QUrl parsed(url);
    const QString scheme = parsed.scheme().toLower();
    const QString host = parsed.host();
    static const QRegularExpression separators(QStringLiteral("[;\\s,]+"));
    for (const QString &entry : proxySetting.split(separators, Qt::SkipEmptyParts)) {
        // For an https URL both "a:1;https=b:2" and "https=b:2;a:1" give b:2: a bare entry only
        // fills an empty choice, while the scheme's own entry overwrites it.
        const int equals = entry.indexOf(QLatin1Char('='));
        if (equals < 0 && choice.proxy.isEmpty())
            choice.proxy = entry; // one proxy for every scheme, unless one of its own follows
        else if (equals > 0 && entry.left(equals).compare(scheme, Qt::CaseInsensitive) == 0)
            choice.proxy = entry.mid(equals + 1);
    }
    if (proxySetting.contains(QLatin1Char('=')) &&
        !proxySetting.contains(scheme + QLatin1Char('='), Qt::CaseInsensitive))
        choice.proxy.clear(); // per scheme, and none for this one: direct
    QStringList noProxy;
    bool direct = false;
    for (const QString &entry : bypass.split(separators, Qt::SkipEmptyParts)) {
        if (entry.compare(QLatin1String("<local>"), Qt::CaseInsensitive) == 0) {
            direct = direct || !host.contains(QLatin1Char('.'));
        } else if (entry.startsWith(QLatin1String("*.")) && !entry.mid(2).contains('*')) {
            // "*.corp" is kept as ".corp": the host "a.corp" ends with it and goes direct, while
            // the host "corp" does not.
            noProxy.append(entry.mid(1));
            direct = direct || host.endsWith(entry.mid(1), Qt::CaseInsensitive);
        } else if (entry.contains(QLatin1Char('*'))) {
            // Such a pattern is settled here, for this URL's host alone; it is not added to
            // noProxy, so it does not carry over to redirects.
            const QRegularExpression pattern(QRegularExpression::wildcardToRegularExpression(entry),
                                             QRegularExpression::CaseInsensitiveOption);
            direct = direct || pattern.match(host).hasMatch();
        } else {
            noProxy.append(entry);
            direct = direct || host.compare(entry, Qt::CaseInsensitive) == 0;
        }
    }
    if (direct)
        choice.proxy.clear();
    choice.noProxy = noProxy.join(QLatin1Char(','));
    return choice;
}

ProxyChoice systemProxyFor(const QString &url)
{
    if (anyProxyVariable())
        return ProxyChoice();
    const os::SystemProxySettings &settings = systemSettings();
    return fixedProxyFor(url, QString::fromStdString(settings.proxy),
                         QString::fromStdString(settings.bypass));
}

QString proxyFor(const QString &url)
{
    QString proxy = environmentProxyFor(QUrl(url));
    // With a variable set, an empty answer is final: a host exempted by no_proxy must not be
    // reported as going through the system's proxy.
    if (proxy.isEmpty() && !anyProxyVariable())
        proxy = systemProxyFor(url).proxy;
    return proxy.isEmpty() ? QString() : loggableUrl(proxy);
}

QString throughProxy(const QString &url)
{
    const QString proxy = proxyFor(url);
    if (!proxy.isEmpty())
        return QStringLiteral(" (through the proxy %1)").arg(proxy);
    const os::SystemProxySettings &settings = systemSettings();
    static std::atomic<bool> told{false};
    // The exchange stands last so that the flag is used up only when there is something to report;
    // being atomic, it lets one of several concurrent callers through.
    if (!anyProxyVariable() && !systemProxyFor(url).set &&
        (settings.autoDetect || !settings.autoConfigUrl.empty()) && !told.exchange(true))
        reportProblem(
            settings.autoConfigUrl.empty()
                ? QStringLiteral("the system's proxy settings ask for automatic detection, "
                                 "which the updater does not do: it connects directly")
                : QStringLiteral("the system's proxy settings name the configuration script %1, "
                                 "which the updater does not evaluate: it connects directly")
                      .arg(QString::fromStdString(settings.autoConfigUrl)));
    return QString();
}
