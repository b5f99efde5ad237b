#include "core/install/InstallRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <algorithm>
#include <future>
#include <map>
#include <set>

#include "base/Error.h"
#include "core/compare/DigestCache.h"
#include "core/records/HistoryView.h"
#include "core/records/InstallHistory.h"
#include "core/records/InstallJournal.h"
#include "core/install/InstallSteps.h"
#include "core/compare/LocalComparison.h"

namespace kelvane {
namespace {

// A destination, pending file or directory's path relative to the target it was made for; the target itself is "".
QString RelativeTo(const QString& target, const QString& path) {
    const QString prefix = LocalPath(target, QString());
    if (path == target || path == prefix.chopped(1)) return QString();
    return path.startsWith(prefix) ? path.mid(prefix.size()) : path;
}

QJsonObject RecordStart(int number, const QString& kind, const QString& target) {
    return {{QStringLiteral("number"), number},
            {QStringLiteral("kind"), kind},
            {QStringLiteral("time"), HistoryTime()},
            {QStringLiteral("target"), FileSystem::FullPath(target)}};
}

QJsonObject InstallRecordStart(int number, const InstallPlan& plan, std::int64_t bytesDownloaded) {
    QJsonObject record = RecordStart(number, QStringLiteral("install"),
                                     plan.recordedTarget.isEmpty() ? plan.target : plan.recordedTarget);
    if (!plan.madeFrom.isEmpty()) record.insert(QStringLiteral("madeFrom"), FileSystem::FullPath(plan.madeFrom));
    record.insert(QStringLiteral("source"), plan.sourceUrl);
    record.insert(QStringLiteral("version"), plan.versionDirectory);
    record.insert(QStringLiteral("platform"), plan.platform);
    record.insert(QStringLiteral("bytesDownloaded"), static_cast<qint64>(bytesDownloaded));
    return record;
}

// Counts what the files of a record did.
void Count(QJsonObject& record) {
    int replaced = 0;
    int created = 0;
    int removed = 0;
    for (const QJsonValue& value : record.value(QStringLiteral("files")).toArray()) {
        const QJsonObject file = value.toObject();
        const bool before = file.value(QStringLiteral("existedBefore")).toBool();
        const bool after = file.value(QStringLiteral("exists")).toBool();
        replaced += before && after;
        created += !before && after;
        removed += before && !after;
    }
    record.insert(QStringLiteral("replaced"), replaced);
    record.insert(QStringLiteral("created"), created);
    record.insert(QStringLiteral("removed"), removed);
}

// Looks at paths below the target as the journal finds them (the installation through its directories and trusted
// links, the records through no link at all; a link at the path itself is not followed), each directory walked once.
class Looks {
public:
    explicit Looks(const TargetRecords& records)
        : installation_(records.TargetDescriptor(), FileSystem::LinkRule::OwnOrRootLinks),
          records_(records.Descriptor(), FileSystem::LinkRule::Refuse) {}

