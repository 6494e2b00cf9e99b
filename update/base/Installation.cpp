/*
 * Opens the top folder once, at construction, and walks every other folder from it. The path as
 * given, the joined paths and the canonical path are text for lines and keys; folder() uses none
 * of them.
 */
#include "update/base/Installation.h"

#include "platform/qt/Paths.h"

#include <QDir>
#include <QFileInfo>

namespace {

QString canonicalOf(const QString &path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    // Qt returns an empty canonical path for one that does not exist.
    return canonical.isEmpty() ? QDir::cleanPath(QFileInfo(path).absoluteFilePath()) : canonical;
}

} // namespace

Installation::Installation(const QString &path)
    : m_path(path), m_join(path), m_canonical(canonicalOf(path)), m_top(qtos::nativePath(path), {})
{}

std::unique_ptr<os::InstallFolder> Installation::folder(const QString &relative,
                                                        os::InstallFolder::Missing missing) const
{
    const QString name = relative == QLatin1String(".") ? QString() : relative;
    return std::make_unique<os::InstallFolder>(m_top, qtos::nativePath(name), missing);
}

QString Installation::localPath(const QString &relative) const
{
    return relative.isEmpty() || relative == QLatin1String(".") ? m_path : m_join.of(relative);
}
