#include "core/records/InstallJournal.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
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
#include <cstring>
#include <limits>
#include <mutex>
#include <set>

#include "base/Error.h"
#include "core/records/InstallHistory.h"
#include "core/source/TargetPaths.h"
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
    return FileSystem::EncodeName(path);
}

constexpr char kJournalName[] = "journal";
constexpr char kJournalDraftName[] = "journal.new";

QString JournalPath(const QString& target) {
    return RecordDirectory(target) + QStringLiteral("/journal");
}

QString ParentOf(const QString& relativePath) {
    const qsizetype slash = relativePath.lastIndexOf(u'/');
    return slash < 0 ? QString() : relativePath.left(slash);
}

// Flushes a directory's entries (the renames and links made in it); fd is the directory, path names it.
void FlushDirectory(int fd, const QString& path) {
    if (::fsync(fd) != 0)
        throw LocalFilesError(QStringLiteral("Das Verzeichnis %1 lässt sich nicht auf die Platte schreiben. %2")
                                  .arg(FileSystem::FullPath(path), FileSystem::ErrorText(errno)));
}

QString JournalError(const QString& target, const QString& reason) {
    return QStringLiteral(
               "Das Protokoll der unterbrochenen Installation %1 ist nicht lesbar (%2); bitte prüfen und "
               "die Datei löschen, wenn die Installation anders in Ordnung gebracht wurde.")
        .arg(FileSystem::FullPath(JournalPath(target)), reason);
}

QString RecordPrefix() {
    return QLatin1String(kRecordDirectoryName) + u'/';
}

}  // namespace

void CheckWayBelowTarget(const QString& target, const QStringList& relativeDirectories) {
    int error = 0;
    const FileSystem::Descriptor root = FileSystem::OpenDirectory(Native(target), &error);
    if (!root.IsOpen()) return;  // made later, by the install itself
    for (const QString& directory : relativeDirectories) {
        FileSystem::WalkFailure failure;
        if (directory.isEmpty() ||
            FileSystem::OpenDirectoryBeneath(root.Get(), Native(directory), FileSystem::LinkRule::OwnOrRootLinks,
                                             &failure))
            continue;
        if (failure.error == ELOOP)
            throw LocalFilesError(RefusedPathMessage(target, FileSystem::DecodeName(failure.failedAt), ELOOP));
    }
}

namespace {

// A journal lies inside the installation, where anyone who may write the installation may write it too: each of
// its paths must stay there, a step may only move a pending file beside its destination or a backup of ours, and
// keep only into the backups.
bool IsPendingNameFor(const QString& from, const QString& to) {
    static const QRegularExpression kPendingName(
        QStringLiteral("^\\..+\\.kelvane-([0-9]{1,10}-[0-9]{1,20}-)?[A-Za-z0-9]{6}$"));
    return ParentOf(from) == ParentOf(to) && kPendingName.match(from.section(u'/', -1)).hasMatch();
}

bool IsBackupPath(const QString& path) {
    const QString prefix = RecordPrefix() + QStringLiteral("backups/");
    return path.startsWith(prefix) && IsSafeRelativePath(path.mid(prefix.size()));
}

bool IsSoundStep(const JournalStep& step) {
    if (!IsSafeRelativePath(step.to)) return false;
    if (step.directory) return step.from.isEmpty() && step.keep.isEmpty();
    // A swap moves to's old file into the backups in exchange for the new one: only from a backup slot of ours.
    if (step.swap) return IsBackupPath(step.from) && step.keep == step.from;
    if (!step.from.isEmpty() && !IsBackupPath(step.from) &&
        !(IsSafeRelativePath(step.from) && IsPendingNameFor(step.from, step.to)))
        return false;
    return step.keep.isEmpty() || IsBackupPath(step.keep);
}

}  // namespace

QString RefusedPathMessage(const QString& target, const QString& place, int error) {
    const QString path = FileSystem::FullPath(TargetPath(target, place));
    if (error == ELOOP)
        return IsRecordPath(place)
                   ? QStringLiteral("%1 ist eine symbolische Verknüpfung; im Protokoll der Installation folgt "
                                    "Kelvane keiner Verknüpfung. Es wurde nichts geändert; bitte den Eintrag "
                                    "entfernen.")
                         .arg(path)
                   : QStringLiteral("%1 ist eine symbolische Verknüpfung eines anderen Benutzers; Kelvane folgt "
                                    "nur Verknüpfungen, die dem ausführenden Benutzer oder root gehören. Es wurde "
                                    "nichts geändert.")
                         .arg(path);
    if (error == ENOTDIR)
        return QStringLiteral("%1 ist kein Verzeichnis. Es wurde nichts geändert.").arg(path);
    return FileSystem::CreateFileError(path, FileSystem::ErrorText(error));
}