    std::optional<struct stat> Status(const QString& relativePath) {
        const bool record = relativePath.startsWith(QLatin1String(kRecordDirectoryName) + u'/');
        const QByteArray native =
            FileSystem::EncodeName(record ? relativePath.mid(qsizetype(sizeof kRecordDirectoryName)) : relativePath);
        const std::optional<FileSystem::Place> place = (record ? records_ : installation_).Resolve(native, nullptr);
        if (!place) return std::nullopt;
        struct stat info {};
        if (::fstatat(place->directory, place->name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
        return info;
    }

private:
    FileSystem::PlaceResolver installation_;
    FileSystem::PlaceResolver records_;
};

qint64 Nanoseconds(const struct timespec& time) {
    return static_cast<qint64>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// Whether a file's status is still the one the change noted when it left the file there ("left"): the digest
// cache's rule, with the record in place of the cache.
bool StatusAsLeft(const struct stat& info, const QJsonValue& left) {
    if (!left.isObject()) return false;
    const auto is = [&](const char* field, qint64 value) {
        return left[QLatin1String(field)].toString() == QString::number(value);
    };
    return left[QStringLiteral("device")].toString() == QString::number(info.st_dev) &&
           left[QStringLiteral("inode")].toString() == QString::number(info.st_ino) &&
           is("mtime", Nanoseconds(info.st_mtim)) && is("ctime", Nanoseconds(info.st_ctim));
}

// Whether the file is still what the record's entry says it left there: by its status where the entry noted it
// and it has not moved, else by size and MD5 (the digest cache may answer for the MD5).
bool StillAsLeft(const TargetRecords& records, Looks& looks, const QJsonObject& file, DigestCache* cache) {
    const QString relative = file.value(QStringLiteral("path")).toString();
    const std::optional<struct stat> info = looks.Status(relative);
    if (!file.value(QStringLiteral("exists")).toBool()) return !info;
    if (!info || !S_ISREG(info->st_mode) || info->st_size != file.value(QStringLiteral("size")).toInteger())
        return false;
    if (StatusAsLeft(*info, file.value(QStringLiteral("left")))) return true;
    if (!file.contains(QStringLiteral("md5"))) return false;  // nothing to read it against
    try {
        const LocalFileState state = HashLocalFile(TargetPath(records.Target(), relative), cache);
        return state.sizeText == QString::number(file.value(QStringLiteral("size")).toInteger()) &&
               state.md5Text.compare(file.value(QStringLiteral("md5")).toString(), Qt::CaseInsensitive) == 0;
    } catch (const Error&) {
        return false;
    }
}

// The backup directory of a record and the place of file index in it.
int BackupDirectoryOf(const QJsonObject& record) {
    return record.contains(QStringLiteral("backupsOf")) ? record.value(QStringLiteral("backupsOf")).toInt()
                                                        : record.value(QStringLiteral("number")).toInt();
}

int SlotOf(const QJsonObject& file, qsizetype index) {
    return file.contains(QStringLiteral("slot")) ? file.value(QStringLiteral("slot")).toInt()
                                                 : static_cast<int>(index);
}

// Whether a change replaced or removed the file and kept what stood there: its slot then holds it.
bool HoldsEarlierContent(const QJsonObject& file) {
    return file.value(QStringLiteral("existedBefore")).toBool() && file.value(QStringLiteral("kept")).toBool();
}

// The files of a record whose old content would be needed but is no longer kept.
QStringList Unkept(const TargetRecords& records, Looks& looks, const QJsonObject& record) {
    const QString& target = records.Target();
    if (record.value(QStringLiteral("filesDropped")).toBool()) return {QStringLiteral("ihren Dateien")};
    const int directory = BackupDirectoryOf(record);
    const QJsonArray files = record.value(QStringLiteral("files")).toArray();
    QStringList unkept;
    for (qsizetype i = 0; i < files.size(); ++i) {
        const QJsonObject file = files[i].toObject();
        const QString path = file.value(QStringLiteral("path")).toString();
        if (!IsSafeRelativePath(path))
            throw Error(QStringLiteral("Die Historie von %1 nennt den unzulässigen Pfad \u201e%2\u201c.")
                            .arg(FileSystem::FullPath(target), path));
        if (file.value(QStringLiteral("existedBefore")).toBool() &&
            !(file.value(QStringLiteral("kept")).toBool() &&
              looks.Status(BackupPath(directory, SlotOf(file, i))).has_value()))
            unkept.append(path);
    }
    return unkept;
}

// A backup is the installation's old file itself, a hard link the records own: it is brought back only when it is
// a plain file, its owner one the records trust, and (where the record noted it) the very file that was kept. Its
// content is not read. Fails with a German message; nothing has been changed then.
struct stat CheckedBackup(const TargetRecords& records, Looks& looks, const QString& slot, const QJsonObject& file) {
    const QString shown = FileSystem::FullPath(TargetPath(records.Target(), slot));
    const std::optional<struct stat> info = looks.Status(slot);
    if (!info)
        throw LocalFilesError(
            QStringLiteral("Die Sicherung %1 fehlt. Es wurde nichts geändert.").arg(shown));
    if (!S_ISREG(info->st_mode))
        throw LocalFilesError(
            QStringLiteral("Die Sicherung %1 ist keine gewöhnliche Datei; Kelvane bringt sie nicht zurück. "
                           "Es wurde nichts geändert.")
                .arg(shown));
    if (!records.OwnedAsTrusted(*info))
        throw LocalFilesError(
            QStringLiteral("Die Sicherung %1 gehört einem anderen Benutzer; Kelvane bringt sie nicht zurück. Es "
                           "wurde nichts geändert.")
                .arg(shown));
    const std::optional<FileIdentity> kept = FileIdentityOf(file.value(QStringLiteral("backup")));
    if (kept && !(*kept == FileIdentity{static_cast<quint64>(info->st_dev), static_cast<quint64>(info->st_ino)}))
        throw LocalFilesError(
            QStringLiteral("Die Sicherung %1 ist nicht mehr die Datei, die Kelvane dort aufbewahrt hat; Kelvane "
                           "bringt sie nicht zurück. Es wurde nichts geändert.")
                .arg(shown));
    return *info;
}

QStringList StringsOf(const QJsonValue& value) {
    QStringList strings;
    for (const QJsonValue& item : value.toArray()) strings.append(item.toString());
    return strings;
}

// Takes back one record (an install, a removal, an undo or a redo) as a journalled change of its own: its files
// first, then, deepest first, the directories it made (each only when nothing else has come into it), so that a
// crash anywhere is completed like an install. The record names the directories it removed, and taking it back
// makes them again and names them as its own, so they go again when that is taken back. Where the file system swaps
// two names in one call, each file trades places with its backup in the directory that holds it already: the
// backup directory of the install then keeps whichever side is not installed, and undos and redos take no backup
// slot of their own. The backups are checked (CheckedBackup), not read: what a backup holds is in the record of the
// change that kept it. Whether the files are still as the record left them is checked by the caller, for all
// records at once; asLeft says that they are.
void TakeBack(const TargetLock& lock, const QJsonObject& taken, bool redo, bool asLeft, int undoKeep,
              DigestCache* cache, UndoResult& result) {
    const TargetRecords& records = lock.Records();
    const QString& target = lock.Target();
    const int takenNumber = taken.value(QStringLiteral("number")).toInt();
    const int directory = BackupDirectoryOf(taken);
    const QJsonArray files = taken.value(QStringLiteral("files")).toArray();

    const int number = NextRecordNumber(lock);
    const bool shared = undoKeep > 0 && HasBackups(records, directory) && BackupDirectorySwapsNames(lock, directory);
    Journal journal;
    journal.record = RecordStart(number, redo ? QStringLiteral("redo") : QStringLiteral("undo"), target);
    journal.record.insert(QStringLiteral("undoes"), takenNumber);
    journal.record.insert(QStringLiteral("backups"), undoKeep > 0);
    if (shared)
        journal.record.insert(QStringLiteral("backupsOf"), directory);
    else if (undoKeep > 0)
        PrepareBackupDirectory(lock, number);
    std::optional<FileSystem::Descriptor> sharedDirectory;
    if (shared) sharedDirectory = records.OpenDirectory(QByteArray("backups/") + QByteArray::number(directory), false);
    Looks looks(records);
    // A file that cannot trade places with its backup (it lies on another mount than the backups, or is no plain
    // file) is kept under a slot of its own beyond those the directory uses.
    int spare = static_cast<int>(files.size());
    for (qsizetype i = 0; i < files.size(); ++i) spare = std::max(spare, SlotOf(files[i].toObject(), i) + 1);
    const auto spareSlot = [&] {
        const int slot = spare++;
        if (sharedDirectory) ::unlinkat(sharedDirectory->Get(), QByteArray::number(slot).constData(), 0);
        return slot;
    };
    QJsonArray entries;
    for (qsizetype i = files.size() - 1; i >= 0; --i) {
        const QJsonObject file = files[i].toObject();
        const QString path = file.value(QStringLiteral("path")).toString();
        const int slotIndex = SlotOf(file, i);
        const QString slot = BackupPath(directory, slotIndex);
        const std::optional<struct stat> now = looks.Status(path);
        const bool regularNow = now && S_ISREG(now->st_mode);
        const int index = static_cast<int>(entries.size());
        JournalStep step{QString(), path, QString(), std::nullopt};
        QJsonObject entry{{QStringLiteral("path"), path},
                          {QStringLiteral("existedBefore"), now.has_value()},
                          {QStringLiteral("kept"), false},
                          {QStringLiteral("exists"), false}};
        // What the file is now, as the change being taken back left it: what a later redo puts back.
        const auto noteReplaced = [&] {
            if (!asLeft || !file.value(QStringLiteral("exists")).toBool() || !file.contains(QStringLiteral("md5")))
                return;
            entry.insert(QStringLiteral("sizeBefore"), file.value(QStringLiteral("size")));
            entry.insert(QStringLiteral("md5Before"), file.value(QStringLiteral("md5")));
        };
        if (HoldsEarlierContent(file)) {
            const struct stat kept = CheckedBackup(records, looks, slot, file);
            step.from = slot;
            entry.insert(QStringLiteral("exists"), true);
            if (file.contains(QStringLiteral("md5Before"))) {
                entry.insert(QStringLiteral("size"), file.value(QStringLiteral("sizeBefore")));
                entry.insert(QStringLiteral("md5"), file.value(QStringLiteral("md5Before")));
            } else {
                // A record of an earlier version does not say what it replaced: the backup says it once.
                const LocalFileState state = HashLocalFile(TargetPath(target, slot), cache);
                entry.insert(QStringLiteral("size"), state.sizeText.toLongLong());
                entry.insert(QStringLiteral("md5"), state.md5Text);
            }
            if (shared && regularNow && now->st_dev == kept.st_dev) {
                step.keep = slot;
                step.swap = FileIdentity{static_cast<quint64>(kept.st_dev), static_cast<quint64>(kept.st_ino)};
                entry.insert(QStringLiteral("slot"), slotIndex);
            } else if (shared && now) {
                const int own = spareSlot();
                step.keep = BackupPath(directory, own);
                entry.insert(QStringLiteral("slot"), own);
            } else if (!shared && undoKeep > 0 && now) {
                step.keep = BackupPath(number, index);
            }
            if (!step.keep.isEmpty()) noteReplaced();
            ++result.restored;
        } else {
            if (now) {
                if (shared) {
                    // The slot of a file the change created holds nothing while the file is in place; whatever a
                    // dead process left there is not this file's backup.
                    const QByteArray name = QByteArray::number(slotIndex);
                    if (sharedDirectory) ::unlinkat(sharedDirectory->Get(), name.constData(), 0);
                    step.keep = slot;
                    entry.insert(QStringLiteral("slot"), slotIndex);
                } else if (undoKeep > 0) {
                    step.keep = BackupPath(number, index);
                }
                if (!step.keep.isEmpty()) noteReplaced();
            }
            ++result.removed;
        }
        entry.insert(QStringLiteral("kept"), !step.keep.isEmpty());
        journal.steps.push_back(step);
        entries.append(entry);
    }
    QStringList directories = StringsOf(taken.value(QStringLiteral("directories")));
    directories.erase(std::remove_if(directories.begin(), directories.end(),
                                     [](const QString& directory) { return !IsSafeRelativePath(directory); }),
                      directories.end());
    std::sort(directories.begin(), directories.end(),
              [](const QString& a, const QString& b) { return a.count(u'/') > b.count(u'/'); });
    for (const QString& directory : directories)
        journal.steps.push_back({QString(), directory, QString(), std::nullopt, true});
    journal.record.insert(QStringLiteral("files"), entries);
    journal.record.insert(QStringLiteral("removedDirectories"), QJsonArray::fromStringList(directories));
    // Taking back an undo brings back the directories it removed, as an install makes its own.
    journal.record.insert(QStringLiteral("directories"), taken.value(QStringLiteral("removedDirectories")));
    journal.record.insert(QStringLiteral("end"), QStringLiteral("complete"));
    Count(journal.record);
    RunJournal(lock, journal);

    result.undone.push_back(takenNumber);
    result.records.push_back(number);
}

// Takes back the records chosen (newest first), after checking, before any file is touched, that every backup
// needed is there and every file is as the newest chosen change that wrote it left it.
UndoResult TakeBackChosen(const TargetLock& lock, const std::vector<int>& chosen, bool redo, bool force,
                          int undoKeep, DigestCache* cache) {
    std::map<int, QJsonObject> wanted;
    for (const int number : chosen) wanted[number];
    ForEachRecord(lock.Records(), [&wanted](const QJsonObject& record) {
        const auto it = wanted.find(record.value(QStringLiteral("number")).toInt());
        if (it != wanted.end()) it->second = record;
        return true;
    });
    Looks looks(lock.Records());
    for (const int number : chosen) {
        const QStringList unkept = Unkept(lock.Records(), looks, wanted[number]);
        if (!unkept.isEmpty())
            throw Error(
                (redo ? QStringLiteral("Die Rücknahme Nr. %1 lässt sich nicht wiederholen: von %2 gibt es keine "
                                       "Sicherung (mehr); es werden nur die Sicherungen der letzten "
                                       "\u201eUndoKeep\u201c Installationen behalten. Es wurde nichts geändert.")
                      : QStringLiteral("Nr. %1 lässt sich nicht rückgängig machen: von %2 gibt es keine Sicherung "
                                       "(mehr); es werden nur die Sicherungen der letzten \u201eUndoKeep\u201c "
                                       "Installationen behalten. Es wurde nichts geändert."))
                    .arg(number)
                    .arg(unkept.join(QStringLiteral(", "))) +
                (redo ? QString()
                      : QStringLiteral(" \u201ekelvane-cli undo --to 0\u201c stellt den Ursprung wieder her, den Stand "
                                       "vor der ersten Installation.")));
        const int directory = BackupDirectoryOf(wanted[number]);
        const QJsonArray files = wanted[number].value(QStringLiteral("files")).toArray();
        for (qsizetype i = 0; i < files.size(); ++i)
            if (HoldsEarlierContent(files[i].toObject()))
                CheckedBackup(lock.Records(), looks, BackupPath(directory, SlotOf(files[i].toObject(), i)),
                              files[i].toObject());
    }
    // A refusal found at the third of three records would otherwise leave the first two taken back.
    if (!force) {
        std::set<QString> seen;
        for (const int number : chosen) {
            QStringList changed;
            for (const QJsonValue& value : wanted[number].value(QStringLiteral("files")).toArray()) {
                const QJsonObject file = value.toObject();
                const QString path = file.value(QStringLiteral("path")).toString();
                if (seen.insert(path).second && !StillAsLeft(lock.Records(), looks, file, cache)) changed.append(path);
            }
            if (!changed.isEmpty())
                throw Error((redo ? QStringLiteral("Seit Nr. %1 geändert: %2. Es wurde nichts wiederholt; --force "
                                                   "stellt trotzdem den Stand davor her.")
                                  : QStringLiteral("Seit Nr. %1 geändert: %2. Es wurde nichts rückgängig gemacht; "
                                                   "--force stellt trotzdem den Stand davor her."))
                                .arg(number)
                                .arg(changed.join(QStringLiteral(", "))));
        }
    }
    UndoResult result;
    for (const int number : chosen) TakeBack(lock, wanted[number], redo, !force, undoKeep, cache, result);
    PruneBackups(lock, undoKeep);
    if (cache) cache->Save();
    return result;
}

// Keeps the origin of every path this change is the first of Kelvane's to touch: the file that stands there now (a
// second name of it in the origin's backups, which are never pruned), or the note that there was none. Done before
// the change's journal, so that the origin is on the disk before the first file is replaced. before: what the
// comparison found at each path, for the origin's MD5.
void KeepOrigin(const TargetLock& lock, const std::vector<JournalStep>& steps, std::size_t count,
                const std::vector<bool>& existedBefore, const std::map<QString, const LocalFileState*>& before) {
    const TargetRecords& records = lock.Records();
    std::set<QString> known;
    int nextSlot = 0;
    ForEachOriginEntry(records, [&](const QJsonObject& entry) {
        known.insert(entry.value(QStringLiteral("path")).toString());
        nextSlot = std::max(nextSlot, entry.value(QStringLiteral("slot")).toInt() + 1);
        return true;
    });
    std::vector<QJsonObject> entries;
    std::optional<FileSystem::Descriptor> store;
    FileSystem::PlaceResolver installation(records.TargetDescriptor(), FileSystem::LinkRule::OwnOrRootLinks);
    for (std::size_t i = 0; i < count; ++i) {
        const QString& path = steps[i].to;
        if (!known.insert(path).second) continue;
        QJsonObject entry{{QStringLiteral("path"), path},
                          {QStringLiteral("existedBefore"), static_cast<bool>(existedBefore[i])},
                          {QStringLiteral("kept"), false}};
        const std::optional<FileSystem::Place> place =
            existedBefore[i] ? installation.Resolve(FileSystem::EncodeName(path), nullptr) : std::nullopt;
        struct stat info {};
        if (place && ::fstatat(place->directory, place->name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(info.st_mode)) {
            if (!store) store = records.OpenDirectory("backups/0", true);
            const QByteArray slot = QByteArray::number(nextSlot);
            ::unlinkat(store->Get(), slot.constData(), 0);  // a dead process's, never listed
            if (::linkat(place->directory, place->name.constData(), store->Get(), slot.constData(), 0) == 0) {
                entry.insert(QStringLiteral("kept"), true);
                entry.insert(QStringLiteral("slot"), nextSlot++);
                entry.insert(QStringLiteral("size"), static_cast<qint64>(info.st_size));
                entry.insert(QStringLiteral("mtime"), QString::number(Nanoseconds(info.st_mtim)));
                if (const auto it = before.find(path); it != before.end())
                    entry.insert(QStringLiteral("md5"), it->second->md5Text);
            }
        }
        entries.push_back(entry);
    }
    if (store && ::fsync(store->Get()) != 0)
        throw LocalFilesError(FileSystem::CreateFileError(TargetPath(lock.Target(), BackupDirectory(0)),
                                                          FileSystem::ErrorText(errno)));
    AppendOriginEntries(lock, entries);
}

}  // namespace

QString FailureMessage(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Error& error) {
        return error.message();
    } catch (const std::exception& error) {
        return QString::fromLocal8Bit(error.what());
    } catch (...) {
        return QString();
    }
}

QStringList DirectoriesToCreate(const InstallPlan& plan) {
    std::set<QString> missing;
    std::set<QString> existing;  // looked at once each, however many images share them
    for (const PlannedImage& image : plan.images) {
        QString relative = RelativeTo(plan.target, QFileInfo(image.destination).path());
        while (!relative.isEmpty() && !missing.count(relative) && !existing.count(relative)) {
            if (QFileInfo::exists(TargetPath(plan.target, relative))) {
                existing.insert(relative);
                break;
            }
            missing.insert(relative);
            const qsizetype slash = relative.lastIndexOf(u'/');
            relative = slash < 0 ? QString() : relative.left(slash);
        }
    }
    QStringList directories(missing.begin(), missing.end());
    std::sort(directories.begin(), directories.end(),
              [](const QString& a, const QString& b) { return a.count(u'/') < b.count(u'/'); });
    return directories;
}

void CommitInstall(const InstallPlan& plan, std::vector<FileSystem::PendingFile>& pending,
                   const std::exception_ptr& failure, std::int64_t bytesDownloaded,
                   const QStringList& createdDirectories) {
    const QString& target = plan.target;
    if (pending.empty() && !failure) {  // nothing checked: nothing to write or record
        // but a second installation whose files all came from the first one still says in its history what it is
        if (!plan.madeFrom.isEmpty()) {
            const TargetLock lock(target, true);
            QJsonObject record = InstallRecordStart(NextRecordNumber(lock), plan, bytesDownloaded);
            record.insert(QStringLiteral("backups"), false);
            record.insert(QStringLiteral("files"), QJsonArray());
            record.insert(QStringLiteral("directories"), QJsonArray());
            record.insert(QStringLiteral("end"), QStringLiteral("complete"));
            Count(record);
            AppendHistory(lock, record);
        }
        return;
    }
    const TargetLock lock(target, true);
    // A journal of a process that died is done before this one is written.
    RecoverInterruptedInstallLocked(lock);
    // Another process may have installed into the target since the comparison (another version, say): the rows
    // would then be written over files the comparison never saw, and the result would match no version.
    if (!plan.compared.empty()) {
        const QStringList changed = ChangedSinceComparison(target, plan.compared, plan.comparisonCache);
        if (!changed.isEmpty()) throw InstallationChangedError(target, changed);
    }

    const int number = NextRecordNumber(lock);
    const bool keep = plan.undoKeep > 0;
    if (keep) PrepareBackupDirectory(lock, number);
    // Pending files are named as backup slots through the open backup directory, never through a path that a link
    // planted meanwhile could redirect.
    std::optional<FileSystem::Descriptor> backups;
    if (keep) backups = lock.Records().OpenDirectory(QByteArray("backups/") + QByteArray::number(number), false);
    FileSystem::PlaceResolver destinations(lock.Records().TargetDescriptor(), FileSystem::LinkRule::OwnOrRootLinks);

    // Each file that replaces one to be kept is named as that file's backup slot, where one swap of the two names
    // later puts it in place and keeps the old file; the rest get a hidden name beside their destination, and
    // replaced files are kept by a link before the rename. The swap is asked of the file system once, when first
    // needed; a slot on another mount than the destination (a link across them is refused) takes the second way.
    std::optional<bool> swaps;
    const auto swapsNames = [&] {
        if (!swaps) swaps = BackupDirectorySwapsNames(lock, number);
        return *swaps;
    };
    // Every pending file is written: the disk starts on their content while they get their names, so that the flush
    // after the naming, the one the journal waits for, has little left but the names. Its failure is that flush's.
    std::future<int> contentFlushed =
        std::async(std::launch::async, [&target] { return FileSystem::FlushFileSystemOfDirectory(target); });
    std::exception_ptr stop = failure;
    std::size_t count = pending.size();
    Journal journal;
    std::vector<bool> existedBefore;
    for (std::size_t i = 0; i < count; ++i) {
        const QString to = RelativeTo(target, plan.images[i].destination);
        struct stat old {};
        const std::optional<FileSystem::Place> place = destinations.Resolve(FileSystem::EncodeName(to), nullptr);
        const bool existed =
            place && ::fstatat(place->directory, place->name.constData(), &old, AT_SYMLINK_NOFOLLOW) == 0;
        existedBefore.push_back(existed);
        // Only a plain file is kept: a link in a file's place is replaced, not kept (a backup is never a link), and a
        // directory there is never swapped into the backups: its rename fails, as it always did.
        const QString backup =
            keep && backups && existed && S_ISREG(old.st_mode) ? BackupPath(number, static_cast<int>(i)) : QString();
        const bool swap = !backup.isEmpty() && swapsNames();
        const QByteArray slot = QByteArray::number(static_cast<int>(i));
        try {
            OfRow(i, [&] {
                if (swap && pending[i].TakeNameAt(backups->Get(), slot,
                                                  FileSystem::EncodeName(TargetPath(target, backup))) == 0) {
                    journal.steps.push_back({backup, to, backup,
                                             FileIdentity{static_cast<quint64>(pending[i].Device()),
                                                          static_cast<quint64>(pending[i].Inode())}});
                } else {
                    pending[i].GiveName();
                    journal.steps.push_back({RelativeTo(target, pending[i].TemporaryPath()), to, backup, std::nullopt});
                }
            });
        } catch (...) {
            stop = std::current_exception();
            count = i;
        }
    }
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(count), pending.end());
    // Content and names reach the disk before the journal names them. The flush mostly waits for the disk, so
    // the journal's text is made meanwhile; RunJournal waits for the flush (and stops on its failure) before it
    // writes anything.
    std::future<void> flushed = std::async(std::launch::async, [&pending, &contentFlushed] {
        contentFlushed.wait();
        FileSystem::FlushPendingFiles(pending);
    });
    const auto waitForTheFlush = [&flushed] {
        if (flushed.valid()) flushed.get();
    };

    journal.record = InstallRecordStart(number, plan, bytesDownloaded);
    journal.record.insert(QStringLiteral("backups"), keep);
    // What the comparison found at each path (checked again above): what an undo puts back, named in the record
    // so that the undo need not read its backup.
    std::map<QString, const LocalFileState*> before;
    for (const ComparedFile& file : plan.compared)
        if (file.local.exists) before[file.relativePath] = &file.local;
    QJsonArray files;
    for (std::size_t i = 0; i < count; ++i) {
        const PlannedImage& image = plan.images[i];
        const JournalStep& step = journal.steps[i];
        QJsonObject file{{QStringLiteral("path"), step.to},
                         {QStringLiteral("existedBefore"), static_cast<bool>(existedBefore[i])},
                         {QStringLiteral("kept"), !step.keep.isEmpty()},
                         {QStringLiteral("exists"), true},
                         {QStringLiteral("size"), static_cast<qint64>(image.content.size)},
                         {QStringLiteral("md5"), image.content.md5.toLower()}};
        if (const auto it = before.find(step.to); existedBefore[i] && it != before.end()) {
            file.insert(QStringLiteral("sizeBefore"), it->second->sizeText.toLongLong());
            file.insert(QStringLiteral("md5Before"), it->second->md5Text);
        }
        files.append(file);
    }
    if (keep) KeepOrigin(lock, journal.steps, count, existedBefore, before);
    journal.record.insert(QStringLiteral("files"), files);
    journal.record.insert(QStringLiteral("directories"), QJsonArray::fromStringList(createdDirectories));
    if (stop) {
        journal.record.insert(QStringLiteral("end"), QStringLiteral("stopped"));
        journal.record.insert(QStringLiteral("stoppedAt"), static_cast<qint64>(count));
        journal.record.insert(QStringLiteral("message"), FailureMessage(stop));
    } else {
        journal.record.insert(QStringLiteral("end"), QStringLiteral("complete"));
    }
    Count(journal.record);

    try {
        RunJournal(lock, journal, waitForTheFlush);
    } catch (const RowFailure& failed) {
        for (std::size_t i = 0; i < failed.Index(); ++i) pending[i].Release();
        throw;
    }
    for (FileSystem::PendingFile& file : pending) file.Release();
    const std::vector<int> pruned = PruneBackups(lock, plan.undoKeep);
    if (plan.prunedBackups) *plan.prunedBackups = pruned;
    if (stop) std::rethrow_exception(stop);
}

void RecordFailedInstall(const InstallPlan& plan, std::int64_t bytesDownloaded, const QString& message) noexcept {
    try {
        if (plan.target.isEmpty() || !QFileInfo(plan.target).isDir()) return;
        const TargetLock lock(plan.target, true);
        QJsonObject record = InstallRecordStart(NextRecordNumber(lock), plan, bytesDownloaded);
        record.insert(QStringLiteral("end"), QStringLiteral("failed"));
        record.insert(QStringLiteral("message"), message);
        record.insert(QStringLiteral("files"), QJsonArray());
        Count(record);
        AppendHistory(lock, record);
    } catch (...) {
    }
}

namespace {

// The records that changed the installation, as the stacks need them, read with the lock held.
std::vector<ChangeSummary> SummariesOf(const TargetRecords& records) {
    std::vector<ChangeSummary> changes;  // oldest first
    ForEachRecord(records, [&changes](const QJsonObject& record) {
        if (ChangedInstallation(record)) changes.push_back(SummaryOf(record));
        return true;
    });
    return changes;
}

// Puts back the origin of every path a change of Kelvane ever touched, as one journalled change: the file that stood
// there before (from the origin's backups, which keep it: a second name of it is what is renamed into place), or
// nothing where there was none. What stands there now is kept in the change's own backups, so that a redo brings
// it back.
UndoResult RestoreOrigin(const TargetLock& lock, const std::vector<ChangeSummary>& changes, bool force, int undoKeep,
                         DigestCache* cache) {
    const TargetRecords& records = lock.Records();
    const QString& target = lock.Target();
    std::vector<QJsonObject> origin;
    std::set<QString> listed;
    ForEachOriginEntry(records, [&](const QJsonObject& entry) {
        const QString path = entry.value(QStringLiteral("path")).toString();
        if (IsSafeRelativePath(path) && listed.insert(path).second) origin.push_back(entry);
        return true;
    });
    if (origin.empty())
        throw Error(QStringLiteral("Für %1 ist kein Ursprung verzeichnet (mit UndoKeep=0 wird keiner behalten); es "
                                   "wurde nichts geändert.")
                        .arg(FileSystem::FullPath(target)));
    const ChangeStacks stacks = StacksOf(changes);
    // The changes in effect, newest first, whole: their files must still be as they left them, and the directories
    // they made go again.
    std::map<int, QJsonObject> applied;
    for (const AppliedChange& change : stacks.applied) applied[change.record];
    ForEachRecord(records, [&applied](const QJsonObject& record) {
        const auto it = applied.find(record.value(QStringLiteral("number")).toInt());
        if (it != applied.end()) it->second = record;
        return true;
    });
    Looks looks(records);
    if (!force) {
        std::set<QString> seen;
        for (auto it = applied.rbegin(); it != applied.rend(); ++it) {
            QStringList changed;
            for (const QJsonValue& value : it->second.value(QStringLiteral("files")).toArray()) {
                const QJsonObject file = value.toObject();
                const QString path = file.value(QStringLiteral("path")).toString();
                if (seen.insert(path).second && !StillAsLeft(records, looks, file, cache)) changed.append(path);
            }
            if (!changed.isEmpty())
                throw Error(QStringLiteral("Seit Nr. %1 geändert: %2. Es wurde nichts rückgängig gemacht; --force "
                                           "stellt trotzdem den Stand davor her.")
                                .arg(it->first)
                                .arg(changed.join(QStringLiteral(", "))));
        }
    }

    const std::optional<FileSystem::Descriptor> store = records.OpenDirectory("backups/0", false);
    struct Restore {
        QJsonObject entry;
        std::optional<struct stat> now;
        QByteArray slot;  // in the origin's backups; empty: the origin had no file there
    };
    std::vector<Restore> restores;
    QStringList unknown;
    QStringList altered;
    for (const QJsonObject& entry : origin) {
        const QString path = entry.value(QStringLiteral("path")).toString();
        const std::optional<struct stat> now = looks.Status(path);
        if (!entry.value(QStringLiteral("existedBefore")).toBool()) {
            if (now) restores.push_back({entry, now, {}});
            continue;
        }
        if (!entry.value(QStringLiteral("kept")).toBool() || !store) {
            unknown.append(path);
            continue;
        }
        const QByteArray slot = QByteArray::number(entry.value(QStringLiteral("slot")).toInt());
        struct stat kept {};
        // The origin's file may have been in place since (an undo brought it back) and written there: its size and
        // mtime tell.
        if (::fstatat(store->Get(), slot.constData(), &kept, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(kept.st_mode) ||
            !records.OwnedAsTrusted(kept) || kept.st_size != entry.value(QStringLiteral("size")).toInteger() ||
            QString::number(Nanoseconds(kept.st_mtim)) != entry.value(QStringLiteral("mtime")).toString()) {
            altered.append(path);
            continue;
        }
        if (now && now->st_dev == kept.st_dev && now->st_ino == kept.st_ino) continue;  // the origin is in place
        restores.push_back({entry, now, slot});
    }
    if (!force && !unknown.isEmpty())
        throw Error(QStringLiteral("Den Ursprung von %1 kennt Kelvane nicht (dort stand keine gewöhnliche Datei, "
                                   "oder sie ließ sich nicht aufbewahren). Es wurde nichts geändert; --force stellt "
                                   "den Ursprung der übrigen Dateien her.")
                        .arg(unknown.join(QStringLiteral(", "))));
    if (!force && !altered.isEmpty())
        throw Error(QStringLiteral("Die Sicherung des Ursprungs von %1 wurde seitdem verändert. Es wurde nichts "
                                   "geändert; --force stellt den Ursprung der übrigen Dateien her.")
                        .arg(altered.join(QStringLiteral(", "))));

    const int number = NextRecordNumber(lock);
    PrepareBackupDirectory(lock, number);
    const std::optional<FileSystem::Descriptor> own =
        records.OpenDirectory(QByteArray("backups/") + QByteArray::number(number), false);
    if (!own)
        throw LocalFilesError(FileSystem::CreateFileError(TargetPath(target, BackupDirectory(number)),
                                                          FileSystem::ErrorText(errno)));
    Journal journal;
    journal.record = RecordStart(number, QStringLiteral("undo"), target);
    journal.record.insert(QStringLiteral("undoes"), 0);
    journal.record.insert(QStringLiteral("toOrigin"), true);
    journal.record.insert(QStringLiteral("backups"), undoKeep > 0);
    UndoResult result;
    QJsonArray entries;
    for (const Restore& restore : restores) {
        const QString path = restore.entry.value(QStringLiteral("path")).toString();
        const int index = static_cast<int>(entries.size());
        JournalStep step{QString(), path, QString(), std::nullopt};
        if (undoKeep > 0 && restore.now && S_ISREG(restore.now->st_mode)) step.keep = BackupPath(number, index);
        QJsonObject entry{{QStringLiteral("path"), path},
                          {QStringLiteral("existedBefore"), restore.now.has_value()},
                          {QStringLiteral("kept"), !step.keep.isEmpty()},
                          {QStringLiteral("exists"), !restore.slot.isEmpty()}};
        if (!restore.slot.isEmpty()) {
            // The origin keeps its own name: a second one, among this change's backups, is what goes into place.
            const QByteArray name = 'o' + QByteArray::number(index);
            if (::linkat(store->Get(), restore.slot.constData(), own->Get(), name.constData(), 0) != 0)
                throw LocalFilesError(FileSystem::CreateFileError(
                    TargetPath(target, BackupDirectory(number) + u'/' + QString::fromLatin1(name)),
                    FileSystem::ErrorText(errno)));
            step.from = BackupDirectory(number) + u'/' + QString::fromLatin1(name);
            entry.insert(QStringLiteral("size"), restore.entry.value(QStringLiteral("size")));
            // The comparison before the first install knew the origin's MD5; where it did not (a file it never
            // looked at), the origin is read once, so that a later check can tell the file unchanged when its
            // status moved (a name of it pruned among the backups moves its ctime).
            entry.insert(QStringLiteral("md5"),
                         restore.entry.contains(QStringLiteral("md5"))
                             ? restore.entry.value(QStringLiteral("md5")).toString()
                             : HashLocalFile(TargetPath(target, BackupDirectory(0) + u'/' +
                                                                    QString::fromLatin1(restore.slot)),
                                             cache)
                                   .md5Text);
            ++result.restored;
        } else {
            ++result.removed;
        }
        journal.steps.push_back(step);
        entries.append(entry);
    }
    if (::fsync(own->Get()) != 0)
        throw LocalFilesError(FileSystem::CreateFileError(TargetPath(target, BackupDirectory(number)),
                                                          FileSystem::ErrorText(errno)));
    // The directories the changes in effect made go again, deepest first, each only when it is empty.
    std::set<QString> made;
    for (const auto& [applied_number, record] : applied)
        for (const QString& directory : StringsOf(record.value(QStringLiteral("directories"))))
            if (IsSafeRelativePath(directory)) made.insert(directory);
    QStringList directories(made.begin(), made.end());
    std::sort(directories.begin(), directories.end(),
              [](const QString& a, const QString& b) { return a.count(u'/') > b.count(u'/'); });
    for (const QString& directory : directories)
        journal.steps.push_back({QString(), directory, QString(), std::nullopt, true});
    if (entries.isEmpty() && directories.isEmpty()) {
        RemoveBackupDirectoryAt(records.OpenDirectory("backups", false)->Get(), QByteArray::number(number));
        throw Error(QStringLiteral("%1 ist schon im Ursprung, dem Stand vor der ersten Installation; es wurde "
                                   "nichts geändert.")
                        .arg(FileSystem::FullPath(target)));
    }
    journal.record.insert(QStringLiteral("files"), entries);
    journal.record.insert(QStringLiteral("removedDirectories"), QJsonArray::fromStringList(directories));
    journal.record.insert(QStringLiteral("end"), QStringLiteral("complete"));
    Count(journal.record);
    RunJournal(lock, journal);
    result.undone.push_back(0);
    result.records.push_back(number);
    PruneBackups(lock, undoKeep);
    if (cache) cache->Save();
    return result;
}

}  // namespace

UndoResult UndoChanges(const QString& target, std::optional<int> to, bool force, int undoKeep, DigestCache* cache) {
    const TargetLock lock(target, false);
    if (!lock.Held())
        throw Error(QStringLiteral("Für %1 ist keine Installation verzeichnet; es gibt nichts rückgängig zu machen.")
                        .arg(FileSystem::FullPath(target)));
    RecoverInterruptedInstallLocked(lock);
    // Only what the choice needs is kept of each record, so a long history costs little memory; the records chosen
    // are read again whole.
    const std::vector<ChangeSummary> changes = SummariesOf(lock.Records());
    if (changes.empty())
        throw Error(QStringLiteral("Für %1 ist keine Installation verzeichnet, die etwas geändert hat; es gibt nichts "
                                   "rückgängig zu machen.")
                        .arg(FileSystem::FullPath(target)));
    if (to && *to == 0) return RestoreOrigin(lock, changes, force, undoKeep, cache);
    if (to && std::none_of(changes.begin(), changes.end(), [&](const ChangeSummary& r) { return r.number == *to; }))
        throw Error(QStringLiteral("Nr. %1 steht nicht in der Historie von %2 (oder hat nichts geändert); "
                                   "\u201ekelvane-cli history\u201c zeigt die Nummern.")
                        .arg(*to)
                        .arg(FileSystem::FullPath(target)));
    // What is in effect now: an install undone and redone is taken back through the redo, whose backups hold the
    // old files.
    const std::vector<AppliedChange> applied = StacksOf(changes).applied;
    std::vector<int> chosen;  // newest first
    if (!to) {
        if (applied.empty())
            throw Error(QStringLiteral("In %1 ist keine Änderung mehr in Kraft, die sich zurücknehmen ließe; "
                                       "\u201ekelvane-cli redo\u201c nimmt die letzte Rücknahme zurück.")
                            .arg(FileSystem::FullPath(target)));
        chosen.push_back(applied.back().record);
    } else {
        const auto named =
            std::find_if(applied.begin(), applied.end(), [&](const AppliedChange& a) { return a.install == *to; });
        if (named == applied.end())
            throw Error(QStringLiteral("Nr. %1 ist in %2 nicht (mehr) installiert; \u201ekelvane-cli history\u201c "
                                       "zeigt die Nummern.")
                            .arg(*to)
                            .arg(FileSystem::FullPath(target)));
        // A redo that put several installs back at once is taken back once.
        for (auto it = applied.rbegin(); it != std::make_reverse_iterator(named); ++it)
            if (chosen.empty() || chosen.back() != it->record) chosen.push_back(it->record);
    }
    return TakeBackChosen(lock, chosen, false, force, undoKeep, cache);
}

UndoResult RedoChange(const QString& target, bool force, int undoKeep, DigestCache* cache) {
    const TargetLock lock(target, false);
    if (!lock.Held())
        throw Error(QStringLiteral("Für %1 ist keine Installation verzeichnet; es gibt nichts zu wiederholen.")
                        .arg(FileSystem::FullPath(target)));
    RecoverInterruptedInstallLocked(lock);
    const ChangeStacks stacks = StacksOf(SummariesOf(lock.Records()));
    if (stacks.redoable.empty())
        throw Error(QStringLiteral("In %1 gibt es keine Rücknahme, die sich wiederholen ließe (nach einer neuen "
                                   "Installation nicht mehr); \u201ekelvane-cli history\u201c zeigt den Verlauf.")
                        .arg(FileSystem::FullPath(target)));
    return TakeBackChosen(lock, {stacks.redoable.back().undo}, true, force, undoKeep, cache);
}

InstallationStatus ReadInstallationStatus(const QString& target, DigestCache* cache) {
    InstallationStatus status;
    status.waiting = WaitingJournalSteps(target);
    status.deadJournalDraft = DeadJournalDraft(target);
    const TargetRecords records(target, false);
    ForEachRecordNewestFirst(records, [&status](const QJsonObject& record) {
        if (!ChangedInstallation(record)) return true;
        status.last = record;
        return false;
    });
    if (!status.last) return status;
    Looks looks(records);
    for (const QJsonValue& value : status.last->value(QStringLiteral("files")).toArray()) {
        const QJsonObject file = value.toObject();
        if (!StillAsLeft(records, looks, file, cache))
            status.changed.append(file.value(QStringLiteral("path")).toString());
    }
    if (cache) cache->Save();
    return status;
}

InstallationChangedError::InstallationChangedError(const QString& target, const QStringList& changed)
    : Error(QStringLiteral("Die Installation in %1 wurde seit dem Vergleich verändert (%2 %3, z. B. %4). Bitte "
                           "erneut vergleichen.")
                .arg(FileSystem::FullPath(target))
                .arg(changed.size())
                .arg(changed.size() == 1 ? QStringLiteral("Datei") : QStringLiteral("Dateien"))
                .arg(changed.first()),
            ErrorCause::LocalFiles),
      changed_(changed) {}

}  // namespace kelvane
