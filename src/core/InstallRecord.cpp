#include "core/InstallRecord.h"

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
#include "core/DigestCache.h"
#include "core/InstallHistory.h"
#include "core/InstallJournal.h"
#include "core/InstallSteps.h"
#include "core/LocalComparison.h"

namespace kelvane {
namespace {

bool Exists(const QString& path) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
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
    QJsonObject record = RecordStart(number, QStringLiteral("install"), plan.target);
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
bool StillAsLeft(const QString& target, const QJsonObject& file, DigestCache* cache) {
    const QString path = TargetPath(target, file.value(QStringLiteral("path")).toString());
    if (!file.value(QStringLiteral("exists")).toBool()) return !Exists(path);
    try {
        const LocalFileState state = HashLocalFile(path, cache);
        return QFileInfo(path).isFile() &&
               state.sizeText == QString::number(file.value(QStringLiteral("size")).toInteger()) &&
               state.md5Text.compare(file.value(QStringLiteral("md5")).toString(), Qt::CaseInsensitive) == 0;
    } catch (const Error&) {
        return false;
    }
}

bool Changed(const QJsonObject& record) {
    return record.value(QStringLiteral("end")).toString() != QLatin1String("failed") &&
           !record.value(QStringLiteral("files")).toArray().isEmpty();
}

// The files of a record whose old content would be needed but is no longer kept.
QStringList Unkept(const QString& target, const QJsonObject& record) {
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
              Exists(TargetPath(target, BackupPath(number, static_cast<int>(i))))))
            unkept.append(path);
    }
    return unkept;
}