namespace {

// The places a journal's steps name, each directory walked once below the target's descriptor: the installation
// through its own directories and the links its user or root made, the records through no link at all.
class StepPlaces {
public:
    explicit StepPlaces(const TargetLock& lock)
        : lock_(lock),
          installation_(lock.Records().TargetDescriptor(), FileSystem::LinkRule::OwnOrRootLinks),
          records_(lock.Records().Descriptor(), FileSystem::LinkRule::Refuse) {}

    // The place of a step's path; nothing when a directory on its way is missing (and not to be made). A link
    // that may not be followed, or a file where a directory belongs, fails with a German message.
    std::optional<FileSystem::Place> Find(const QString& path, bool create = false) {
        const bool record = IsRecordPath(path);
        const QByteArray native = Native(record ? path.mid(RecordPrefix().size()) : path);
        if (record && create) {
            // Made as the records' own directories are made: checked, and given to the target's owner.
            const qsizetype slash = native.lastIndexOf('/');
            if (slash > 0) lock_.Records().OpenDirectory(native.left(slash), true);
            create = false;
        }
        FileSystem::WalkFailure failure;
        std::optional<FileSystem::Place> place =
            (record ? records_ : installation_).Resolve(native, &failure, create);
        if (place) return place;
        if (failure.error == ENOENT && !create) return std::nullopt;
        const QString at = FileSystem::DecodeName(failure.failedAt);
        throw LocalFilesError(RefusedPathMessage(lock_.Target(), record ? RecordPrefix() + at : at, failure.error));
    }

    // The status of what stands at the place (never following a link there); nothing when nothing does.
    static std::optional<struct stat> StatusAt(const FileSystem::Place& place) {
        struct stat info {};
        if (::fstatat(place.directory, place.name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
        return info;
    }

    // Refuses a backup that a step would bring back and that is not a plain file: a link or anything else put in a
    // backup's place is never moved into the installation.
    void RequirePlainBackup(const QString& path) {
        if (!IsRecordPath(path)) return;
        const std::optional<FileSystem::Place> place = Find(path);
        if (!place) return;
        const std::optional<struct stat> info = StatusAt(*place);
        if (info && !S_ISREG(info->st_mode))
            throw LocalFilesError(
                QStringLiteral("Die Sicherung %1 ist keine gewöhnliche Datei (%2); Kelvane bringt sie nicht zurück. "
                               "Es wurde nichts geändert.")
                    .arg(FileSystem::FullPath(TargetPath(lock_.Target(), path)),
                         S_ISLNK(info->st_mode) ? QStringLiteral("eine symbolische Verknüpfung")
                                                : QStringLiteral("kein Inhalt einer Datei")));
    }

    // Walks every path of a step before anything is done, so that a refused one stops the whole journal untouched.
    void Check(const JournalStep& step) {
        Find(step.to);
        if (!step.from.isEmpty()) {
            Find(step.from);
            if (!step.swap) RequirePlainBackup(step.from);
        }
        if (!step.keep.isEmpty() && step.keep != step.from) Find(step.keep);
    }

    // The open directory relativePath (the target itself when empty), found as the directory of a name in it;
    // nothing when it is gone.
    std::optional<int> Directory(const QString& relativePath) {
        const QString aName = relativePath.isEmpty() ? QStringLiteral("x") : relativePath + QStringLiteral("/x");
        const std::optional<FileSystem::Place> place = Find(aName);
        if (!place) return std::nullopt;
        return place->directory;
    }

private:
    const TargetLock& lock_;
    FileSystem::PlaceResolver installation_;
    FileSystem::PlaceResolver records_;
};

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
        if (step.directory) json.insert(QStringLiteral("directory"), true);
        steps.append(json);
    }
    return {{QStringLiteral("steps"), steps}, {QStringLiteral("record"), journal.record}};
}

// Reads what an open record file holds, up to its end.
bool ReadWhole(int fd, QByteArray& bytes) {
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        bytes.append(buffer, got);
    }
}

