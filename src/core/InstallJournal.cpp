#include "core/InstallJournal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <cerrno>
#include <limits>
#include <mutex>
#include <set>

#include "base/Error.h"
#include "core/InstallHistory.h"
#include "core/InstallPlan.h"
#include "core/InstallSteps.h"
#include "platform/FileSystem.h"

namespace kelvane {
namespace {

std::mutex observerMutex;
JournalStepObserver& Observer() {
    static JournalStepObserver observer;
    return observer;
}

void Observe(std::size_t step) {
    JournalStepObserver observer;
    {
        const std::lock_guard lock(observerMutex);
        observer = Observer();
    }
    if (observer) observer(step);
}

QByteArray Native(const QString& path) {
    return QFile::encodeName(path);
}

bool Exists(const QByteArray& path) {
    struct stat info {};
    return ::lstat(path.constData(), &info) == 0;
}

QString JournalPath(const QString& target) {
    return RecordDirectory(target) + QStringLiteral("/journal");
}

QString ParentOf(const QString& relativePath) {
    const qsizetype slash = relativePath.lastIndexOf(u'/');
    return slash < 0 ? QString() : relativePath.left(slash);
}

// Flushes a directory's entries (the renames and links made in it); a directory that is gone needs nothing.
void FlushDirectory(const QString& path) {
    const int fd = ::open(Native(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    const int flushed = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (flushed != 0)
        throw LocalFilesError(QStringLiteral("Das Verzeichnis %1 lässt sich nicht auf die Platte schreiben. %2")
                                  .arg(FileSystem::FullPath(path), FileSystem::ErrorText(error)));
}

QString JournalError(const QString& target, const QString& reason) {
    return QStringLiteral(
               "Das Protokoll der unterbrochenen Installation %1 ist nicht lesbar (%2); bitte prüfen und "
               "die Datei löschen, wenn die Installation anders in Ordnung gebracht wurde.")
        .arg(FileSystem::FullPath(JournalPath(target)), reason);
}

// A journal lies inside the installation, where anyone who may write the installation may write it too: each of
// its paths must stay there, a step may only move a pending file beside its destination or a backup of ours, and
// keep only into the backups.
bool IsPendingNameFor(const QString& from, const QString& to) {
    static const QRegularExpression kPendingName(
        QStringLiteral("^\\..+\\.kelvane-([0-9]{1,10}-[0-9]{1,20}-)?[A-Za-z0-9]{6}$"));
    return ParentOf(from) == ParentOf(to) && kPendingName.match(from.section(u'/', -1)).hasMatch();
}

bool IsBackupPath(const QString& path) {
    const QString prefix = QLatin1String(kRecordDirectoryName) + QStringLiteral("/backups/");
    return path.startsWith(prefix) && IsSafeRelativePath(path.mid(prefix.size()));
}

bool IsSoundStep(const JournalStep& step) {
    if (!IsSafeRelativePath(step.to)) return false;
    // A swap moves to's old file into the backups in exchange for the new one: only from a backup slot of ours.
    if (step.swap) return IsBackupPath(step.from) && step.keep == step.from;
    if (!step.from.isEmpty() && !IsBackupPath(step.from) &&
        !(IsSafeRelativePath(step.from) && IsPendingNameFor(step.from, step.to)))
        return false;
    return step.keep.isEmpty() || IsBackupPath(step.keep);
}

// Device and inode numbers as decimal text: a JSON number would round those above 2^53.
QJsonObject IdentityJson(const FileIdentity& identity) {
    return {{QStringLiteral("device"), QString::number(identity.device)},
            {QStringLiteral("inode"), QString::number(identity.inode)}};
}

std::optional<FileIdentity> ReadIdentity(const QJsonValue& value) {
    if (!value.isObject()) return std::nullopt;
    bool deviceRead = false;
    bool inodeRead = false;
    const FileIdentity identity{value[QStringLiteral("device")].toString().toULongLong(&deviceRead),
                                value[QStringLiteral("inode")].toString().toULongLong(&inodeRead)};
    if (!deviceRead || !inodeRead) return std::nullopt;
    return identity;
}

QJsonObject JournalJson(const Journal& journal) {
    QJsonArray steps;
    for (const JournalStep& step : journal.steps) {
        QJsonObject json{
            {QStringLiteral("from"), step.from}, {QStringLiteral("to"), step.to}, {QStringLiteral("keep"), step.keep}};
        if (step.swap) json.insert(QStringLiteral("swap"), IdentityJson(*step.swap));
        steps.append(json);
    }
    return {{QStringLiteral("steps"), steps}, {QStringLiteral("record"), journal.record}};
}

std::optional<Journal> ReadJournal(const QString& target) {
    QFile file(JournalPath(target));
    if (!file.open(QIODevice::ReadOnly)) {
        if (!file.exists()) return std::nullopt;
        throw LocalFilesError(JournalError(target, file.errorString()));
    }
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (!document.isObject()) throw Error(JournalError(target, parseError.errorString()));
    Journal journal;
    journal.record = document.object().value(QStringLiteral("record")).toObject();
    for (const QJsonValue& value : document.object().value(QStringLiteral("steps")).toArray()) {
        const QJsonObject step = value.toObject();
        journal.steps.push_back(
            {step.value(QStringLiteral("from")).toString(), step.value(QStringLiteral("to")).toString(),
             step.value(QStringLiteral("keep")).toString(), ReadIdentity(step.value(QStringLiteral("swap")))});
        const bool unreadableSwap = step.contains(QStringLiteral("swap")) && !journal.steps.back().swap;
        if (unreadableSwap || !IsSoundStep(journal.steps.back()))
            throw Error(
                JournalError(target, QStringLiteral("unzulässiger Pfad \u201e%1\u201c").arg(journal.steps.back().to)));
    }
    return journal;
}

// Written beside its place and renamed there, so a journal is whole or absent; flushed, and its directory too,
// before the first step.
void WriteJournal(const QString& target, const QByteArray& bytes) {
    const QString path = JournalPath(target);
    const QByteArray fresh = Native(path + QStringLiteral(".new"));
    const int fd = ::open(fresh.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd >= 0) GiveToTargetOwner(target, QFile::decodeName(fresh));
    bool written = fd >= 0 && FileSystem::WriteAll(fd, bytes.constData(), bytes.size()) && ::fsync(fd) == 0;
    const int error = errno;
    if (fd >= 0 && ::close(fd) != 0) written = false;
    if (!written || ::rename(fresh.constData(), Native(path).constData()) != 0) {
        const int failure = written ? errno : error;
        ::unlink(fresh.constData());
        throw LocalFilesError(FileSystem::CreateFileError(path, FileSystem::ErrorText(failure)));
    }
    FlushDirectory(RecordDirectory(target));
}

// Where the file system refuses a second name (protected links, no links at all, too many), the old content is
// copied instead, bytes, mode and times, but only so much per change: a backup must not fill the disk the install
// needs.
constexpr std::int64_t kCopyBudget = std::int64_t{256} << 20;

bool LinkRefused(int error) {
    return error == EPERM || error == EXDEV || error == EMLINK || error == ENOTSUP || error == EOPNOTSUPP;
}

bool CopyKept(const QByteArray& from, const QByteArray& keep, std::int64_t& budget) {
    struct stat info {};
    if (::lstat(from.constData(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > budget) return false;
    const int in = ::open(from.constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    const int out = ::open(keep.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool copied = out >= 0;
    char buffer[64 * 1024];
    while (copied) {
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            copied = got == 0;
            break;
        }
        copied = FileSystem::WriteAll(out, buffer, got);
    }
    if (copied) {
        // The old file's owner first (only root may give it; a refusal is no failure), then its bits, which a
        // change of owner may have cleared.
        const int refused = ::fchown(out, info.st_uid, info.st_gid);
        static_cast<void>(refused);
        const timespec times[2] = {info.st_atim, info.st_mtim};
        copied = ::fchmod(out, info.st_mode & 07777) == 0 && ::futimens(out, times) == 0 && ::fsync(out) == 0;
    }
    if (out >= 0 && ::close(out) != 0) copied = false;
    ::close(in);
    if (!copied) {
        if (out >= 0) ::unlink(keep.constData());
        return false;
    }
    budget -= info.st_size;
    return true;
}

// Keeps to's content under keep: a hard link, else a copy within the budget; false when neither can be made (the
// step then keeps nothing, and its file cannot be undone).
bool Keep(const QString& target, const JournalStep& step, std::int64_t& copyBudget) {
    if (step.keep.isEmpty()) return false;
    const QByteArray to = Native(TargetPath(target, step.to));
    const QByteArray keep = Native(TargetPath(target, step.keep));
    if (Exists(keep)) return true;
    if (!Exists(to)) return false;
    if (::linkat(AT_FDCWD, to.constData(), AT_FDCWD, keep.constData(), 0) == 0) return true;
    if (errno == ENOENT) {
        CreateRecordDirectory(target, ParentOf(step.keep));
        if (::linkat(AT_FDCWD, to.constData(), AT_FDCWD, keep.constData(), 0) == 0) return true;
    }
    return LinkRefused(errno) && CopyKept(to, keep, copyBudget);
}

// A backup kept by a copy on another mount than its file (a destination directory mounted inside the installation)
// cannot be renamed back: it is copied beside its place (bytes, owner, mode, times, flushed), renamed there, and only
// then removed from the backups, so a crash in between leaves the step waiting. 0 or the error number.
int MoveAcrossMounts(const QByteArray& from, const QByteArray& to) {
    const qsizetype slash = to.lastIndexOf('/');
    QByteArray copy = to.left(slash + 1) + '.' + to.mid(slash + 1).left(200) + ".kelvane-";
    for (int i = 0; i < 6; ++i) copy += static_cast<char>('a' + QRandomGenerator::global()->bounded(26));
    std::int64_t unlimited = std::numeric_limits<std::int64_t>::max();
    errno = 0;
    if (!CopyKept(from, copy, unlimited)) return errno != 0 ? errno : EXDEV;
    if (::rename(copy.constData(), to.constData()) != 0) {
        const int error = errno;
        ::unlink(copy.constData());
        return error;
    }
    ::unlink(from.constData());
    return 0;
}

// One step; 0 or the error number. A swap that found no file to swap with sets swapKept false.
int Apply(const QString& target, const JournalStep& step, bool& swapKept) {
    const QByteArray to = Native(TargetPath(target, step.to));
    if (step.from.isEmpty()) return ::unlink(to.constData()) == 0 || errno == ENOENT ? 0 : errno;
    const QByteArray from = Native(TargetPath(target, step.from));
    if (step.swap) {
        const int error = FileSystem::ExchangeNames(from, to);
        if (error != ENOENT) return error;
        // The old file has gone since the journal was written (or its directory with it): the new one goes in by a
        // rename below, and nothing is kept.
        swapKept = false;
    }
    if (::rename(from.constData(), to.constData()) == 0) return 0;
    if (errno == EXDEV && IsBackupPath(step.from)) return MoveAcrossMounts(from, to);
    if (errno != ENOENT || !Exists(from)) return errno;
    // A directory the change removed (or the user did) comes back for the file it held.
    FileSystem::CreateDirectoryPath(TargetPath(target, ParentOf(step.to)));
    return ::rename(from.constData(), to.constData()) == 0 ? 0 : errno;
}

// Whether a step still has to be done: its file is still waiting (for a swap: the slot still holds the new file,
// not the old one it holds once swapped), or the file it removes is still there.
bool Waiting(const QString& target, const JournalStep& step) {
    const QByteArray path = Native(TargetPath(target, step.from.isEmpty() ? step.to : step.from));
    struct stat info {};
    if (::lstat(path.constData(), &info) != 0) return false;
    return !step.swap || *step.swap == FileIdentity{info.st_dev, info.st_ino};
}

void FlushDirectoriesOf(const QString& target, const std::vector<JournalStep>& steps, std::size_t count) {
    std::set<QString> directories;
    for (std::size_t i = 0; i < count; ++i) {
        directories.insert(ParentOf(steps[i].to));
        if (!steps[i].from.isEmpty()) directories.insert(ParentOf(steps[i].from));
    }
    for (const QString& directory : directories) FlushDirectory(TargetPath(target, directory));
}

void RemoveJournal(const QString& target) {
    ::unlink(Native(JournalPath(target)).constData());
}

}  // namespace

QString RecordDirectory(const QString& target) {
    return LocalPath(target, QLatin1String(kRecordDirectoryName));
}

QString TargetPath(const QString& target, const QString& relativePath) {
    return relativePath.isEmpty() ? target : LocalPath(target, relativePath);
}

void GiveToTargetOwner(const QString& target, const QString& path) {
    if (::geteuid() != 0) return;
    struct stat owner {};
    if (::stat(Native(target).constData(), &owner) != 0) return;
    const int refused = ::lchown(Native(path).constData(), owner.st_uid, owner.st_gid);
    static_cast<void>(refused);  // a file system without owners keeps what it has
}

void CreateRecordDirectory(const QString& target, const QString& relativePath) {
    QString done;
    for (const QString& part : relativePath.split(u'/')) {
        done += (done.isEmpty() ? QString() : QStringLiteral("/")) + part;
        const QByteArray path = Native(TargetPath(target, done));
        if (::mkdir(path.constData(), 0777) == 0) GiveToTargetOwner(target, TargetPath(target, done));
    }
}

void PrepareBackupDirectory(const QString& target, int number) {
    const QString directory = BackupDirectory(number);
    // A slot left here would otherwise be taken for a backup of this change, or block its name.
    RemoveBackupDirectory(TargetPath(target, directory));
    CreateRecordDirectory(target, directory);
}

bool BackupDirectorySwapsNames(const QString& target, int number) {
    const QString directory = TargetPath(target, BackupDirectory(number));
    const QByteArray first = Native(directory + QStringLiteral("/.swap-a"));
    const QByteArray second = Native(directory + QStringLiteral("/.swap-b"));
    bool swaps = false;
    if (::mkdir(first.constData(), 0700) == 0) {
        if (::mkdir(second.constData(), 0700) == 0) {
            swaps = FileSystem::ExchangeNames(first, second) == 0;
            ::rmdir(second.constData());
        }
        ::rmdir(first.constData());
    }
    return swaps;
}

TargetLock::TargetLock(const QString& target, bool create) {
    const QString directory = RecordDirectory(target);
    const QByteArray native = Native(directory);
    struct stat info {};
    if (::lstat(native.constData(), &info) != 0) {
        if (!create) return;
        struct stat targetInfo {};
        const mode_t mode = ::stat(Native(target).constData(), &targetInfo) == 0 ? targetInfo.st_mode & 0777 : 0755;
        if (::mkdir(native.constData(), mode) != 0 && errno != EEXIST)
            throw LocalFilesError(
                QStringLiteral("Das Verzeichnis %1 für das Protokoll der Installation lässt sich nicht "
                               "anlegen. %2")
                    .arg(FileSystem::FullPath(directory), FileSystem::ErrorText(errno)));
        GiveToTargetOwner(target, directory);
    } else if (!S_ISDIR(info.st_mode)) {
        // A symbolic link would send backups and journal elsewhere; a file there is not ours.
        throw LocalFilesError(
            QStringLiteral("%1 ist kein Verzeichnis; Kelvane führt dort das Protokoll der Installation. "
                           "Bitte den Eintrag entfernen oder umbenennen.")
                .arg(FileSystem::FullPath(directory)));
    }
    const QByteArray lock = native + "/lock";
    fd_ = ::open(lock.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0 && create) GiveToTargetOwner(target, QFile::decodeName(lock));
    if (fd_ < 0) fd_ = ::open(lock.constData(), O_RDONLY | O_CLOEXEC);  // another user's lock file
    if (fd_ < 0) {
        if (!create) return;
        throw LocalFilesError(QStringLiteral("Die Sperrdatei %1 lässt sich nicht öffnen. %2")
                                  .arg(FileSystem::FullPath(QFile::decodeName(lock)), FileSystem::ErrorText(errno)));
    }
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        ::close(fd_);
        fd_ = -1;
        throw LocalFilesError(QStringLiteral("Die Sperrdatei %1 lässt sich nicht sperren. %2")
                                  .arg(FileSystem::FullPath(QFile::decodeName(lock)), FileSystem::ErrorText(error)));
    }
}

TargetLock::~TargetLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

void RunJournal(const QString& target, Journal& journal, const std::function<void()>& beforeWrite) {
    QJsonArray files = journal.record.value(QStringLiteral("files")).toArray();
    const auto setKept = [&files](std::size_t i, bool kept) {
        QJsonObject file = files[static_cast<qsizetype>(i)].toObject();
        if (file.value(QStringLiteral("kept")) == QJsonValue(kept)) return;  // most are as their caller made them
        file.insert(QStringLiteral("kept"), kept);
        files[static_cast<qsizetype>(i)] = file;
    };
    // The journal's record says what is meant to be kept; a link the file system refuses is taken out below.
    for (std::size_t i = 0; i < journal.steps.size(); ++i) setKept(i, !journal.steps[i].keep.isEmpty());
    journal.record.insert(QStringLiteral("files"), files);
    const QByteArray text = QJsonDocument(JournalJson(journal)).toJson(QJsonDocument::Compact);
    if (beforeWrite) beforeWrite();
    WriteJournal(target, text);
    std::set<QString> keepDirectories;
    std::int64_t copyBudget = kCopyBudget;
    for (std::size_t i = 0; i < journal.steps.size(); ++i) {
        const JournalStep& step = journal.steps[i];
        if (step.keep.isEmpty() || step.swap) continue;
        if (!Keep(target, step, copyBudget)) setKept(i, false);
        keepDirectories.insert(ParentOf(step.keep));
    }
    journal.record.insert(QStringLiteral("files"), files);
    for (const QString& directory : keepDirectories) FlushDirectory(TargetPath(target, directory));

    for (std::size_t i = 0; i < journal.steps.size(); ++i) {
        Observe(i);
        bool swapKept = true;
        const int error = Apply(target, journal.steps[i], swapKept);
        if (!swapKept) setKept(i, false);
        if (error == 0) continue;
        const QString message =
            FileSystem::CreateFileError(TargetPath(target, journal.steps[i].to), FileSystem::ErrorText(error));
        FlushDirectoriesOf(target, journal.steps, i);
        QJsonArray done;
        for (std::size_t d = 0; d < i; ++d) done.append(files[static_cast<qsizetype>(d)]);
        journal.record.insert(QStringLiteral("files"), done);
        journal.record.insert(QStringLiteral("end"), QStringLiteral("stopped"));
        journal.record.insert(QStringLiteral("stoppedAt"), static_cast<qint64>(i));
        journal.record.insert(QStringLiteral("message"), message);
        AppendHistory(target, journal.record);
        RemoveJournal(target);
        throw RowFailure(LocalFilesError(message), i);
    }
    Observe(journal.steps.size());
    journal.record.insert(QStringLiteral("files"), files);
    FlushDirectoriesOf(target, journal.steps, journal.steps.size());
    AppendHistory(target, journal.record);
    RemoveJournal(target);
}

int RecoverInterruptedInstallLocked(const QString& target) {
    ::unlink(Native(JournalPath(target) + QStringLiteral(".new")).constData());  // never begun
    std::optional<Journal> journal = ReadJournal(target);
    if (!journal) return 0;
    int done = 0;
    std::int64_t copyBudget = kCopyBudget;
    QJsonArray files = journal->record.value(QStringLiteral("files")).toArray();
    const auto setUnkept = [&files](std::size_t i) {
        if (static_cast<qsizetype>(i) >= files.size()) return;
        QJsonObject file = files[static_cast<qsizetype>(i)].toObject();
        file.insert(QStringLiteral("kept"), false);
        files[static_cast<qsizetype>(i)] = file;
    };
    for (std::size_t i = 0; i < journal->steps.size(); ++i) {
        const JournalStep& step = journal->steps[i];
        if (!Waiting(target, step)) continue;
        if (!step.keep.isEmpty() && !step.swap && !Keep(target, step, copyBudget)) setUnkept(i);
        bool swapKept = true;
        const int error = Apply(target, step, swapKept);
        if (!swapKept) setUnkept(i);
        if (error != 0)
            throw LocalFilesError(
                QStringLiteral("Die unterbrochene Installation in %1 lässt sich nicht abschließen: %2")
                    .arg(FileSystem::FullPath(target),
                         FileSystem::CreateFileError(TargetPath(target, step.to), FileSystem::ErrorText(error))));
        ++done;
    }
    journal->record.insert(QStringLiteral("files"), files);
    FlushDirectoriesOf(target, journal->steps, journal->steps.size());
    const int number = journal->record.value(QStringLiteral("number")).toInt();
    if (number >= NextRecordNumber(target)) {
        journal->record.insert(QStringLiteral("recovered"), done);
        AppendHistory(target, journal->record);
    }
    RemoveJournal(target);
    return done;
}

int RecoverInterruptedInstall(const QString& target) {
    if (target.isEmpty() || !Exists(Native(JournalPath(target)))) return 0;
    const TargetLock lock(target, false);
    if (!lock.Held()) return 0;
    return RecoverInterruptedInstallLocked(target);
}

QString RecoveredInstallMessage(const QString& target, int files) {
    return QStringLiteral("Eine unterbrochene Installation in %1 wurde abgeschlossen: %2 %3 umbenannt.")
        .arg(FileSystem::FullPath(target))
        .arg(files)
        .arg(files == 1 ? QStringLiteral("Datei") : QStringLiteral("Dateien"));
}

std::optional<std::size_t> WaitingJournalSteps(const QString& target) {
    const std::optional<Journal> journal = ReadJournal(target);
    if (!journal) return std::nullopt;
    std::size_t waiting = 0;
    for (const JournalStep& step : journal->steps)
        if (Waiting(target, step)) ++waiting;
    return waiting;
}

void SetJournalStepObserver(JournalStepObserver observer) {
    const std::lock_guard lock(observerMutex);
    Observer() = std::move(observer);
}

}  // namespace kelvane