// Takes back one record as a journalled change of its own.
void UndoOne(const QString& target, const QJsonObject& undone, bool force, int undoKeep, DigestCache* cache,
             UndoResult& result) {
    const int undoneNumber = undone.value(QStringLiteral("number")).toInt();
    const QJsonArray files = undone.value(QStringLiteral("files")).toArray();
    QStringList changed;
    for (const QJsonValue& file : files)
        if (!StillAsLeft(target, file.toObject(), cache))
            changed.append(file.toObject().value(QStringLiteral("path")).toString());
    if (!changed.isEmpty() && !force)
        throw Error(QStringLiteral("Seit Nr. %1 geändert: %2. Es wurde nichts rückgängig gemacht; --force stellt "
                                   "trotzdem den Stand davor her.")
                        .arg(undoneNumber)
                        .arg(changed.join(QStringLiteral(", "))));

    const int number = NextRecordNumber(target);
    Journal journal;
    journal.record = RecordStart(number, QStringLiteral("undo"), target);
    journal.record.insert(QStringLiteral("undoes"), undoneNumber);
    journal.record.insert(QStringLiteral("backups"), undoKeep > 0);
    if (undoKeep > 0) PrepareBackupDirectory(target, number);
    QJsonArray entries;
    for (qsizetype i = files.size() - 1; i >= 0; --i) {
        const QJsonObject file = files[i].toObject();
        const QString path = file.value(QStringLiteral("path")).toString();
        const bool existsNow = Exists(TargetPath(target, path));
        const int index = static_cast<int>(entries.size());
        JournalStep step{QString(), path, undoKeep > 0 && existsNow ? BackupPath(number, index) : QString(),
                         std::nullopt};
        QJsonObject entry{{QStringLiteral("path"), path},
                          {QStringLiteral("existedBefore"), existsNow},
                          {QStringLiteral("kept"), false},
                          {QStringLiteral("exists"), false}};
        if (file.value(QStringLiteral("existedBefore")).toBool()) {
            step.from = BackupPath(undoneNumber, static_cast<int>(i));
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
    journal.record.insert(QStringLiteral("files"), entries);
    journal.record.insert(QStringLiteral("end"), QStringLiteral("complete"));
    Count(journal.record);
    RunJournal(target, journal);

    // The directories the install made go again when nothing else has come into them; deepest first.
    QStringList directories;
    for (const QJsonValue& value : undone.value(QStringLiteral("directories")).toArray())
        directories.append(value.toString());
    std::sort(directories.begin(), directories.end(),
              [](const QString& a, const QString& b) { return a.count(u'/') > b.count(u'/'); });
    for (const QString& directory : directories)
        if (IsSafeRelativePath(directory)) ::rmdir(QFile::encodeName(TargetPath(target, directory)).constData());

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
    if (pending.empty() && !failure) return;  // nothing checked: nothing to write or record
    const QString& target = plan.target;
    const TargetLock lock(target, true);
    // A journal of a process that died is done before this one is written.
    RecoverInterruptedInstallLocked(target);

    const int number = NextRecordNumber(target);
    const bool keep = plan.undoKeep > 0;
    if (keep) PrepareBackupDirectory(target, number);

    // Each file that replaces one to be kept is named as that file's backup slot, where one swap of the two names
    // later puts it in place and keeps the old file; the rest get a hidden name beside their destination, and
    // replaced files are kept by a link before the rename. The swap is asked of the file system once, when first
    // needed; a slot on another mount than the destination (a link across them is refused) takes the second way.
    std::optional<bool> swaps;
    const auto swapsNames = [&] {
        if (!swaps) swaps = BackupDirectorySwapsNames(target, number);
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
        const bool existed = ::lstat(QFile::encodeName(plan.images[i].destination).constData(), &old) == 0;
        existedBefore.push_back(existed);
        const QString backup = keep && existed ? BackupPath(number, static_cast<int>(i)) : QString();
        // A directory in a file's place is never swapped into the backups: its rename fails, as it always did.
        const bool swap = !backup.isEmpty() && !S_ISDIR(old.st_mode) && swapsNames();
        try {
            OfRow(i, [&] {
                if (swap && pending[i].TakeName(QFile::encodeName(TargetPath(target, backup))) == 0) {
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
        RunJournal(target, journal, waitForTheFlush);
    } catch (const RowFailure& failed) {
        for (std::size_t i = 0; i < failed.Index(); ++i) pending[i].Release();
        throw;
    }
    for (FileSystem::PendingFile& file : pending) file.Release();
    PruneBackups(target, plan.undoKeep);
    if (stop) std::rethrow_exception(stop);
}

void RecordFailedInstall(const InstallPlan& plan, std::int64_t bytesDownloaded, const QString& message) noexcept {
    try {
        if (plan.target.isEmpty() || !QFileInfo(plan.target).isDir()) return;
        const TargetLock lock(plan.target, true);
        QJsonObject record = InstallRecordStart(NextRecordNumber(plan.target), plan, bytesDownloaded);
        record.insert(QStringLiteral("end"), QStringLiteral("failed"));
        record.insert(QStringLiteral("message"), message);
        record.insert(QStringLiteral("files"), QJsonArray());
        Count(record);
        AppendHistory(plan.target, record);
    } catch (...) {
    }
}

UndoResult UndoChanges(const QString& target, std::optional<int> to, bool force, int undoKeep, DigestCache* cache) {
    const TargetLock lock(target, false);
    if (!lock.Held())
        throw Error(QStringLiteral("Für %1 ist keine Installation verzeichnet; es gibt nichts rückgängig zu machen.")
                        .arg(FileSystem::FullPath(target)));
    RecoverInterruptedInstallLocked(target);
    std::vector<QJsonObject> records = ReadHistory(target);
    records.erase(std::remove_if(records.begin(), records.end(), [](const QJsonObject& r) { return !Changed(r); }),
                  records.end());
    std::reverse(records.begin(), records.end());
    if (records.empty())
        throw Error(QStringLiteral("Für %1 ist keine Installation verzeichnet, die etwas geändert hat; es gibt nichts "
                                   "rückgängig zu machen.")
                        .arg(FileSystem::FullPath(target)));
    if (to && std::none_of(records.begin(), records.end(),
                           [&](const QJsonObject& r) { return r.value(QStringLiteral("number")).toInt() == *to; }))
        throw Error(QStringLiteral("Nr. %1 steht nicht in der Historie von %2 (oder hat nichts geändert); "
                                   "\u201ekelvane-cli history\u201c zeigt die Nummern.")
                        .arg(*to)
                        .arg(FileSystem::FullPath(target)));
    std::vector<QJsonObject> chosen;
    if (!to) {
        chosen.push_back(records.front());
    } else {
        // What is in effect now, as a stack of installs, each with the record that last put it in place: an undo
        // takes the top off, the undo of an undo puts it back (and is what must be taken back next time, with its
        // own backups; the install's were used up by the first undo).
        struct Applied {
            int install;
            QJsonObject record;
        };
        std::vector<Applied> applied;
        std::map<int, int> takenBack;  // undo record -> the install it took off
        for (auto it = records.rbegin(); it != records.rend(); ++it) {
            const int number = it->value(QStringLiteral("number")).toInt();
            const int undoes = it->value(QStringLiteral("undoes")).toInt();
            if (it->value(QStringLiteral("kind")).toString() != QLatin1String("undo")) {
                applied.push_back({number, *it});
            } else if (!applied.empty() && applied.back().record.value(QStringLiteral("number")).toInt() == undoes) {
                takenBack[number] = applied.back().install;
                applied.pop_back();
            } else if (takenBack.count(undoes) != 0) {
                applied.push_back({takenBack[undoes], *it});
            }
        }
        const auto named =
            std::find_if(applied.begin(), applied.end(), [&](const Applied& a) { return a.install == *to; });
        if (named == applied.end())
            throw Error(QStringLiteral("Nr. %1 ist in %2 nicht (mehr) installiert; \u201ekelvane-cli history\u201c "
                                       "zeigt die Nummern.")
                            .arg(*to)
                            .arg(FileSystem::FullPath(target)));
        for (auto it = applied.rbegin(); it != std::make_reverse_iterator(named); ++it) chosen.push_back(it->record);
    }
    // Every backup needed is there before the first file is touched.
    for (const QJsonObject& record : chosen) {
        const QStringList unkept = Unkept(target, record);
        if (!unkept.isEmpty())
            throw Error(QStringLiteral("Nr. %1 lässt sich nicht rückgängig machen: von %2 gibt es keine Sicherung "
                                       "(mehr); es werden nur die Sicherungen der letzten \u201eUndoKeep\u201c "
                                       "Installationen behalten. Es wurde nichts geändert.")
                            .arg(record.value(QStringLiteral("number")).toInt())
                            .arg(unkept.join(QStringLiteral(", "))));
    }
    UndoResult result;
    for (const QJsonObject& record : chosen) UndoOne(target, record, force, undoKeep, cache, result);
    PruneBackups(target, undoKeep);
    if (cache) cache->Save();
    return result;
}

InstallationStatus ReadInstallationStatus(const QString& target, DigestCache* cache) {
    InstallationStatus status;
    status.waiting = WaitingJournalSteps(target);
    const std::vector<QJsonObject> records = ReadHistory(target);
    const auto last = std::find_if(records.rbegin(), records.rend(), Changed);
    if (last == records.rend()) return status;
    status.last = *last;
    for (const QJsonValue& value : last->value(QStringLiteral("files")).toArray()) {
        const QJsonObject file = value.toObject();
        if (!StillAsLeft(target, file, cache)) status.changed.append(file.value(QStringLiteral("path")).toString());
    }
    if (cache) cache->Save();
    return status;
}

}  // namespace kelvane