std::optional<Journal> ReadJournal(const TargetRecords& records) {
    const QString& target = records.Target();
    if (!records.Exists()) return std::nullopt;
    const int fd = records.OpenFile(kJournalName, O_RDONLY);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw LocalFilesError(JournalError(target, FileSystem::ErrorText(errno)));
    }
    QByteArray bytes;
    const bool read = ReadWhole(fd, bytes);
    const int error = errno;
    ::close(fd);
    if (!read) throw LocalFilesError(JournalError(target, FileSystem::ErrorText(error)));
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (!document.isObject()) throw Error(JournalError(target, parseError.errorString()));
    Journal journal;
    journal.record = document.object().value(QStringLiteral("record")).toObject();
    for (const QJsonValue& value : document.object().value(QStringLiteral("steps")).toArray()) {
        const QJsonObject step = value.toObject();
        journal.steps.push_back(
            {step.value(QStringLiteral("from")).toString(), step.value(QStringLiteral("to")).toString(),
             step.value(QStringLiteral("keep")).toString(), ReadIdentity(step.value(QStringLiteral("swap"))),
             step.value(QStringLiteral("directory")).toBool()});
        const bool unreadableSwap = step.contains(QStringLiteral("swap")) && !journal.steps.back().swap;
        if (unreadableSwap || !IsSoundStep(journal.steps.back()))
            throw Error(
                JournalError(target, QStringLiteral("unzulässiger Pfad \u201e%1\u201c").arg(journal.steps.back().to)));
    }
    return journal;
}

// Written beside its place and renamed there, so a journal is whole or absent; flushed, and its directory too,
// before the first step. The draft is made exclusively: with the lock held, one found there is a dead process's,
// and whatever stands there after it is removed is not ours to write through.
void WriteJournal(const TargetLock& lock, const QByteArray& bytes) {
    const TargetRecords& records = lock.Records();
    const QString path = JournalPath(lock.Target());
    ::unlinkat(records.Descriptor(), kJournalDraftName, 0);
    const int fd = records.OpenFile(kJournalDraftName, O_WRONLY | O_CREAT | O_EXCL);
    if (fd >= 0) records.GiveToTargetOwner(fd);
    bool written = fd >= 0 && FileSystem::WriteAll(fd, bytes.constData(), bytes.size()) && ::fsync(fd) == 0;
    const int error = errno;
    if (fd >= 0 && ::close(fd) != 0) written = false;
    if (!written ||
        ::renameat(records.Descriptor(), kJournalDraftName, records.Descriptor(), kJournalName) != 0) {
        const int failure = written ? errno : error;
        if (fd >= 0) ::unlinkat(records.Descriptor(), kJournalDraftName, 0);
        throw LocalFilesError(FileSystem::CreateFileError(path, FileSystem::ErrorText(failure)));
    }
    FlushDirectory(records.Descriptor(), RecordDirectory(lock.Target()));
}

// Where the file system refuses a second name (protected links, no links at all, too many), the old content is
// copied instead, bytes, mode and times, but only so much per change: a backup must not fill the disk the install
// needs.
constexpr std::int64_t kCopyBudget = std::int64_t{256} << 20;

bool LinkRefused(int error) {
    return error == EPERM || error == EXDEV || error == EMLINK || error == ENOTSUP || error == EOPNOTSUPP;
}

bool CopyKept(const FileSystem::Place& from, const FileSystem::Place& keep, std::int64_t& budget) {
    const int in = ::openat(from.directory, from.name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) return false;
    struct stat info {};
    if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > budget) {
        ::close(in);
        return false;
    }
    const int out =
        ::openat(keep.directory, keep.name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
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
        if (out >= 0) ::unlinkat(keep.directory, keep.name.constData(), 0);
        return false;
    }
    budget -= info.st_size;
    return true;
}

// Keeps to's content under keep: a hard link, else a copy within the budget; false when neither can be made (the
// step then keeps nothing, and its file cannot be undone). Only a plain file is kept: a link or anything else at
// to is not the installation's content and would come back as a link.
bool Keep(StepPlaces& places, const JournalStep& step, std::int64_t& copyBudget) {
    if (step.keep.isEmpty()) return false;
    const std::optional<FileSystem::Place> to = places.Find(step.to);
    if (!to) return false;
    std::optional<FileSystem::Place> keep = places.Find(step.keep, true);
    if (StepPlaces::StatusAt(*keep)) return true;
    const std::optional<struct stat> old = StepPlaces::StatusAt(*to);
    if (!old || !S_ISREG(old->st_mode)) return false;
    if (::linkat(to->directory, to->name.constData(), keep->directory, keep->name.constData(), 0) == 0) return true;
    return LinkRefused(errno) && CopyKept(*to, *keep, copyBudget);
}

