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

QByteArray ParentBytes(const QByteArray& path) {
    const qsizetype slash = path.lastIndexOf('/');
    return slash < 0 ? QByteArray() : path.left(slash);
}

QByteArray NameBytes(const QByteArray& path) {
    return path.mid(path.lastIndexOf('/') + 1);
}

// What stands at a path relative to the target, found as the journal finds it (through the installation's
// directories and trusted links only, through no link among the records; a link at the path itself is not
// followed); nothing when nothing does.
std::optional<struct stat> StatusBelow(const TargetRecords& records, const QString& relativePath) {
    const bool record = relativePath.startsWith(QLatin1String(kRecordDirectoryName) + u'/');
    const QByteArray native =
        FileSystem::EncodeName(record ? relativePath.mid(qsizetype(sizeof kRecordDirectoryName)) : relativePath);
    const std::optional<FileSystem::Descriptor> directory = FileSystem::OpenDirectoryBeneath(
        record ? records.Descriptor() : records.TargetDescriptor(), ParentBytes(native),
        record ? FileSystem::LinkRule::Refuse : FileSystem::LinkRule::OwnOrRootLinks, nullptr);
    if (!directory) return std::nullopt;
    struct stat info {};
    if (::fstatat(directory->Get(), NameBytes(native).constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return info;
}

bool ExistsBelow(const TargetRecords& records, const QString& relativePath) {
    return StatusBelow(records, relativePath).has_value();
}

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

// Whether the file is still what the record's entry says it left there.
bool StillAsLeft(const TargetRecords& records, const QJsonObject& file, DigestCache* cache) {
    const QString path = TargetPath(records.Target(), file.value(QStringLiteral("path")).toString());
    if (!file.value(QStringLiteral("exists")).toBool())
        return !ExistsBelow(records, file.value(QStringLiteral("path")).toString());
    try {
        const LocalFileState state = HashLocalFile(path, cache);
        return QFileInfo(path).isFile() &&
               state.sizeText == QString::number(file.value(QStringLiteral("size")).toInteger()) &&
               state.md5Text.compare(file.value(QStringLiteral("md5")).toString(), Qt::CaseInsensitive) == 0;
    } catch (const Error&) {
        return false;
    }
}

// The files of a record whose old content would be needed but is no longer kept.
QStringList Unkept(const TargetRecords& records, const QJsonObject& record) {
    const QString& target = records.Target();
    if (record.value(QStringLiteral("filesDropped")).toBool()) return {QStringLiteral("ihren Dateien")};
    const int number = record.value(QStringLiteral("number")).toInt();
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
              ExistsBelow(records, BackupPath(number, static_cast<int>(i)))))
            unkept.append(path);
    }
    return unkept;
}

QStringList StringsOf(const QJsonValue& value) {
    QStringList strings;
    for (const QJsonValue& item : value.toArray()) strings.append(item.toString());
    return strings;
}

