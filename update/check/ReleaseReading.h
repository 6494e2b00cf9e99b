#pragma once

#include "update/manifest/Manifest.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// A manifest's bytes read the one way the updater and the publisher's tool both read them: by the
// updater's rules, the entries it sets aside noted, and the rules a keyed build adds, so that
// what a publisher verifies is what clients do. Converts to true when an updater reads it.
struct ReleaseReading {
    ManifestReading manifest;
    QStringList notes; // the entries set aside and why, a line each
    QString refusal;   // why an updater refuses the manifest, naming it; empty when it reads it

    explicit operator bool() const { return refusal.isEmpty(); }
};

// source names the manifest in the refusal (its URL, or its file). Refused when the manifest lists
// no valid file or is past a bound, and, for a keyed build, when an entry lacks what a signed
// manifest must list. The bytes are taken as readManifest takes them.
ReleaseReading readRelease(QByteArray bytes, const QString &installDir, bool keyed,
                           const QString &source);