// A backup kept by a copy on another mount than its file (a destination directory mounted inside the installation)
// cannot be renamed back: it is copied beside its place (bytes, owner, mode, times, flushed), renamed there, and only
// then removed from the backups, so a crash in between leaves the step waiting. 0 or the error number.
int MoveAcrossMounts(const FileSystem::Place& from, const FileSystem::Place& to) {
    QByteArray copyName = '.' + to.name.left(200) + ".kelvane-";
    for (int i = 0; i < 6; ++i) copyName += static_cast<char>('a' + QRandomGenerator::global()->bounded(26));
    const FileSystem::Place copy{to.directory, copyName};
    std::int64_t unlimited = std::numeric_limits<std::int64_t>::max();
    errno = 0;
    if (!CopyKept(from, copy, unlimited)) return errno != 0 ? errno : EXDEV;
    if (::renameat(copy.directory, copy.name.constData(), to.directory, to.name.constData()) != 0) {
        const int error = errno;
        ::unlinkat(copy.directory, copy.name.constData(), 0);
        return error;
    }
    ::unlinkat(from.directory, from.name.constData(), 0);
    return 0;
}

// One step; 0 or the error number. A swap that found no file to swap with sets swapKept false.
int Apply(StepPlaces& places, const JournalStep& step, bool& swapKept) {
    std::optional<FileSystem::Place> to = places.Find(step.to);
    if (step.directory) {
        if (!to || ::unlinkat(to->directory, to->name.constData(), AT_REMOVEDIR) == 0) return 0;
        // Something else has come into it, or something else stands there: it stays.
        return errno == ENOENT || errno == ENOTEMPTY || errno == EEXIST || errno == ENOTDIR ? 0 : errno;
    }
    if (step.from.isEmpty()) {
        if (!to) return 0;
        return ::unlinkat(to->directory, to->name.constData(), 0) == 0 || errno == ENOENT ? 0 : errno;
    }
    const std::optional<FileSystem::Place> from = places.Find(step.from);
    if (!from) return ENOENT;
    if (!to) {
        // A directory the change removed (or the user did) comes back for the file it held.
        to = places.Find(step.to, true);
        swapKept = !step.swap;
    }
    if (step.swap && swapKept) {
        const int error = FileSystem::ExchangeNamesAt(from->directory, from->name, to->directory, to->name);
        if (error != ENOENT) return error;
        // The old file has gone since the journal was written: the new one goes in by a rename below, and nothing
        // is kept.
        swapKept = false;
    }
    if (::renameat(from->directory, from->name.constData(), to->directory, to->name.constData()) == 0) return 0;
    if (errno == EXDEV && IsBackupPath(step.from)) return MoveAcrossMounts(*from, *to);
    return errno;
}

// Whether a step still has to be done: its file is still waiting (for a swap: the slot still holds the new file,
// not the old one it holds once swapped), or the file it removes is still there.
bool Waiting(StepPlaces& places, const JournalStep& step) {
    const std::optional<FileSystem::Place> place = places.Find(step.from.isEmpty() ? step.to : step.from);
    if (!place) return false;
    const std::optional<struct stat> info = StepPlaces::StatusAt(*place);
    if (!info) return false;
    if (step.directory) return S_ISDIR(info->st_mode);
    return !step.swap || *step.swap == FileIdentity{info->st_dev, info->st_ino};
}

void FlushDirectoriesOf(StepPlaces& places, const QString& target, const std::vector<JournalStep>& steps,
                        std::size_t count) {
    std::set<QString> directories;
    for (std::size_t i = 0; i < count; ++i) {
        directories.insert(ParentOf(steps[i].to));
        if (!steps[i].from.isEmpty()) directories.insert(ParentOf(steps[i].from));
    }
    for (const QString& directory : directories) {
        // One that is gone needs nothing.
        if (const std::optional<int> fd = places.Directory(directory)) FlushDirectory(*fd, TargetPath(target, directory));
    }
}

void RemoveJournal(const TargetLock& lock) {
    ::unlinkat(lock.Records().Descriptor(), kJournalName, 0);
}

// The target's owner and permission bits, from its open directory.
struct stat StatusOf(int fd) {
    struct stat info {};
    ::fstat(fd, &info);
    return info;
}

// Whether a group is one user's own (the user's primary group with no other members): a file that group may write
// is written by nobody else.
bool IsPrivateGroupOf(gid_t group, uid_t user) {
    struct passwd* account = ::getpwuid(user);
    if (!account || account->pw_gid != group) return false;
    struct group* entry = ::getgrgid(group);
    if (!entry) return false;
    for (char** member = entry->gr_mem; *member; ++member)
        if (std::strcmp(*member, account->pw_name) != 0) return false;
    return true;
}

}  // namespace

QString RecordDirectory(const QString& target) {
    return LocalPath(target, QLatin1String(kRecordDirectoryName));
}

QString TargetPath(const QString& target, const QString& relativePath) {
    return relativePath.isEmpty() ? target : LocalPath(target, relativePath);
}

