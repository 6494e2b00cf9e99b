#include "update/manifest/Manifest.h"

#include "update/base/DecimalNumber.h"
#include "update/base/DigestText.h"
#include "update/base/LoggableText.h"
#include "update/base/Pieces.h"
#include "update/base/ReservedName.h"
#include "update/base/UnixTime.h"
#include "update/manifest/InstallPath.h"

#include <QDateTime>
#include <QRegularExpression>

#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numeric>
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

// A digest attribute's text in upper case, as the check compares it. ASCII, as nearly every
// manifest writes it, is turned over character by character into the one string kept; anything
// else is given Qt's full case mapping.
QString upperDigest(const pugi::xml_attribute &attribute)
{
    const char *text = attribute.value();
    const size_t length = std::strlen(text);
    if (std::any_of(text, text + length, [](char c) { return uchar(c) >= 0x80; }))
        return attributeText(attribute).toUpper();
    QString digest(int(length), Qt::Uninitialized);
    QChar *out = digest.data();
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        out[i] = QLatin1Char(c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c);
    }
    return digest;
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

bool parseSize(const QString &text, qint64 &size)
{
    // Latin-1: any other character is none of the digits, and refuses the number.
    const std::optional<qint64> number = decimalNumber(text.toLatin1());
    if (number)
        size = *number;
    return bool(number);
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

// The <zstd>, <patch> and <lzpatch> children of a <file>, in their order; one that is not well
// formed is left out alone. The lzpatch has an element of its own: clients that know only the
// other two never see it.
QList<EncodedForm> encodedForms(const pugi::xml_node &file)
{
    QList<EncodedForm> forms;
    for (pugi::xml_node node = file.first_child(); node && forms.size() < maxEncodedForms;
         node = node.next_sibling()) {
        EncodedForm form;
        const auto *known =
            std::find_if(std::begin(EncodedForm::elements), std::end(EncodedForm::elements),
                         [&](const char *element) { return isElement(node, element); });
        if (known == std::end(EncodedForm::elements))
            continue;
        form.kind = EncodedForm::Kind(known - std::begin(EncodedForm::elements));
        const bool patch = form.isPatch();
        form.href = attributeText(node, "href");
        form.sha256 = hexAttribute(node.attribute("sha256"), 64);
        form.baseMd5 = patch ? hexAttribute(node.attribute("base-md5"), 32) : QString();
        if (!isPlainHref(form.href) || !parseSize(attributeText(node, "size"), form.size) ||
            form.sha256.isEmpty() || (patch && form.baseMd5.isEmpty()))
            continue;
        forms.append(form);
    }
    return forms;
}

// The first eight code units of text as one number that orders as the text does wherever two
// numbers differ (one byte each below 0xff; at the first code unit past it, 0xff and nothing
// after), so a sort settles most comparisons without reaching either string.
quint64 orderPrefix(const QString &text)
{
    quint64 prefix = 0;
    const int length = std::min(text.size(), 8);
    for (int i = 0; i < length; ++i) {
        const ushort unit = text.at(i).unicode();
        prefix |= quint64(std::min<ushort>(unit, 0xff)) << (56 - 8 * i);
        if (unit >= 0xff)
            break;
    }
    return prefix;
}

// std::sort, a long range of it in pieces on several threads, merged in pairs.
template <typename It, typename Less> void sortOnThreads(It first, It last, const Less &less)
{
    const auto count = size_t(last - first);
    constexpr size_t perPiece = 32768;
    // Most runs of one prefix are a few entries long: no need to ask how many cores there are.
    if (count < 2 * perPiece) {
        std::sort(first, last, less);
        return;
    }
    // A power of two, so that the pieces merge in pairs.
    const int most = piecesFor(count, perPiece);
    int pieces = 1;
    while (pieces * 2 <= most)
        pieces *= 2;
    if (pieces == 1) {
        std::sort(first, last, less);
        return;
    }
    const auto at = [&](int piece) {
        return first + std::ptrdiff_t(pieceRange(count, piece, pieces).first);
    };
    runInPieces(pieces, [&](int piece) { std::sort(at(piece), at(piece + 1), less); });
    for (int width = 1; width < pieces; width *= 2) {
        runInPieces(pieces / (2 * width), [&](int pair) {
            const int first = pair * 2 * width;
            std::inplace_merge(at(first), at(first + width), at(first + 2 * width), less);
        });
    }
}

// The places ordered by their prefixes, those of one prefix in the order they were in: a radix
// sort, a byte of the prefixes at a time from the last, a byte that every prefix shares skipped.
// Written here: no library in the build sorts by a key this way, and a comparison sort reaching
// each prefix through its place took most of the time a large manifest's sort takes.
void sortByPrefix(std::vector<quint32> &places, const std::vector<quint64> &prefixes)
{
    struct Keyed {
        quint64 prefix;
        quint32 place;
    };
    std::vector<Keyed> items(places.size()), spare(places.size());
    // Every byte's counts in one walk, as the items are made.
    std::array<std::array<size_t, 257>, 8> counts{};
    for (size_t i = 0; i < places.size(); ++i) {
        const quint64 prefix = prefixes[places[i]];
        items[i] = {prefix, places[i]};
        for (int byte = 0; byte < 8; ++byte)
            ++counts[size_t(byte)][((prefix >> (8 * byte)) & 0xff) + 1];
    }
    for (int byte = 0; byte < 8; ++byte) {
        std::array<size_t, 257> &starts = counts[size_t(byte)];
        if (std::find(starts.cbegin(), starts.cend(), items.size()) != starts.cend())
            continue;
        std::partial_sum(starts.cbegin(), starts.cend(), starts.begin());
        const int shift = 8 * byte;
        for (const Keyed &item : items)
            spare[starts[(item.prefix >> shift) & 0xff]++] = item;
        items.swap(spare);
    }
    for (size_t i = 0; i < places.size(); ++i)
        places[i] = items[i].place;
}

// The places of the files in path order, of each file its latest entry in the document: a later
// entry replaces an earlier one whole, the attributes it lacks included, and so does a later
// spelling of the same file ("./a" after "a"), which is the one shown and requested.
// oddlySpelled: whether any path is spelled otherwise than plainly, so that two paths may name
// one file. prefixes: the orderPrefix of each file's path, taken where the path was read.
std::vector<quint32> latestOfEach(const std::vector<UpdateEntry> &files,
                                  std::vector<quint64> prefixes, bool oddlySpelled)
{
    std::vector<quint32> places(files.size());
    std::iota(places.begin(), places.end(), 0u);
    const auto byPath = [&](quint32 a, quint32 b) { return files[a].path < files[b].path; };
    // A manifest as the tool writes it is in path order already, every path once.
    if (!oddlySpelled &&
        std::adjacent_find(places.cbegin(), places.cend(),
                           [&](quint32 a, quint32 b) { return !byPath(a, b); }) == places.cend())
        return places;
    // Each file's one form: its path but where a path is spelled oddly.
    std::vector<QString> forms;
    if (oddlySpelled) {
        forms.reserve(files.size());
        for (size_t at = 0; at < files.size(); ++at) {
            forms.push_back(normalisedPath(files[at].path));
            prefixes[at] = orderPrefix(forms.back());
        }
    }
    const auto formOf = [&](quint32 at) -> const QString & {
        return oddlySpelled ? forms[at] : files[at].path;
    };
    // Sorted by form, and within one form by where it stands: by the forms' prefixes first,
    // which order as the forms do wherever they differ, then each run of one prefix by the forms.
    // Of each form the last place stands, its latest entry.
    sortByPrefix(places, prefixes);
    auto kept = places.begin();
    for (auto run = places.begin(); run != places.end();) {
        const quint64 prefix = prefixes[*run];
        const auto next =
            std::find_if(run + 1, places.end(), [&](quint32 at) { return prefixes[at] != prefix; });
        if (next - run > 1)
            sortOnThreads(run, next, [&](quint32 a, quint32 b) {
                const int c = formOf(a).compare(formOf(b));
                return c != 0 ? c < 0 : a < b;
            });
        for (auto form = run; form != next;) {
            const auto after = std::find_if(
                form + 1, next, [&](quint32 at) { return formOf(at) != formOf(*form); });
            *kept++ = *(after - 1);
            form = after;
        }
        run = next;
    }
    places.erase(kept, places.end());
    // Two spellings of different files may sort otherwise than their forms do.
    if (oddlySpelled)
        std::sort(places.begin(), places.end(), byPath);
    return places;
}

enum class FileVerdict : quint8 {
    Left,         // not a usable file: no path or digest, a path out of the directory, a bad value
    Reserved,     // one of the updater's own names: its path alone is read
    Listed,       // a file, at a plain path
    OddlySpelled, // a file at a path that has another form
};

// One <file> element. Reads nothing but the element, so that many may be read at once.
FileVerdict readFile(const pugi::xml_node &node, const InstallRoot &root, UpdateEntry &file)
{
    const QString path = attributeText(node.attribute("path"));
    const pugi::xml_attribute md5Attribute = node.attribute("md5");
    if (path.isEmpty() || *md5Attribute.value() == '\0' || !root.contains(path))
        return FileVerdict::Left;
    if (isReservedPath(path)) {
        file.path = path;
        return FileVerdict::Reserved;
    }
    // The newer attributes are optional, but one that is there must be well formed.
    const pugi::xml_attribute sha256Attribute = node.attribute("sha256");
    const bool hasSha256 = bool(sha256Attribute);
    const QString sha256 = hasSha256 ? hexAttribute(sha256Attribute, 64) : QString();
    if (hasSha256 && sha256.isEmpty())
        return FileVerdict::Left;
    const pugi::xml_attribute sizeAttribute = node.attribute("size");
    const bool hasSize = bool(sizeAttribute);
    qint64 size = -1;
    if (hasSize && !parseSize(attributeText(sizeAttribute), size))
        return FileVerdict::Left;
    const pugi::xml_attribute modeAttribute = node.attribute("mode");
    int mode = -1;
    if (modeAttribute && !parseMode(attributeText(modeAttribute), mode))
        return FileVerdict::Left;
    file = UpdateEntry(path, upperDigest(md5Attribute), sha256, size, mode);
    // An encoded form is checked against the length it must decode to.
    if (hasSize && node.first_child())
        file.forms = encodedForms(node);
    return isPlainPath(path) ? FileVerdict::Listed : FileVerdict::OddlySpelled;
}

// One <remove> element, read as its own: what kind of removal it is, its path in its one form
// (as written for one of the updater's own names) and the bytes it takes back.
struct RemovalRead {
    enum Verdict : quint8 { Left, Reserved, Empty, Kept };
    Verdict verdict = Left;
    QString path;
    RemovedBytes bytes;
};

RemovalRead readRemoval(const pugi::xml_node &node, const InstallRoot &root)
{
    RemovalRead read;
    const QString path = attributeText(node.attribute("path"));
    const pugi::xml_attribute sha256Attribute = node.attribute("sha256");
    read.bytes = RemovedBytes{hexAttribute(node.attribute("md5"), 32),
                              sha256Attribute ? hexAttribute(sha256Attribute, 64) : QString()};
    if (path.isEmpty() || !root.contains(path) || read.bytes.md5.isEmpty() ||
        (sha256Attribute && read.bytes.sha256.isEmpty()))
        return read;
    if (isReservedPath(path)) {
        read.verdict = RemovalRead::Reserved;
        read.path = path;
        return read;
    }
    read.path = normalisedPath(path);
    read.verdict =
        read.bytes.md5 == QLatin1String(emptyFileMd5) ? RemovalRead::Empty : RemovalRead::Kept;
    return read;
}

// Reads every <file> element into files, verdicts and prefixes (as many of each as nodes), a
// release of more than 32,768 files in pieces on several threads, each writing only its own.
void readFiles(const std::vector<pugi::xml_node> &nodes, const InstallRoot &root,
               UpdateEntry *files, FileVerdict *verdicts, quint64 *prefixes)
{
    const int pieces = piecesFor(nodes.size(), 16384);
    runInPieces(pieces, [&](int piece) {
        const auto range = pieceRange(nodes.size(), piece, pieces);
        for (size_t i = range.first; i < range.second; ++i) {
            verdicts[i] = readFile(nodes[i], root, files[i]);
            prefixes[i] = orderPrefix(files[i].path);
        }
    });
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
    case ControlInPath:
        return QStringLiteral("the manifest has a path with a control character, which no "
                              "released file may have: \"%1\"")
            .arg(loggableLine(refusedPath));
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
    return isoTime(start);
}

namespace {

// Whether the UTF-8 text holds a C0 or C1 control character or DEL (C1 is 0xC2 0x80 to 0x9F);
// the parser hands every encoding over as UTF-8.
bool holdsControl(const char *text)
{
    for (const auto *c = reinterpret_cast<const unsigned char *>(text); *c; ++c) {
        if (*c < 0x20 || *c == 0x7f || (*c == 0xc2 && c[1] >= 0x80 && c[1] <= 0x9f))
            return true;
    }
    return false;
}

// A path that would show as a forged line or a terminal's escapes wherever it is written; leaving
// out only its entry would install part of the release.
ManifestReading refusedFor(const pugi::xml_attribute &path)
{
    ManifestReading reading;
    reading.status = ManifestReading::ControlInPath;
    reading.refusedPath = QString::fromUtf8(path.value());
    return reading;
}

} // namespace

ManifestReading readManifest(QByteArray bytes, const QString &installDir)
{
    ManifestReading reading;
    if (bytes.isEmpty())
        return reading;

    // In place: the parser's own copy of a large manifest cost as much memory again, and its
    // pages, before a byte was read. The document goes before the bytes it points into.
    pugi::xml_document doc;
    if (!doc.load_buffer_inplace(bytes.data(), size_t(bytes.size()))) {
        reading.status = ManifestReading::NotXml;
        return reading;
    }
    const pugi::xml_node files = doc.child("files");
    if (!files) {
        reading.status = ManifestReading::NoFilesElement;
        return reading;
    }

    const InstallRoot root(installDir);
    // The <file> elements in the document's order, read all at once after the walk.
    std::vector<pugi::xml_node> fileNodes;
    // The <remove> elements, each with the number of <file> elements before it, so that the
    // updater's own names among them take their place among the files'; read on several threads
    // after the walk, as the files are.
    std::vector<std::pair<pugi::xml_node, size_t>> removeNodes;
    std::vector<std::pair<size_t, QString>> reservedRemovals;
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
            if (holdsControl(pathAttribute.value()))
                return refusedFor(pathAttribute);
            removeNodes.emplace_back(node, fileNodes.size());
        } else if (isElement(node, "file")) {
            const pugi::xml_attribute pathAttribute = node.attribute("path");
            if (++fileElements > maxManifestFiles ||
                std::strlen(pathAttribute.value()) > size_t(maxManifestPathBytes)) {
                reading = ManifestReading();
                reading.status = fileElements > maxManifestFiles ? ManifestReading::TooManyFiles
                                                                 : ManifestReading::PathTooLong;
                return reading;
            }
            if (holdsControl(pathAttribute.value()))
                return refusedFor(pathAttribute);
            fileNodes.push_back(node);
        } else if (isElement(node, "rollout")) {
            // Two would leave the one that counts to chance: neither does.
            reading.rollout =
                reading.rollout.state == ManifestRollout::None
                    ? parseRollout(attributeText(node, "start"), attributeText(node, "hours"))
                    : ManifestRollout{ManifestRollout::Malformed, 0, 0,
                                      QStringLiteral("the manifest has more than "
                                                     "one rollout element")};
        } else if (isElement(node, "release")) {
            const pugi::xml_attribute version = node.attribute("version");
            const QString text = attributeText(version).trimmed();
            if (!holdsControl(version.value()) && text.size() <= 64)
                reading.version = text;
        } else if (isElement(node, "notes")) {
            reading.notes = QString::fromUtf8(node.child_value()).left(maxReleaseNotes);
            reading.notesMarkdown = attributeText(node, "format") == QLatin1String("markdown");
        } else if (isElement(node, "info")) {
            const QString message = attributeText(node, "MSG");
            if (!message.isEmpty())
                reading.message = message;
        }
    }
    std::vector<RemovalRead> removalsRead(removeNodes.size());
    const int removalPieces = piecesFor(removeNodes.size(), 4096);
    runInPieces(removalPieces, [&](int piece) {
        const auto range = pieceRange(removeNodes.size(), piece, removalPieces);
        for (size_t i = range.first; i < range.second; ++i)
            removalsRead[i] = readRemoval(removeNodes[i].first, root);
    });
    for (size_t i = 0; i < removalsRead.size(); ++i) {
        RemovalRead &read = removalsRead[i];
        if (read.verdict == RemovalRead::Reserved)
            reservedRemovals.emplace_back(removeNodes[i].second, std::move(read.path));
        else if (read.verdict == RemovalRead::Empty)
            reading.emptyRemovals.append(std::move(read.path));
        else if (read.verdict == RemovalRead::Kept)
            removed.emplace_back(std::move(read.path), std::move(read.bytes));
    }
    removalsRead = std::vector<RemovalRead>();
    std::vector<UpdateEntry> listed(fileNodes.size());
    std::vector<FileVerdict> verdicts(fileNodes.size());
    std::vector<quint64> prefixes(fileNodes.size());
    readFiles(fileNodes, root, listed.data(), verdicts.data(), prefixes.data());
    // In the document's order, with the files it leaves out and the names it sets aside.
    bool oddlySpelled = false; // whether a path has a form other than its own
    auto removal = reservedRemovals.begin();
    size_t kept = 0;
    for (size_t i = 0; i < listed.size(); ++i) {
        for (; removal != reservedRemovals.end() && removal->first <= i; ++removal)
            reading.reservedPaths.append(removal->second);
        if (verdicts[i] == FileVerdict::Reserved)
            reading.reservedPaths.append(listed[i].path);
        if (verdicts[i] == FileVerdict::Listed || verdicts[i] == FileVerdict::OddlySpelled) {
            oddlySpelled = oddlySpelled || verdicts[i] == FileVerdict::OddlySpelled;
            if (kept != i) {
                listed[kept] = std::move(listed[i]);
                prefixes[kept] = prefixes[i];
            }
            ++kept;
        }
    }
    for (; removal != reservedRemovals.end(); ++removal)
        reading.reservedPaths.append(removal->second);
    listed.erase(listed.begin() + std::ptrdiff_t(kept), listed.end());
    prefixes.resize(kept);
    // A manifest as the tool writes it lists its removals in path order already.
    const auto byPath = [](const auto &a, const auto &b) { return a.first < b.first; };
    if (!std::is_sorted(removed.cbegin(), removed.cend(), byPath))
        std::stable_sort(removed.begin(), removed.end(), byPath);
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
    std::vector<quint32> order = latestOfEach(listed, std::move(prefixes), oddlySpelled);
    reading.entries = ManifestEntries(std::move(listed), std::move(order));
    reading.status = reading.entries.isEmpty() ? ManifestReading::NoValidFile : ManifestReading::Ok;
    return reading;
}
