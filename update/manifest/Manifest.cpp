#include "update/manifest/Manifest.h"

#include "update/base/DigestText.h"
#include "update/base/ReservedName.h"
#include "update/manifest/InstallPath.h"

#include <QDateTime>
#include <QHash>
#include <QRegularExpression>

#include <pugixml.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

bool isElement(const pugi::xml_node &node, const char *name)
{
    return node.type() == pugi::node_element && std::strcmp(node.name(), name) == 0;
}

QString attributeText(const pugi::xml_attribute &attribute)
{
    return QString::fromUtf8(attribute.value());
}

QString attributeText(const pugi::xml_node &node, const char *name)
{
    return attributeText(node.attribute(name));
}

// The digest in upper case, as the check compares it. Nearly every manifest writes ASCII hex in
// upper case already: that is returned as it is, without Qt's full case mapping of each character.
QString upperDigest(const QString &text)
{
    const bool alreadyUpper = std::none_of(text.begin(), text.end(), [](QChar c) {
        return c.unicode() >= 0x80 || (c >= QLatin1Char('a') && c <= QLatin1Char('z'));
    });
    return alreadyUpper ? text : text.toUpper();
}

// A digest attribute of exactly length hex digits, in upper case; empty when it is anything else.
// Told on the document's bytes: a manifest of many removals spends much of its reading here.
QString hexAttribute(const pugi::xml_attribute &attribute, int length)
{
    const char *text = attribute.value();
    if (std::strlen(text) != size_t(length))
        return QString();
    QString digest(length, Qt::Uninitialized);
    QChar *out = digest.data();
    for (int i = 0; i < length; ++i) {
        char c = text[i];
        if (c >= 'a' && c <= 'f')
            c = char(c - 'a' + 'A');
        else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return QString();
        out[i] = QLatin1Char(c);
    }
    return digest;
}

bool isHexDigits(const QString &text, int length)
{
    if (text.size() != length)
        return false;
    for (const QChar c : text) {
        if (!(c >= QLatin1Char('0') && c <= QLatin1Char('9')) &&
            !(c >= QLatin1Char('a') && c <= QLatin1Char('f')) &&
            !(c >= QLatin1Char('A') && c <= QLatin1Char('F')))
            return false;
    }
    return true;
}

// Decimal digits only: no sign, no blanks, no exponent, within 64 bits.
bool parseSize(const QString &text, qint64 &size)
{
    if (text.isEmpty() || text.size() > 18)
        return false;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    size = text.toLongLong();
    return true;
}

// One to four octal digits, as ls and chmod write them ("755", "0644").
bool parseMode(const QString &text, int &mode)
{
    if (text.isEmpty() || text.size() > 4)
        return false;
    mode = 0;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('7'))
            return false;
        mode = mode * 8 + (c.unicode() - '0');
    }
    mode &= 0777;
    return true;
}

// An encoded form's address: a plain relative path, as the tool writes it below the release, and
// nothing a URL would read as more than a path.
bool isPlainHref(const QString &href)
{
    return isPlainPath(href) && !href.contains(QLatin1Char(':')) &&
           !href.contains(QLatin1Char('?')) && !href.contains(QLatin1Char('#'));
}

// The <zstd> and <patch> children of a <file>; one that is not well formed is left out alone.
QList<EncodedForm> encodedForms(const pugi::xml_node &file)
{
    QList<EncodedForm> forms;
    for (pugi::xml_node node = file.first_child(); node && forms.size() < maxEncodedForms;
         node = node.next_sibling()) {
        const bool patch = isElement(node, "patch");
        if (!patch && !isElement(node, "zstd"))
            continue;
        EncodedForm form;
        form.kind = patch ? EncodedForm::Patch : EncodedForm::Compressed;
        form.href = attributeText(node, "href");
        form.sha256 = attributeText(node, "sha256");
        form.baseMd5 = patch ? attributeText(node, "base-md5") : QString();
        if (!isPlainHref(form.href) || !parseSize(attributeText(node, "size"), form.size) ||
            !isHexDigits(form.sha256, 64) || (patch && !isHexDigits(form.baseMd5, 32)))
            continue;
        form.sha256 = upperDigest(form.sha256);
        form.baseMd5 = upperDigest(form.baseMd5);
        forms.append(form);
    }
    return forms;
}

} // namespace