TargetRecords::TargetRecords(const QString& target, bool create) : target_(target) {
    if (target.isEmpty()) return;
    int error = 0;
    target_fd_ = FileSystem::OpenDirectory(Native(target), &error);
    const QString directory = RecordDirectory(target);
    if (!target_fd_.IsOpen()) {
        if (!create) return;
        throw LocalFilesError(QStringLiteral("Das Verzeichnis %1 für das Protokoll der Installation lässt sich nicht "
                                             "anlegen. %2")
                                  .arg(FileSystem::FullPath(directory), FileSystem::ErrorText(error)));
    }
    const struct stat targetInfo = StatusOf(target_fd_.Get());
    targetOwner_ = targetInfo.st_uid;
    targetGroup_ = targetInfo.st_gid;
    targetMode_ = targetInfo.st_mode;
    const auto open = [this] {
        return ::openat(target_fd_.Get(), kRecordDirectoryName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    };
    int fd = open();
    if (fd < 0 && errno == ENOENT) {
        if (!create) return;
        if (::mkdirat(target_fd_.Get(), kRecordDirectoryName, targetMode_ & 0777) != 0 && errno != EEXIST)
            throw LocalFilesError(
                QStringLiteral("Das Verzeichnis %1 für das Protokoll der Installation lässt sich nicht "
                               "anlegen. %2")
                    .arg(FileSystem::FullPath(directory), FileSystem::ErrorText(errno)));
        fd = open();
        if (fd >= 0) GiveToTargetOwner(fd);
    }
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR)
            // A symbolic link would send backups and journal elsewhere; a file there is not ours.
            throw LocalFilesError(
                QStringLiteral("%1 ist kein Verzeichnis; Kelvane führt dort das Protokoll der Installation. "
                               "Bitte den Eintrag entfernen oder umbenennen.")
                    .arg(FileSystem::FullPath(directory)));
        throw LocalFilesError(QStringLiteral("Das Verzeichnis %1 für das Protokoll der Installation lässt sich nicht "
                                             "öffnen. %2")
                                  .arg(FileSystem::FullPath(directory), FileSystem::ErrorText(errno)));
    }
    records_ = FileSystem::Descriptor(fd);
    CheckTrusted(StatusOf(fd), directory);
}

void TargetRecords::CheckTrusted(const struct stat& info, const QString& path) const {
    const uid_t owner = info.st_uid;
    if (owner != targetOwner_ && owner != ::geteuid() && owner != 0) {
        const struct passwd* account = ::getpwuid(owner);
        throw LocalFilesError(
            QStringLiteral("%1 gehört dem Benutzer %2, weder dem Eigentümer der Installation noch dem ausführenden "
                           "Benutzer noch root; Kelvane vertraut diesem Protokoll nicht. Es wurde nichts geändert; "
                           "bitte prüfen und den Eintrag entfernen.")
                .arg(FileSystem::FullPath(path),
                     account ? QString::fromLocal8Bit(account->pw_name) : QString::number(owner)));
    }
    // Whoever may write the installation may write its records too; anyone else must not.
    mode_t othersMayWrite = info.st_mode & (S_IWGRP | S_IWOTH) & ~(targetMode_ & (S_IWGRP | S_IWOTH));
    if ((othersMayWrite & S_IWGRP) && IsPrivateGroupOf(info.st_gid, owner)) othersMayWrite &= ~S_IWGRP;
    if (othersMayWrite != 0)
        throw LocalFilesError(
            QStringLiteral("%1 dürfen auch andere Benutzer ändern (Rechte %2), die Installation selbst aber nicht; "
                           "Kelvane vertraut diesem Protokoll nicht. Es wurde nichts geändert; bitte die Rechte "
                           "prüfen (chmod go-w).")
                .arg(FileSystem::FullPath(path), QString::number(info.st_mode & 07777, 8)));
}

int TargetRecords::OpenFile(const char* name, int flags, mode_t mode) const {
    if (!Exists()) {
        errno = ENOENT;
        return -1;
    }
    const int fd = ::openat(records_.Get(), name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) {
        if (errno != ELOOP) return -1;
        throw LocalFilesError(RefusedPathMessage(target_, RecordPrefix() + QString::fromUtf8(name), ELOOP));
    }
    FileSystem::Descriptor opened(fd);
    const QString path = RecordDirectory(target_) + u'/' + QString::fromUtf8(name);
    const struct stat info = StatusOf(fd);
    if (!S_ISREG(info.st_mode))
        throw LocalFilesError(QStringLiteral("%1 ist keine gewöhnliche Datei; Kelvane führt dort das Protokoll der "
                                             "Installation. Es wurde nichts geändert; bitte den Eintrag entfernen.")
                                  .arg(FileSystem::FullPath(path)));
    CheckTrusted(info, path);
    // Opened without blocking so that a FIFO planted here cannot hang us; a file is read and written as usual.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return opened.Release();
}

