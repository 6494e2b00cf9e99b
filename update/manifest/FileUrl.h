#pragma once

#include <QString>

// Returns the base URL exactly as given, "/" and the manifest path percent-encoded segment by
// segment (unreserved characters kept; every "/" or backslash separator sent as "/"). A base that
// ends in "/" therefore gives a double slash.
QString fileUrl(const QString &baseUrl, const QString &manifestPath);