QString ManifestReading::problem() const
{
    switch (status) {
    case Ok:
        return QStringLiteral("ok");
    case EmptyBody:
        return QStringLiteral("the manifest is empty");
    case NotXml:
        return QStringLiteral("the manifest is not well-formed XML");
    case NoFilesElement:
        return QStringLiteral("the manifest has no top-level <files> element");
    case NoValidFile:
        return QStringLiteral("the manifest lists no valid <file> (each needs a non-empty path "
                              "inside the installation directory and a non-empty md5)");
    case TooManyFiles:
        return QStringLiteral("the manifest lists more than %1 files, the most the updater takes")
            .arg(maxManifestFiles);
    case TooManyRemovals:
        return QStringLiteral("the manifest lists more than %1 removals, the most the updater "
                              "takes")
            .arg(maxManifestRemovals);
    case PathTooLong:
        return QStringLiteral("the manifest has a path of more than %1 bytes, the longest the "
                              "updater takes")
            .arg(maxManifestPathBytes);
    }
    return QStringLiteral("unknown");
}

bool ManifestRollout::admits(double cohort, qint64 now) const
{
    if (state != Set)
        return state == None;
    if (now < start)
        return false;
    const double span = double(hours) * 3600.0;
    return double(now - start) >= span || cohort < double(now - start) / span;
}

qint64 ManifestRollout::turnOf(double cohort) const
{
    return start + qint64(std::ceil(cohort * double(hours) * 3600.0));
}