std::optional<FileSystem::Descriptor> TargetRecords::OpenDirectory(const QByteArray& relativePath, bool create) const {
    if (!Exists()) return std::nullopt;
    FileSystem::WalkFailure failure;
    const auto giveAway = [](int fd, void* records) { static_cast<const TargetRecords*>(records)->GiveToTargetOwner(fd); };
    std::optional<FileSystem::Descriptor> directory = FileSystem::OpenDirectoryBeneath(
        records_.Get(), relativePath, FileSystem::LinkRule::Refuse, &failure, create, targetMode_ & 0777, giveAway,
        const_cast<TargetRecords*>(this));
    if (!directory) {
        if (failure.error == ENOENT && !create) return std::nullopt;
        throw LocalFilesError(
            RefusedPathMessage(target_, RecordPrefix() + FileSystem::DecodeName(failure.failedAt), failure.error));
    }
    CheckTrusted(StatusOf(directory->Get()),
                 RecordDirectory(target_) + u'/' + FileSystem::DecodeName(relativePath));
    return directory;
}

bool TargetRecords::OwnedAsTrusted(const struct stat& info) const {
    return info.st_uid == targetOwner_ || info.st_uid == ::geteuid() || info.st_uid == 0;
}

void TargetRecords::GiveToTargetOwner(int fd) const {
    if (::geteuid() != 0 || fd < 0) return;
    const int refused = ::fchown(fd, targetOwner_, targetGroup_);
    static_cast<void>(refused);  // a file system without owners keeps what it has
}

void PrepareBackupDirectory(const TargetLock& lock, int number) {
    const QByteArray directory = QByteArray("backups/") + QByteArray::number(number);
    // A slot left here would otherwise be taken for a backup of this change, or block its name.
    if (std::optional<FileSystem::Descriptor> backups = lock.Records().OpenDirectory("backups", true))
        RemoveBackupDirectoryAt(backups->Get(), QByteArray::number(number));
    lock.Records().OpenDirectory(directory, true);
}

bool BackupDirectorySwapsNames(const TargetLock& lock, int number) {
    const std::optional<FileSystem::Descriptor> directory =
        lock.Records().OpenDirectory(QByteArray("backups/") + QByteArray::number(number), false);
    if (!directory) return false;
    const int fd = directory->Get();
    bool swaps = false;
    if (::mkdirat(fd, ".swap-a", 0700) == 0) {
        if (::mkdirat(fd, ".swap-b", 0700) == 0) {
            swaps = FileSystem::ExchangeNamesAt(fd, ".swap-a", fd, ".swap-b") == 0;
            ::unlinkat(fd, ".swap-b", AT_REMOVEDIR);
        }
        ::unlinkat(fd, ".swap-a", AT_REMOVEDIR);
    }
    return swaps;
}

TargetLock::TargetLock(const QString& target, bool create) : records_(target, create) {
    if (!records_.Exists()) return;
    const QString lock = RecordDirectory(target) + QStringLiteral("/lock");
    fd_ = records_.OpenFile("lock", O_RDWR | O_CREAT, 0666);
    if (fd_ >= 0 && create) records_.GiveToTargetOwner(fd_);
    if (fd_ < 0 && errno == EACCES) fd_ = records_.OpenFile("lock", O_RDONLY);  // another user's lock file
    if (fd_ < 0) {
        if (!create) return;
        throw LocalFilesError(QStringLiteral("Die Sperrdatei %1 lässt sich nicht öffnen. %2")
                                  .arg(FileSystem::FullPath(lock), FileSystem::ErrorText(errno)));
    }
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        ::close(fd_);
        fd_ = -1;
        throw LocalFilesError(QStringLiteral("Die Sperrdatei %1 lässt sich nicht sperren. %2")
                                  .arg(FileSystem::FullPath(lock), FileSystem::ErrorText(error)));
    }
}

TargetLock::~TargetLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

