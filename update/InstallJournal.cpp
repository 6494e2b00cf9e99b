/*
 * Stores the state of an update as a compact JSON file in the installation directory and reads it
 * back with a result that tells a missing journal from an unusable one. Writing builds the whole
 * document in memory, puts it on disk under a second name and moves it over the journal only once
 * its bytes are flushed. The stage texts come from one function in both directions, so what is
 * written is what reading matches. Removal clears both names.
 */
#include "update/InstallJournal.h"

#include "platform/FileReplace.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Neither this name nor its ".new" form ends in ".part", so the clean-up of reserved names passes
// over the journal while it is still needed.
constexpr char journalName[] = ".upd-journal";
constexpr char replacementSuffix[] = ".new";
constexpr int formatVersion = 1;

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

// Appends to list without clearing it, so the caller passes an empty one. An absent key is no
// array and fails too, and an empty name fails the whole list.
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

} // namespace

QString journalPath(const QString &installDir)
{
    return installDir + QLatin1Char('/') + QLatin1String(journalName);
}

JournalRead readJournal(const QString &installDir, InstallJournal &journal)
{
    QFile file(journalPath(installDir));
    // Only a journal that is truly absent may count as Missing, since recovery then removes
    // leftovers. One that exists but cannot be opened must stop it.
    if (!file.open(QIODevice::ReadOnly))
        return file.exists() ? JournalRead::Unreadable : JournalRead::Missing;
    // Malformed JSON gives an empty object here, whose version reads as 0 and fails the check
    // below.
    const QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
    // The lists are appended to from here on. After Unreadable the journal may be partly filled
    // and must not be used.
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
    if (root.value(QLatin1String("version")).toInt() != formatVersion || !known ||
        !fromJson(root.value(QLatin1String("dirs")), journal.dirs) ||
        !fromJson(root.value(QLatin1String("created")), journal.created) ||
        !fromJson(root.value(QLatin1String("kept")), journal.kept) ||
        !root.value(QLatin1String("moves")).isArray())
        return JournalRead::Unreadable;
    for (const QJsonValue &value : root.value(QLatin1String("moves")).toArray()) {
        const QJsonObject move = value.toObject();
        JournalMove m{move.value(QLatin1String("staged")).toString(),
                      move.value(QLatin1String("target")).toString(),
                      move.value(QLatin1String("backup")).toString()};
        // An empty backup is valid: it marks a target that did not exist before, which a rollback
        // removes instead of restoring.
        if (m.staged.isEmpty() || m.target.isEmpty())
            return JournalRead::Unreadable;
        journal.moves.push_back(m);
    }
    return JournalRead::Read;
}

bool writeJournal(const QString &installDir, const InstallJournal &journal)
{
    QJsonArray moves;
    for (const JournalMove &move : journal.moves)
        moves.append(QJsonObject{{QLatin1String("staged"), move.staged},
                                 {QLatin1String("target"), move.target},
                                 {QLatin1String("backup"), move.backup}});
    const QJsonObject root{{QLatin1String("version"), formatVersion},
                           {QLatin1String("stage"), QLatin1String(stageName(journal.stage))},
                           {QLatin1String("dirs"), toJson(journal.dirs)},
                           {QLatin1String("created"), toJson(journal.created)},
                           {QLatin1String("kept"), toJson(journal.kept)},
                           {QLatin1String("moves"), moves}};
    const QByteArray bytes = QJsonDocument(root).toJson(QJsonDocument::Compact);

    const QString path = journalPath(installDir);
    const QString replacement = path + QLatin1String(replacementSuffix);
    QFile file(replacement);
    // The order matters: a short write stops the chain before the flush, and a failure in any step
    // keeps the replacement from being moved over the journal.
    const bool written = file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                         file.write(bytes) == bytes.size() && flushToDisk(file);
    file.close();
    if (!written || !replaceFile(replacement, path)) {
        QFile::remove(replacement);
        return false;
    }
    // A false from here can come with the new journal already in place, so a caller cannot take it
    // to mean that the old one still stands.
    return flushDirectory(installDir);
}

bool removeJournal(const QString &installDir)
{
    const QString path = journalPath(installDir);
    const QString replacement = path + QLatin1String(replacementSuffix);
    // Looked at first: the start of every check passes here.
    if (QFileInfo::exists(replacement))
        QFile::remove(replacement);
    // A journal that is already gone counts as removed, which lets an interrupted clean-up be
    // repeated.
    return !QFileInfo::exists(path) || QFile::remove(path);
}