ManifestRollout parseRollout(const QString &start, const QString &hours)
{
    ManifestRollout rollout;
    rollout.state = ManifestRollout::Malformed;
    // A time in UTC to the second, as the tool writes it: no zone but Z, nothing left to guess.
    static const QRegularExpression iso(
        QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z$"));
    const QDateTime at = QDateTime::fromString(start, Qt::ISODate);
    if (!iso.match(start).hasMatch() || !at.isValid()) {
        rollout.fault = QStringLiteral("its rollout start \"%1\" is not a time in UTC such as "
                                       "2026-12-20T09:00:00Z")
                            .arg(start);
        return rollout;
    }
    qint64 value = 0;
    if (!parseSize(hours, value) || value < 1 || value > maxRolloutHours) {
        rollout.fault = QStringLiteral("its rollout hours \"%1\" are not a whole number from 1 to "
                                       "%2")
                            .arg(hours)
                            .arg(maxRolloutHours);
        return rollout;
    }
    rollout.state = ManifestRollout::Set;
    rollout.start = at.toSecsSinceEpoch();
    rollout.hours = int(value);
    return rollout;
}

QString rolloutStartText(qint64 start)
{
    return QDateTime::fromSecsSinceEpoch(start, Qt::UTC).toString(Qt::ISODate);
}

ManifestReading readManifest(const QByteArray &bytes, const QString &installDir)
{
    ManifestReading reading;
    if (bytes.isEmpty())
        return reading;

    pugi::xml_document doc;
    if (!doc.load_buffer(bytes.constData(), size_t(bytes.size()))) {
        reading.status = ManifestReading::NotXml;
        return reading;
    }
    const pugi::xml_node files = doc.child("files");
    if (!files) {
        reading.status = ManifestReading::NoFilesElement;
        return reading;
    }

    const InstallRoot root(installDir);
    // A file's one form -> the spelling of its latest entry, where that is another: a release
    // spelled plainly keeps this empty.
    QHash<QString, QString> oddSpellings;
    int fileElements = 0, removeElements = 0;
    // Gathered in the document's order and put in path order once: far cheaper than a tree
    // insertion each.
    std::vector<std::pair<QString, RemovedBytes>> removed;
    for (pugi::xml_node node = files.first_child(); node; node = node.next_sibling()) {
        if (isElement(node, "remove")) {
            const pugi::xml_attribute pathAttribute = node.attribute("path");
            if (++removeElements > maxManifestRemovals ||
                std::strlen(pathAttribute.value()) > size_t(maxManifestPathBytes)) {
                reading = ManifestReading();
                reading.status = removeElements > maxManifestRemovals
                                     ? ManifestReading::TooManyRemovals
                                     : ManifestReading::PathTooLong;
                return reading;
            }
            const QString path = attributeText(pathAttribute);
            const pugi::xml_attribute sha256Attribute = node.attribute("sha256");
            RemovedBytes bytes{hexAttribute(node.attribute("md5"), 32),
                               sha256Attribute ? hexAttribute(sha256Attribute, 64) : QString()};
            if (path.isEmpty() || !root.contains(path) || bytes.md5.isEmpty() ||
                (sha256Attribute && bytes.sha256.isEmpty()))
                continue;
            if (isReservedPath(path)) {
                reading.reservedPaths.append(path);
                continue;
            }
            QString plain = normalisedPath(path);
            if (bytes.md5 == QLatin1String(emptyFileMd5)) {
                reading.emptyRemovals.append(plain);
                continue;
            }
            removed.emplace_back(std::move(plain), std::move(bytes));
        } else if (isElement(node, "file")) {
            const pugi::xml_attribute pathAttribute = node.attribute("path");
            if (++fileElements > maxManifestFiles ||
                std::strlen(pathAttribute.value()) > size_t(maxManifestPathBytes)) {
                reading = ManifestReading();
                reading.status = fileElements > maxManifestFiles ? ManifestReading::TooManyFiles
                                                                 : ManifestReading::PathTooLong;
                return reading;
            }
            const QString path = attributeText(pathAttribute);
            const QString md5 = attributeText(node, "md5");
            if (path.isEmpty() || md5.isEmpty() || !root.contains(path))
                continue;
            if (isReservedPath(path)) {
                reading.reservedPaths.append(path);
                continue;
            }
            // The newer attributes are optional, but one that is there must be well formed.
            const pugi::xml_attribute sha256Attribute = node.attribute("sha256");
            const bool hasSha256 = bool(sha256Attribute);
            const QString sha256 = hasSha256 ? attributeText(sha256Attribute) : QString();
            if (hasSha256 && !isHexDigits(sha256, 64))
                continue;
            const pugi::xml_attribute sizeAttribute = node.attribute("size");
            const bool hasSize = bool(sizeAttribute);
            qint64 size = -1;
            if (hasSize && !parseSize(attributeText(sizeAttribute), size))
                continue;
            const pugi::xml_attribute modeAttribute = node.attribute("mode");
            const bool hasMode = bool(modeAttribute);
            int mode = -1;
            if (hasMode && !parseMode(attributeText(modeAttribute), mode))
                continue;
            // A later entry replaces an earlier one whole, the attributes it lacks included, and
            // so does a later spelling of the same file: it is the one shown and requested.
            const QString plain = normalisedPath(path);
            if (const QString odd = oddSpellings.take(plain); !odd.isEmpty())
                reading.entries.remove(odd);
            if (plain != path) {
                reading.entries.remove(plain);
                oddSpellings.insert(plain, path);
            }
            UpdateEntry entry(path, upperDigest(md5), hasSha256 ? upperDigest(sha256) : QString(),
                              size, mode);
            // An encoded form is checked against the length it must decode to.
            if (hasSize && node.first_child())
                entry.forms = encodedForms(node);
            // At the end first: a manifest in path order, as the tool writes it, is put in without
            // a walk down the tree for each entry (anywhere else, the hint is ignored).
            reading.entries.insert(reading.entries.cend(), path, entry);
        } else if (isElement(node, "rollout")) {
            // Two would leave the one that counts to chance: neither does.
            reading.rollout =
                reading.rollout.state == ManifestRollout::None
                    ? parseRollout(attributeText(node, "start"), attributeText(node, "hours"))
                    : ManifestRollout{ManifestRollout::Malformed, 0, 0,
                                      QStringLiteral("the manifest has more than "
                                                     "one rollout element")};
        } else if (isElement(node, "info")) {
            const QString message = attributeText(node, "MSG");
            if (!message.isEmpty())
                reading.message = message;
        }
    }
    std::stable_sort(removed.begin(), removed.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    for (auto group = removed.cbegin(); group != removed.cend();) {
        QList<RemovedBytes> known;
        auto next = group;
        for (; next != removed.cend() && next->first == group->first; ++next) {
            if (!known.contains(next->second))
                known.append(next->second);
        }
        reading.removals.insert(reading.removals.cend(), group->first, known);
        group = next;
    }
    reading.status = reading.entries.isEmpty() ? ManifestReading::NoValidFile : ManifestReading::Ok;
    return reading;
}
