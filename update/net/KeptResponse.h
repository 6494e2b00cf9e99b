#pragma once

#include "update/net/Http.h"

#include <QByteArray>
#include <QString>

// The last body fetched from a URL with the validators the server gave for it, kept in the cache
// folder so that the next fetch can ask "changed?" and, on a 304, read the same bytes again.
class KeptResponse {
public:
    // The response kept for url in cacheDir (empty: the user's cache folder).
    KeptResponse(const QString &url, const QString &cacheDir = QString());

    // Reads the kept body back; false when there is none or it does not read back whole, and then
    // nothing is to be revalidated.
    bool load();
    // Hands the kept body over, keeping no copy of it.
    QByteArray takeBody() { return std::move(m_body); }
    const Validators &validators() const { return m_validators; }

    // After a fresh fetch: forgets the kept body unless it is body, so that an earlier release's
    // bytes are not held while the new ones are read.
    void forgetUnless(const QByteArray &body);

    // Keeps body and validators in one step, and only when they differ from what was loaded. A
    // response without validators is not kept (and forgets an earlier one). The body is not held
    // once it is written: the caller's is the one copy in memory.
    bool save(const QByteArray &body, const Validators &validators);

private:
    QString m_url;
    QString m_path;
    QByteArray m_body;
    Validators m_validators;
};
