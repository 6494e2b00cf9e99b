#pragma once

#include "update/trust/Signature.h"

#include <QList>

// The publisher keys this executable trusts, fixed when it was configured; nothing at run time
// adds or removes one. Empty for a build without keys, which reads unsigned manifests.
QList<PublicKey> builtInPublicKeys();

// The application a keyed build's manifests must name in their signature's trusted comment
// ("app:ID"); empty when the build binds none.
QByteArray builtInAppId();

// Whether a keyed build refuses a signature whose trusted comment names no expiry
// ("expires:N"); a signature that names one is held to it either way.
bool builtInRequiresExpiry();