namespace {

QString NanosecondsText(const struct timespec& time) {
    return QString::number(static_cast<qint64>(time.tv_sec) * 1'000'000'000 + time.tv_nsec);
}

// Notes in each file's entry the status of what the change left there and the identity of the file it kept, so
// that a later check looks at each instead of reading it (see the history's "left" and "backup"). A file whose
// mtime is not older than its ctime gets no "left": a write in the same tick would not move its times.
void NoteWhatWasLeft(StepPlaces& places, const std::vector<JournalStep>& steps, QJsonArray& files) {
    for (std::size_t i = 0; i < steps.size() && static_cast<qsizetype>(i) < files.size(); ++i) {
        const JournalStep& step = steps[i];
        if (step.directory) continue;
        QJsonObject file = files[static_cast<qsizetype>(i)].toObject();
        file.remove(QStringLiteral("left"));
        file.remove(QStringLiteral("backup"));
        if (file.value(QStringLiteral("exists")).toBool()) {
            const std::optional<FileSystem::Place> place = places.Find(step.to);
            const std::optional<struct stat> info = place ? StepPlaces::StatusAt(*place) : std::nullopt;
            const auto older = [](const struct timespec& a, const struct timespec& b) {
                return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
            };
            if (info && S_ISREG(info->st_mode) && older(info->st_mtim, info->st_ctim))
                file.insert(QStringLiteral("left"),
                            QJsonObject{{QStringLiteral("device"), QString::number(info->st_dev)},
                                        {QStringLiteral("inode"), QString::number(info->st_ino)},
                                        {QStringLiteral("mtime"), NanosecondsText(info->st_mtim)},
                                        {QStringLiteral("ctime"), NanosecondsText(info->st_ctim)}});
        }
        if (file.value(QStringLiteral("kept")).toBool() && !step.keep.isEmpty()) {
            const std::optional<FileSystem::Place> place = places.Find(step.keep);
            const std::optional<struct stat> info = place ? StepPlaces::StatusAt(*place) : std::nullopt;
            if (info && S_ISREG(info->st_mode))
                file.insert(QStringLiteral("backup"),
                            IdentityJson({static_cast<quint64>(info->st_dev), static_cast<quint64>(info->st_ino)}));
        }
        files[static_cast<qsizetype>(i)] = file;
    }
}

}  // namespace

void RunJournal(const TargetLock& lock, Journal& journal, const std::function<void()>& beforeWrite) {
    const QString& target = lock.Target();
    StepPlaces places(lock);
    QJsonArray files = journal.record.value(QStringLiteral("files")).toArray();
    const auto setKept = [&files](std::size_t i, bool kept) {
        if (static_cast<qsizetype>(i) >= files.size()) return;  // a step that removes a directory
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
    for (const JournalStep& step : journal.steps) places.Check(step);
    WriteJournal(lock, text);
    std::set<QString> keepDirectories;
    std::int64_t copyBudget = kCopyBudget;
    for (std::size_t i = 0; i < journal.steps.size(); ++i) {
        const JournalStep& step = journal.steps[i];
        if (step.keep.isEmpty() || step.swap) continue;
        if (!Keep(places, step, copyBudget)) setKept(i, false);
        keepDirectories.insert(ParentOf(step.keep));
    }
    journal.record.insert(QStringLiteral("files"), files);
    for (const QString& directory : keepDirectories)
        if (const std::optional<int> fd = places.Directory(directory)) FlushDirectory(*fd, TargetPath(target, directory));

    for (std::size_t i = 0; i < journal.steps.size(); ++i) {
        Observe(i);
        bool swapKept = true;
        int error = 0;
        QString message;
        try {
            error = Apply(places, journal.steps[i], swapKept);
        } catch (const Error& refused) {
            message = refused.message();  // a link planted since the check: this step and the rest are not done
        }
        if (!swapKept) setKept(i, false);
        if (error == 0 && message.isEmpty()) continue;
        if (message.isEmpty())
            message = FileSystem::CreateFileError(TargetPath(target, journal.steps[i].to), FileSystem::ErrorText(error));
        FlushDirectoriesOf(places, target, journal.steps, i);
        QJsonArray done;
        for (std::size_t d = 0; d < std::min<std::size_t>(i, files.size()); ++d)
            done.append(files[static_cast<qsizetype>(d)]);
        journal.record.insert(QStringLiteral("files"), done);
        journal.record.insert(QStringLiteral("end"), QStringLiteral("stopped"));
        journal.record.insert(QStringLiteral("stoppedAt"), static_cast<qint64>(i));
        journal.record.insert(QStringLiteral("message"), message);
        AppendHistory(lock, journal.record);
        RemoveJournal(lock);
        throw RowFailure(LocalFilesError(message), i);
    }
    Observe(journal.steps.size());
    NoteWhatWasLeft(places, journal.steps, files);
    journal.record.insert(QStringLiteral("files"), files);
    FlushDirectoriesOf(places, target, journal.steps, journal.steps.size());
    AppendHistory(lock, journal.record);
    RemoveJournal(lock);
}

int RecoverInterruptedInstallLocked(const TargetLock& lock) {
    const QString& target = lock.Target();
    if (!lock.Records().Exists()) return 0;
    ::unlinkat(lock.Records().Descriptor(), kJournalDraftName, 0);  // never begun
    std::optional<Journal> journal = ReadJournal(lock.Records());
    if (!journal) return 0;
    StepPlaces places(lock);
    // Every step still waiting is walked before the first is done: a journal that leads through a link nobody
    // trusted is refused untouched.
    std::vector<bool> waiting;
    for (const JournalStep& step : journal->steps) {
        waiting.push_back(Waiting(places, step));
        if (waiting.back()) places.Check(step);
    }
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
        if (!waiting[i] || !Waiting(places, step)) continue;
        if (!step.keep.isEmpty() && !step.swap && !Keep(places, step, copyBudget)) setUnkept(i);
        bool swapKept = true;
        const int error = Apply(places, step, swapKept);
        if (!swapKept) setUnkept(i);
        if (error != 0)
            throw LocalFilesError(
                QStringLiteral("Die unterbrochene Installation in %1 lässt sich nicht abschließen: %2")
                    .arg(FileSystem::FullPath(target),
                         FileSystem::CreateFileError(TargetPath(target, step.to), FileSystem::ErrorText(error))));
        if (!step.directory) ++done;  // what the user is told of is files
    }
    journal->record.insert(QStringLiteral("files"), files);
    FlushDirectoriesOf(places, target, journal->steps, journal->steps.size());
    const int number = journal->record.value(QStringLiteral("number")).toInt();
    if (number >= NextRecordNumber(lock)) {
        journal->record.insert(QStringLiteral("recovered"), done);
        AppendHistory(lock, journal->record);
    }
    RemoveJournal(lock);
    return done;
}

int RecoverInterruptedInstall(const QString& target) {
    if (target.isEmpty()) return 0;
    {
        // Most runs find neither a journal nor a dead process's draft of one, and take no lock.
        const TargetRecords records(target, false);
        if (!records.Exists()) return 0;
        struct stat info {};
        if (::fstatat(records.Descriptor(), kJournalName, &info, AT_SYMLINK_NOFOLLOW) != 0 &&
            ::fstatat(records.Descriptor(), kJournalDraftName, &info, AT_SYMLINK_NOFOLLOW) != 0)
            return 0;
    }
    const TargetLock lock(target, false);
    if (!lock.Held()) return 0;
    return RecoverInterruptedInstallLocked(lock);
}

QString RecoveredInstallMessage(const QString& target, int files) {
    return QStringLiteral("Eine unterbrochene Installation in %1 wurde abgeschlossen: %2 %3 umbenannt.")
        .arg(FileSystem::FullPath(target))
        .arg(files)
        .arg(files == 1 ? QStringLiteral("Datei") : QStringLiteral("Dateien"));
}

std::optional<std::size_t> WaitingJournalSteps(const QString& target) {
    const TargetRecords records(target, false);
    const std::optional<Journal> journal = ReadJournal(records);
    if (!journal) return std::nullopt;
    std::size_t waiting = 0;
    FileSystem::PlaceResolver installation(records.TargetDescriptor(), FileSystem::LinkRule::OwnOrRootLinks);
    FileSystem::PlaceResolver backups(records.Descriptor(), FileSystem::LinkRule::Refuse);
    for (const JournalStep& step : journal->steps) {
        const QString path = step.from.isEmpty() ? step.to : step.from;
        const bool record = IsRecordPath(path);
        const std::optional<FileSystem::Place> place = (record ? backups : installation)
                                                           .Resolve(Native(record ? path.mid(RecordPrefix().size()) : path), nullptr);
        if (!place) continue;
        const std::optional<struct stat> info = StepPlaces::StatusAt(*place);
        if (info && (!step.swap || *step.swap == FileIdentity{info->st_dev, info->st_ino})) ++waiting;
    }
    return waiting;
}

bool DeadJournalDraft(const QString& target) {
    const TargetRecords records(target, false);
    struct stat info {};
    if (!records.Exists() ||
        ::fstatat(records.Descriptor(), kJournalDraftName, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    // A draft is only ever written with the lock held: when the lock is free, its writer has died.
    const int fd = records.OpenFile("lock", O_RDONLY);
    if (fd < 0) return true;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

QJsonObject FileIdentityJson(const FileIdentity& identity) {
    return IdentityJson(identity);
}

std::optional<FileIdentity> FileIdentityOf(const QJsonValue& value) {
    return ReadIdentity(value);
}

void SetJournalStepObserver(JournalStepObserver observer) {
    const std::lock_guard lock(observerMutex);
    Observer() = std::move(observer);
}

}  // namespace kelvane