// Takes back one record as a journalled change of its own: its files first, then, deepest first, the directories it
// made (each only when nothing else has come into it), so that a crash anywhere is completed like an install.
// The undo's record names the directories it removed, and the undo of an undo makes them again and names them as
// its own, so they go again when that is taken back. Whether its files are still as it left them is checked by the
// caller, for all records at once.
void UndoOne(const TargetLock& lock, const QJsonObject& undone, int undoKeep, DigestCache* cache,
             UndoResult& result) {
    const TargetRecords& records = lock.Records();
    const QString& target = lock.Target();
    const int undoneNumber = undone.value(QStringLiteral("number")).toInt();
    const QJsonArray files = undone.value(QStringLiteral("files")).toArray();

    const int number = NextRecordNumber(lock);
    Journal journal;
    journal.record = RecordStart(number, QStringLiteral("undo"), target);
    journal.record.insert(QStringLiteral("undoes"), undoneNumber);
    journal.record.insert(QStringLiteral("backups"), undoKeep > 0);
    if (undoKeep > 0) PrepareBackupDirectory(lock, number);
    QJsonArray entries;
    for (qsizetype i = files.size() - 1; i >= 0; --i) {
        const QJsonObject file = files[i].toObject();
        const QString path = file.value(QStringLiteral("path")).toString();
        const bool existsNow = ExistsBelow(records, path);
        const int index = static_cast<int>(entries.size());
        JournalStep step{QString(), path, undoKeep > 0 && existsNow ? BackupPath(number, index) : QString(),
                         std::nullopt};
        QJsonObject entry{{QStringLiteral("path"), path},
                          {QStringLiteral("existedBefore"), existsNow},
                          {QStringLiteral("kept"), false},
                          {QStringLiteral("exists"), false}};
        if (file.value(QStringLiteral("existedBefore")).toBool()) {
            step.from = BackupPath(undoneNumber, static_cast<int>(i));
            // A backup is the installation's old file itself; a link or anything else in its place is not read,
            // let alone brought back.
            const std::optional<struct stat> backup = StatusBelow(records, step.from);
            if (backup && !S_ISREG(backup->st_mode))
                throw LocalFilesError(
                    QStringLiteral("Die Sicherung %1 ist keine gewöhnliche Datei; Kelvane bringt sie nicht zurück. "
                                   "Es wurde nichts geändert.")
                        .arg(FileSystem::FullPath(TargetPath(target, step.from))));
            const LocalFileState kept = HashLocalFile(TargetPath(target, step.from), cache);
            entry.insert(QStringLiteral("exists"), true);
            entry.insert(QStringLiteral("size"), kept.sizeText.toLongLong());
            entry.insert(QStringLiteral("md5"), kept.md5Text);
            ++result.restored;
        } else {
            ++result.removed;
        }
        journal.steps.push_back(step);
        entries.append(entry);
    }
    QStringList directories = StringsOf(undone.value(QStringLiteral("directories")));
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
    journal.record.insert(QStringLiteral("directories"), undone.value(QStringLiteral("removedDirectories")));
    journal.record.insert(QStringLiteral("end"), QStringLiteral("complete"));
    Count(journal.record);
    RunJournal(lock, journal);

    result.undone.push_back(undoneNumber);
    result.records.push_back(number);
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
    QJsonArray files;
    for (std::size_t i = 0; i < count; ++i) {
        const PlannedImage& image = plan.images[i];
        const JournalStep& step = journal.steps[i];
        files.append(QJsonObject{{QStringLiteral("path"), step.to},
                                 {QStringLiteral("existedBefore"), static_cast<bool>(existedBefore[i])},
                                 {QStringLiteral("kept"), !step.keep.isEmpty()},
                                 {QStringLiteral("exists"), true},
                                 {QStringLiteral("size"), static_cast<qint64>(image.content.size)},
                                 {QStringLiteral("md5"), image.content.md5.toLower()}});
    }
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
    PruneBackups(lock, plan.undoKeep);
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

UndoResult UndoChanges(const QString& target, std::optional<int> to, bool force, int undoKeep, DigestCache* cache) {
    const TargetLock lock(target, false);
    if (!lock.Held())
        throw Error(QStringLiteral("Für %1 ist keine Installation verzeichnet; es gibt nichts rückgängig zu machen.")
                        .arg(FileSystem::FullPath(target)));
    RecoverInterruptedInstallLocked(lock);
    // Only what the choice needs is kept of each record, so a long history costs little memory; the records chosen
    // are read again whole below.
    std::vector<ChangeSummary> changes;  // oldest first
    ForEachRecord(lock.Records(), [&changes](const QJsonObject& record) {
        if (ChangedInstallation(record)) changes.push_back(SummaryOf(record));
        return true;
    });
    if (changes.empty())
        throw Error(QStringLiteral("Für %1 ist keine Installation verzeichnet, die etwas geändert hat; es gibt nichts "
                                   "rückgängig zu machen.")
                        .arg(FileSystem::FullPath(target)));
    if (to && std::none_of(changes.begin(), changes.end(), [&](const ChangeSummary& r) { return r.number == *to; }))
        throw Error(QStringLiteral("Nr. %1 steht nicht in der Historie von %2 (oder hat nichts geändert); "
                                   "\u201ekelvane-cli history\u201c zeigt die Nummern.")
                        .arg(*to)
                        .arg(FileSystem::FullPath(target)));
    std::vector<int> chosen;  // newest first
    if (!to) {
        chosen.push_back(changes.back().number);
    } else {
        // What is in effect now: an install undone and redone is taken back through the redo, whose backups hold
        // the old files (the install's own were used up by the first undo).
        const std::vector<AppliedChange> applied = AppliedChanges(changes);
        const auto named =
            std::find_if(applied.begin(), applied.end(), [&](const AppliedChange& a) { return a.install == *to; });
        if (named == applied.end())
            throw Error(QStringLiteral("Nr. %1 ist in %2 nicht (mehr) installiert; \u201ekelvane-cli history\u201c "
                                       "zeigt die Nummern.")
                            .arg(*to)
                            .arg(FileSystem::FullPath(target)));
        for (auto it = applied.rbegin(); it != std::make_reverse_iterator(named); ++it) chosen.push_back(it->record);
    }
    std::map<int, QJsonObject> wanted;
    for (const int number : chosen) wanted[number];
    ForEachRecord(lock.Records(), [&wanted](const QJsonObject& record) {
        const auto it = wanted.find(record.value(QStringLiteral("number")).toInt());
        if (it != wanted.end()) it->second = record;
        return true;
    });
    // Every backup needed is there before the first file is touched.
    for (const int number : chosen) {
        const QStringList unkept = Unkept(lock.Records(), wanted[number]);
        if (!unkept.isEmpty())
            throw Error(QStringLiteral("Nr. %1 lässt sich nicht rückgängig machen: von %2 gibt es keine Sicherung "
                                       "(mehr); es werden nur die Sicherungen der letzten \u201eUndoKeep\u201c "
                                       "Installationen behalten. Es wurde nichts geändert.")
                            .arg(number)
                            .arg(unkept.join(QStringLiteral(", "))));
    }
    // And every file is still as the newest chosen change that wrote it left it, before the first file is touched:
    // a refusal found at the third of three records would otherwise leave the first two taken back.
    if (!force) {
        std::set<QString> seen;
        for (const int number : chosen) {
            QStringList changed;
            for (const QJsonValue& value : wanted[number].value(QStringLiteral("files")).toArray()) {
                const QJsonObject file = value.toObject();
                const QString path = file.value(QStringLiteral("path")).toString();
                if (seen.insert(path).second && !StillAsLeft(lock.Records(), file, cache)) changed.append(path);
            }
            if (!changed.isEmpty())
                throw Error(QStringLiteral("Seit Nr. %1 geändert: %2. Es wurde nichts rückgängig gemacht; --force "
                                           "stellt trotzdem den Stand davor her.")
                                .arg(number)
                                .arg(changed.join(QStringLiteral(", "))));
        }
    }
    UndoResult result;
    for (const int number : chosen) UndoOne(lock, wanted[number], undoKeep, cache, result);
    PruneBackups(lock, undoKeep);
    if (cache) cache->Save();
    return result;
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
    for (const QJsonValue& value : status.last->value(QStringLiteral("files")).toArray()) {
        const QJsonObject file = value.toObject();
        if (!StillAsLeft(records, file, cache)) status.changed.append(file.value(QStringLiteral("path")).toString());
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
