#include "update/install/InstallJournal.h"

#include "platform/qt/Paths.h"
#include "update/base/DigestText.h"
#include "update/base/InstallFile.h"
#include "update/base/ReservedName.h"
#include "update/base/SystemProblem.h"
#include "update/manifest/InstallPath.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <algorithm>

namespace {

// Version 2 adds removals (moves without a staged file), staged files above their targets and
// folders kept aside; a journal without them is written as version 1, which every updater reads.
constexpr int formatVersion = 1;
constexpr int formatWithRemovals = 2;
// Room for the moves of the largest release a manifest may list; a larger file is no journal of
// ours.
constexpr std::uint64_t maxJournalBytes = 256 * 1024 * 1024;

const char *stageName(InstallJournal::Stage stage)
{
    switch (stage) {
    case InstallJournal::Stage::Staging:
        return "staging";
    case InstallJournal::Stage::Committing:
        return "committing";
    case InstallJournal::Stage::RollingBack:
        return "rolling back";
    }
    return "";
}

QJsonArray toJson(const QStringList &list)
{
    return QJsonArray::fromStringList(list);
}

bool fromJson(const QJsonValue &value, QStringList &list)
{
    if (!value.isArray())
        return false;
    for (const QJsonValue &item : value.toArray()) {
        if (!item.isString() || item.toString().isEmpty())
            return false;
        list.append(item.toString());
    }
    return true;
}

// A staged file or backup: a name of the reserved pattern in its target's own folder.
bool isReservedBeside(const QString &path, const QString &target)
{
    return isPlainPath(path) && isReservedName(journalNameOf(path)) &&
           journalFolderOf(path) == journalFolderOf(target);
}

// A staged file: a reserved name beside its target or in a folder above it (from version 2).
bool isReservedAbove(const QString &path, const QString &target)
{
    const QString folder = journalFolderOf(path);
    return isPlainPath(path) && isReservedName(journalNameOf(path)) &&
           (folder.isEmpty() || target.startsWith(folder + QLatin1Char('/')));
}

// What the replay may act on: every path below the installation, every staged file and backup a
// reserved name beside its target (a staged file also above it), and no target one of the
// updater's own files at the top.
bool followsTheRules(const InstallJournal &journal)
{
    for (const QString &dir : journal.dirs) {
        if (dir != QLatin1String(".") && !isPlainPath(dir))
            return false;
    }
    for (const QString &dir : journal.created) {
        if (!isPlainPath(dir))
            return false;
    }
    for (const QString &file : journal.kept) {
        if (!isPlainPath(file) || !isReservedName(journalNameOf(file)))
            return false;
    }
    for (const JournalMove &move : journal.moves) {
        // A release file of the staged pattern was installable before, so a target may bear one.
        if (!isPlainPath(move.target) ||
            (isReservedPath(move.target) && !isReservedName(journalNameOf(move.target))))
            return false;
        if (move.isRemoval()) {
            // Never at the top one of the updater's own names, and always kept aside first.
            if (isReservedPath(move.target) || !isReservedBeside(move.backup, move.target))
                return false;
            continue;
        }
        if (!isReservedAbove(move.staged, move.target) ||
            (!move.backup.isEmpty() && !isReservedBeside(move.backup, move.target)))
            return false;
    }
    return true;
}

// A validator that can go into a request's If-Range header as it is: never a line break.
bool isHeaderValue(const QByteArray &value)
{
    return !value.isEmpty() && value.size() <= 512 &&
           std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

bool followsTheRules(const ArrivedFile &file)
{
    return isPlainPath(file.target) && !isReservedPath(file.target) &&
           isReservedAbove(file.staged, file.target) && file.size >= 0 && file.md5.size() == 16 &&
           (file.verified ? file.ifRange.isEmpty() : isHeaderValue(file.ifRange));
}

// Read where present: an updater that knows no such records removes the files with the other
// leftovers of the pass, as it always did.
bool readArrived(const QJsonValue &value, std::vector<ArrivedFile> &arrived)
{
    if (value.isUndefined())
        return true;
    if (!value.isArray())
        return false;
    for (const QJsonValue &item : value.toArray()) {
        const QJsonObject entry = item.toObject();
        const QJsonValue size = entry.value(QLatin1String("size"));
        ArrivedFile file;
        file.staged = entry.value(QLatin1String("staged")).toString();
        file.target = entry.value(QLatin1String("target")).toString();
        file.size = size.isDouble() ? qint64(size.toDouble()) : -1;
        file.md5 = digestBytes(entry.value(QLatin1String("md5")).toString());
        file.ifRange = entry.value(QLatin1String("ifRange")).toString().toLatin1();
        file.verified = entry.value(QLatin1String("verified")).toBool();
        if (!followsTheRules(file))
            return false;
        arrived.push_back(file);
    }
    return true;
}

// A JSON string of text: what QJsonDocument writes, without its objects.
void appendJsonString(QByteArray &out, const QString &text)
{
    out += '"';
    for (const char c : text.toUtf8()) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += "\\u00";
            out += QByteArray::number(static_cast<unsigned char>(c), 16).rightJustified(2, '0');
        } else {
            out += c;
        }
    }
    out += '"';
}

// Written by hand: a pass of 200,000 files names as many, every few seconds, and a document of
// that many objects took more memory than the text it makes.
QByteArray arrivedJson(const std::vector<ArrivedFile> &arrived)
{
    QByteArray list = "[";
    for (const ArrivedFile &file : arrived) {
        if (list.size() > 1)
            list += ',';
        list += "{\"staged\":";
        appendJsonString(list, file.staged);
        list += ",\"target\":";
        appendJsonString(list, file.target);
        list += ",\"size\":" + QByteArray::number(file.size) + ",\"md5\":\"" +
                file.md5.toHex().toUpper() + '"';
        if (file.verified) {
            list += ",\"verified\":true}";
        } else {
            list += ",\"ifRange\":";
            appendJsonString(list, QString::fromLatin1(file.ifRange));
            list += '}';
        }
    }
    return list + ']';
}

} // namespace

QStringList removalFolders(const InstallJournal &journal)
{
    QSet<QString> folders;
    for (const JournalMove &move : journal.moves) {
        if (!move.isRemoval())
            continue;
        for (QString folder = journalFolderOf(move.target); !folder.isEmpty();
             folder = journalFolderOf(folder))
            folders.insert(folder);
    }
    QStringList deepestFirst(folders.begin(), folders.end());
    std::sort(deepestFirst.begin(), deepestFirst.end(), [](const QString &a, const QString &b) {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    return deepestFirst;
}

QString journalPathOf(const QDir &root, const QString &path)
{
    const QString relative = root.relativeFilePath(path);
    return relative.isEmpty() ? QStringLiteral(".") : relative;
}

QString journalFolderOf(const QString &relative)
{
    const int slash = relative.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : relative.left(slash);
}

QString journalNameOf(const QString &relative)
{
    return relative.mid(relative.lastIndexOf(QLatin1Char('/')) + 1);
}

QString journalPath(const Installation &installation)
{
    return installation.localPath(QLatin1String(journalFileName));
}

JournalRead readJournal(const Installation &installation, InstallJournal &journal)
{
    // Read through the installation's top, as a regular file and within a bound: a FIFO or a link
    // to a device planted there is refused, never waited on or read without end.
    std::string bytes;
    const os::Status read = installation.top().readFile(
        qtos::nativePath(QLatin1String(journalFileName)), maxJournalBytes, bytes);
    if (!read)
        return read.notFound() ? JournalRead::Missing : JournalRead::Unreadable;
    const QJsonObject root = QJsonDocument::fromJson(QByteArray::fromStdString(bytes)).object();
    journal = InstallJournal();
    const QString stage = root.value(QLatin1String("stage")).toString();
    bool known = false;
    for (const auto candidate : {InstallJournal::Stage::Staging, InstallJournal::Stage::Committing,
                                 InstallJournal::Stage::RollingBack}) {
        if (stage == QLatin1String(stageName(candidate))) {
            journal.stage = candidate;
            known = true;
        }
    }
    const int version = root.value(QLatin1String("version")).toInt();
    if ((version != formatVersion && version != formatWithRemovals) || !known ||
        !fromJson(root.value(QLatin1String("dirs")), journal.dirs) ||
        !fromJson(root.value(QLatin1String("created")), journal.created) ||
        !fromJson(root.value(QLatin1String("kept")), journal.kept) ||
        !root.value(QLatin1String("moves")).isArray() ||
        !readArrived(root.value(QLatin1String("arrived")), journal.arrived))
        return JournalRead::Unreadable;
    for (const QJsonValue &value : root.value(QLatin1String("moves")).toArray()) {
        const QJsonObject move = value.toObject();
        JournalMove m{move.value(QLatin1String("staged")).toString(),
                      move.value(QLatin1String("target")).toString(),
                      move.value(QLatin1String("backup")).toString(),
                      move.value(QLatin1String("folder")).toBool()};
        if (m.target.isEmpty() || (m.folderAside && (m.backup.isEmpty() || m.isRemoval())) ||
            (version < formatWithRemovals &&
             (m.staged.isEmpty() || m.folderAside ||
              journalFolderOf(m.staged) != journalFolderOf(m.target))))
            return JournalRead::Unreadable;
        journal.moves.push_back(m);
    }
    return followsTheRules(journal) ? JournalRead::Read : JournalRead::Unreadable;
}

Result<> writeJournal(const Installation &installation, const InstallJournal &journal)
{
    QJsonArray moves;
    bool removes = false;
    for (const JournalMove &move : journal.moves) {
        QJsonObject entry{{QLatin1String("staged"), move.staged},
                          {QLatin1String("target"), move.target},
                          {QLatin1String("backup"), move.backup}};
        if (move.folderAside)
            entry.insert(QLatin1String("folder"), true);
        moves.append(entry);
        removes = removes || move.isRemoval() || move.folderAside ||
                  journalFolderOf(move.staged) != journalFolderOf(move.target);
    }
    const int version = removes ? formatWithRemovals : formatVersion;
    const QJsonObject root{{QLatin1String("version"), version},
                           {QLatin1String("stage"), QLatin1String(stageName(journal.stage))},
                           {QLatin1String("dirs"), toJson(journal.dirs)},
                           {QLatin1String("created"), toJson(journal.created)},
                           {QLatin1String("kept"), toJson(journal.kept)},
                           {QLatin1String("moves"), moves}};
    QByteArray text = QJsonDocument(root).toJson(QJsonDocument::Compact);
    if (!journal.arrived.empty()) {
        text.chop(1); // the object's closing brace
        text += ",\"arrived\":" + arrivedJson(journal.arrived) + '}';
    }
    return replaceInstallFile(installation, QLatin1String(journalFileName), text);
}

Result<> turnJournal(const Installation &installation, InstallJournal &journal,
                     InstallJournal::Stage stage)
{
    InstallJournal turned = journal;
    turned.stage = stage;
    Result<> written = writeJournal(installation, turned);
    if (written)
        journal.stage = stage;
    return written;
}

Result<> removeJournal(const Installation &installation)
{
    // Earlier updaters wrote their replacement under this name. Links to nothing count too.
    const os::InstallFolder &top = installation.top();
    const os::NativeString replacement = qtos::nativePath(QLatin1String(journalReplacementName));
    const os::NativeString journal = qtos::nativePath(QLatin1String(journalFileName));
    if (top.exists(replacement))
        (void)top.remove(replacement);
    if (!top.exists(journal))
        return Result<>::success();
    return resultOf(top.remove(journal), journalPath(installation) + QStringLiteral(" stays"));
}
