#include "platform/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "base/Error.h"
#include "base/LineBreaks.h"

namespace kelvane::FileSystem {
namespace {

// Temporary names stay below the usual 255-byte limit of one name however long the destination's name is.
constexpr qsizetype kMaxNameBytesInTemporary = 200;

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now so that a failing close (deferred write errors) can be reported.
    int close() {
        const int result = ::close(fd_);
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

// The first bytes of a new file's content decide whether it is a program.
mode_t ModeForNewFile(const QByteArray& content) {
    const bool executable = content.startsWith(
                                "\x7f"
                                "ELF") ||
                            content.startsWith("#!");
    return executable ? 0755 : 0644;
}

}  // namespace

bool WriteAll(int fd, const char* data, qint64 length) {
    while (length > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(length));
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (written == 0) {
            errno = ENOSPC;
            return false;
        }
        data += written;
        length -= written;
    }
    return true;
}

namespace {

// The length of the UTF-8 sequence at the start of bytes, or 0 when its first byte begins none (overlong forms,
// surrogates and code points past U+10FFFF are no UTF-8).
qsizetype Utf8SequenceLength(const unsigned char* bytes, qsizetype available) {
    const unsigned char lead = bytes[0];
    if (lead < 0x80) return 1;
    qsizetype length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    if (available < length || bytes[1] < low || bytes[1] > high) return 0;
    for (qsizetype i = 2; i < length; ++i)
        if (bytes[i] < 0x80 || bytes[i] > 0xbf) return 0;
    return length;
}

bool IsEscapedByte(const QString& name, qsizetype i) {
    const char16_t c = name.at(i).unicode();
    return c >= 0xdc80 && c <= 0xdcff && (i == 0 || !name.at(i - 1).isHighSurrogate());
}

}  // namespace

QString DecodeName(const QByteArray& bytes) {
    if (bytes.isValidUtf8()) return QString::fromUtf8(bytes);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData());
    QString name;
    name.reserve(bytes.size());
    for (qsizetype i = 0; i < bytes.size();) {
        const qsizetype length = Utf8SequenceLength(data + i, bytes.size() - i);
        if (length == 0) {
            name += QChar(static_cast<char16_t>(0xdc00 + data[i]));
            ++i;
        } else {
            name += QString::fromUtf8(bytes.constData() + i, length);
            i += length;
        }
    }
    return name;
}

QByteArray EncodeName(const QString& name) {
    if (name.isValidUtf16()) return name.toUtf8();
    QByteArray bytes;
    qsizetype run = 0;  // start of the text not yet encoded
    for (qsizetype i = 0; i < name.size(); ++i) {
        if (!IsEscapedByte(name, i)) continue;
        bytes += QStringView(name).sliced(run, i - run).toUtf8();
        bytes += static_cast<char>(name.at(i).unicode() - 0xdc00);
        run = i + 1;
    }
    bytes += QStringView(name).sliced(run).toUtf8();
    return bytes;
}

bool IsTextName(const QString& path) {
    return path.isValidUtf16();
}

void RequireTextName(const QString& path) {
    if (IsTextName(path)) return;
    throw Error(QStringLiteral("Der Pfad \u201e%1\u201c enthält Bytes, die kein UTF-8 sind, und lässt sich nicht genau "
                               "verwenden; es wird nichts gelesen und nichts geschrieben.")
                    .arg(path));
}

QString FullPath(const QString& path) {
    return path.isEmpty() ? path : QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
}

QString ErrorText(int errorNumber) {
    // The windows and kelvane-cli speak German whatever the locale; the system's own text only for the rare rest.
    struct GermanReason {
        int errorNumber;
        const char* text;
    };
    static constexpr GermanReason kGermanReasons[] = {
        {ENOENT, "Datei oder Verzeichnis nicht gefunden"},
        {EACCES, "Keine Berechtigung"},
        {EPERM, "Die Operation ist nicht erlaubt"},
        {EROFS, "Das Dateisystem ist nur lesbar"},
        {ENOSPC, "Auf dem Gerät ist kein Speicherplatz mehr frei"},
        {EDQUOT, "Das Kontingent (Quota) an Speicherplatz ist erschöpft"},
        {ENOTDIR, "Ist kein Verzeichnis"},
        {EISDIR, "Ist ein Verzeichnis"},
        {EMFILE, "Zu viele offene Dateien"},
        {ENFILE, "Zu viele offene Dateien im System"},
        {EFBIG, "Die Datei ist zu groß"},
        {EBUSY, "Das Gerät oder die Ressource ist belegt"},
        {ETXTBSY, "Die Programmdatei wird gerade ausgeführt"},
        {EIO, "Ein- oder Ausgabefehler"},
        {ENAMETOOLONG, "Der Dateiname ist zu lang"},
        {EMLINK, "Zu viele Verknüpfungen"},
        {ELOOP, "Zu viele Ebenen symbolischer Verknüpfungen"},
        {EEXIST, "Die Datei existiert bereits"},
        {EXDEV, "Verknüpfung über Dateisystemgrenzen hinweg nicht möglich"},
        {ENOTEMPTY, "Das Verzeichnis ist nicht leer"},
        {EBADF, "Ungültiger Dateideskriptor"},
        {EINVAL, "Ungültiges Argument"},
        {ENOMEM, "Zu wenig Arbeitsspeicher"},
    };
    for (const GermanReason& reason : kGermanReasons)
        if (reason.errorNumber == errorNumber) return QString::fromUtf8(reason.text);
    char buffer[256] = {};
    // The GNU variant returns a pointer to the text, which need not be the buffer.
    return QString::fromLocal8Bit(::strerror_r(errorNumber, buffer, sizeof buffer));
}

QString OpenForReadingError(const QString& path, int errorNumber) {
    return QStringLiteral("Datei %1 kann nicht geöffnet werden. %2").arg(FullPath(path), ErrorText(errorNumber));
}

QString CreateFileError(const QString& path, const QString& reason) {
    return QStringLiteral("Datei %1 kann nicht erstellt werden. %2").arg(FullPath(path), reason);
}

bool IsRegularFile(const QString& path) {
    return RegularFileStatus(path).has_value();
}

std::optional<FileStatus> RegularFileStatus(const QString& path) {
    if (path.isEmpty()) return std::nullopt;
    struct stat info {};
    if (::stat(EncodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return FileStatusOf(info);
}

std::optional<FileStatus> RegularFileStatusAt(int directory, const QByteArray& relativePath) {
    struct stat info {};
    if (::fstatat(directory, relativePath.constData(), &info, 0) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return FileStatusOf(info);
}

int ReadAccessError(const QString& path) {
    return ReadAccessErrorAt(AT_FDCWD, EncodeName(path));
}

int ReadAccessErrorAt(int directory, const QByteArray& relativePath) {
    return ::faccessat(directory, relativePath.constData(), R_OK, AT_EACCESS) == 0 ? 0 : errno;
}

namespace {

// Whether a module is loaded that checks every access to a file beyond its permission bits (their file systems
// are mounted wherever they are active).
bool SecurityModuleChecksReads() {
    static const bool checks = ::access("/sys/fs/selinux", F_OK) == 0 || ::access("/sys/fs/smackfs", F_OK) == 0;
    return checks;
}

// File systems without a permission check of their own: the owner's bits are the owner's answer. Network, FUSE
// and stacked file systems may ask elsewhere and are left to the kernel.
bool PermissionBitsDecide(const struct statfs& system) {
    constexpr unsigned long kExt = 0xEF53, kXfs = 0x58465342, kBtrfs = 0x9123683E, kTmpfs = 0x01021994;
    const auto type = static_cast<unsigned long>(system.f_type);
    return type == kExt || type == kXfs || type == kBtrfs || type == kTmpfs;
}

}  // namespace

ReadAccessCheck::ReadAccessCheck(int directory) : directory_(directory), user_(::geteuid()) {
    struct statfs system {};
    struct stat info {};
    if (directory >= 0 && !SecurityModuleChecksReads() && ::fstatfs(directory, &system) == 0 &&
        PermissionBitsDecide(system) && ::fstat(directory, &info) == 0)
        bitsDecideOn_ = static_cast<std::uint64_t>(info.st_dev);
}

int ReadAccessCheck::ErrorAt(const QByteArray& relativePath, const FileStatus& status) const {
    if (bitsDecideOn_ == status.device && status.owner == user_ && (status.mode & S_IRUSR) != 0) return 0;
    return ReadAccessErrorAt(directory_, relativePath);
}

OpenedFile OpenForReading(const QString& path) {
    OpenedFile opened{ReadOnlyFile(path), std::nullopt};
    if (!opened.file.IsOpen()) throw LocalFilesError(OpenForReadingError(path, opened.file.OpenError()));
    opened.status = opened.file.Status();
    if (opened.status && opened.status->isDirectory) throw LocalFilesError(OpenForReadingError(path, EISDIR));
    return opened;
}

qint64 FileLength(const QString& path) {
    // Only a regular file has a length worth reading; a FIFO or device at the path is 0, as unreadable lengths are.
    const std::optional<FileStatus> status = OpenForReading(path).status;
    return status && status->isRegular ? status->size : 0;
}

bool CreateDirectoryPath(const QString& dir) {
    if (dir.isEmpty() || !IsTextName(dir)) return false;
    QDir().mkpath(dir);
    struct stat info {};
    return ::stat(EncodeName(dir).constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

namespace {

// Flushes everything written to the file system that holds the directory dir (native); 0 or the error number.
int FlushFileSystemOfNativeDirectory(const QByteArray& dir) {
    FileDescriptor handle(::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!handle.valid()) return errno;
    return ::syncfs(handle.get()) == 0 ? 0 : errno;
}

// The same for the file system that holds path's directory entry.
int FlushFileSystemOf(const QByteArray& path) {
    const qsizetype slash = path.lastIndexOf('/');
    return FlushFileSystemOfNativeDirectory(slash < 0    ? QByteArray(".")
                                            : slash == 0 ? QByteArray("/")
                                                         : path.left(slash));
}

// How many descriptors the process may have open; nothing when it cannot be told or is unlimited.
std::optional<rlim_t> DescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return limit.rlim_cur;
}

// Descriptors that unnamed pending files may hold at once: half of what the process may open, so that downloads,
// spool files and the libraries keep enough; past it, pending files are named and hold none.
int UnnamedBudget() {
    static const int budget = [] {
        const std::optional<rlim_t> limit = DescriptorLimit();
        return limit ? static_cast<int>(std::min<rlim_t>(*limit / 2, 1 << 20)) : 512;
    }();
    return budget;
}
std::atomic<int> unnamedOpen{0};

}  // namespace

std::size_t SpoolFileBudget() {
    static const std::size_t budget = [] {
        const std::optional<rlim_t> limit = DescriptorLimit();
        return limit ? static_cast<std::size_t>(std::clamp<rlim_t>(*limit / 4, 4, 512)) : std::size_t{512};
    }();
    return budget;
}

namespace {

// Linking an unnamed file into a directory goes through its /proc entry; without /proc it cannot be done.
bool CanLinkUnnamedFiles() {
    static const bool can = ::access("/proc/self/fd", X_OK) == 0;
    return can;
}

QByteArray ParentOf(const QByteArray& nativePath) {
    const qsizetype slash = nativePath.lastIndexOf('/');
    return slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : nativePath.left(slash);
}

// When the process started, in clock ticks after the boot (field 22 of /proc/<pid>/stat); nothing when /proc does
// not tell (no /proc, a process of another user hidden from us, or no such process).
std::optional<quint64> ProcessStartTicks(pid_t pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray line = stat.readAll();
    // The command name in parentheses may hold blanks and parentheses itself; the fields after it do not.
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0) return std::nullopt;
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    constexpr qsizetype kStartTimeAfterName = 19;  // field 22 counted from the state, field 3
    if (fields.size() <= kStartTimeAfterName) return std::nullopt;
    bool ok = false;
    const quint64 ticks = fields[kStartTimeAfterName].toULongLong(&ok);
    return ok ? std::optional<quint64>(ticks) : std::nullopt;
}

// "<pid>-<start ticks>": which process a named pending file belongs to. The start time tells a process apart from
// a later one that got the same id.
QByteArray OwnerMark() {
    static const QByteArray mark = [] {
        const pid_t pid = ::getpid();
        return QByteArray::number(pid) + '-' + QByteArray::number(ProcessStartTicks(pid).value_or(0));
    }();
    return mark;
}

// ".<name>.kelvane-<pid>-<start>-": the hidden name of a named pending file before its six random letters.
QByteArray PendingPrefix(const QString& path) {
    QByteArray name = EncodeName(QFileInfo(path).fileName());
    if (name.size() > kMaxNameBytesInTemporary) name.truncate(kMaxNameBytesInTemporary);
    return EncodeName(QFileInfo(path).path()) + "/." + name + ".kelvane-" + OwnerMark() + '-';
}

// Whether the process that marked a pending file may still be running. Whatever cannot be told counts as running,
// so a doubt never costs a live install its files; an id another process took over since does not.
bool OwnerMayBeRunning(pid_t pid, quint64 startTicks) {
    if (pid <= 0) return false;
    if (const std::optional<quint64> started = ProcessStartTicks(pid)) return *started == startTicks;
    return !(::kill(pid, 0) != 0 && errno == ESRCH);
}

// Opens a file only this process sees in dir: O_TMPFILE where the file system has it, else nothing (errno set).
int OpenUnnamed(const QByteArray& dir, mode_t mode) {
#ifdef O_TMPFILE
    return ::open(dir.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
#else
    errno = EOPNOTSUPP;
    return -1;
#endif
}

// The file system cannot hold unnamed files (or the kernel knows none): fall back to a name, not to a failure.
bool UnnamedNotSupported(int error) {
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOSYS;
}

}  // namespace

std::optional<QString> PendingFile::TryOpen(const QString& path, PendingNaming naming) {
    const QFileInfo destination(path);
    if (path.isEmpty()) return ErrorText(ENOENT);
    // Qt's own file classes would name another file: nothing is ever written under a converted name.
    if (!IsTextName(path)) return ErrorText(EILSEQ);
    if (destination.fileName().isEmpty()) return ErrorText(EISDIR);  // "dir/" names a directory
    destination_ = path;
    const QByteArray nativePath = EncodeName(path);

    // What the destination is now decides the new file's permission bits; a directory is never replaced.
    struct stat existing {};
    if (::stat(nativePath.constData(), &existing) == 0) {
        if (S_ISDIR(existing.st_mode)) return ErrorText(EISDIR);
        if (S_ISREG(existing.st_mode)) {
            mode_ = existing.st_mode & 07777;
            modeFromContent_ = false;
            keepOwner_ = true;
            owner_ = existing.st_uid;
            group_ = existing.st_gid;
        }
    } else if (errno != ENOENT) {
        return ErrorText(errno);
    }

    bool unnamed = naming == PendingNaming::UnnamedWherePossible && CanLinkUnnamedFiles();
    if (unnamed && unnamedOpen.fetch_add(1) >= UnnamedBudget()) {
        unnamedOpen.fetch_sub(1);
        unnamed = false;
    }
    if (unnamed) {
        fd_ = OpenUnnamed(ParentOf(nativePath), 0600);
        if (fd_ >= 0) {
            unnamed_ = true;
            return std::nullopt;
        }
        const int error = errno;
        unnamedOpen.fetch_sub(1);
        if (!UnnamedNotSupported(error)) return ErrorText(error);
    }

    QByteArray pattern = PendingPrefix(path) + "XXXXXX";
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) return ErrorText(errno);
    temporary_ = pattern;
    return std::nullopt;
}

std::optional<QString> PendingFile::TryWrite(const char* data, qsizetype size) {
    if (fd_ < 0 || finished_) return ErrorText(EBADF);
    if (start_.size() < 4) start_.append(data, std::min<qsizetype>(size, 4 - start_.size()));
    if (!WriteAll(fd_, data, size)) return ErrorText(errno);
    return std::nullopt;
}

std::optional<QString> PendingFile::TryFinish(bool flushNow) {
    if (fd_ < 0 || finished_) return ErrorText(EBADF);
    // The owner first: changing it may clear set-id bits that the mode then restores. Only root may give a file
    // away, so a refusal is no failure.
    if (keepOwner_) {
        const int refused = ::fchown(fd_, owner_, group_);
        static_cast<void>(refused);
    }
    if (::fchmod(fd_, modeFromContent_ ? ModeForNewFile(start_) : mode_) != 0) return ErrorText(errno);
    struct stat written {};
    if (::fstat(fd_, &written) != 0) return ErrorText(errno);
    device_ = written.st_dev;
    inode_ = written.st_ino;
    if (flushNow && ::fsync(fd_) != 0) return ErrorText(errno);
    finished_ = true;
    if (!unnamed_) {
        // Closed now so that a failing close (deferred write errors) is reported with the write.
        const int closed = ::close(fd_);
        fd_ = -1;
        if (closed != 0) return ErrorText(errno);
    }
    return std::nullopt;
}

std::optional<QString> PendingFile::TryCommit() {
    if (committed_) return std::nullopt;
    if (!HasContent()) return ErrorText(ENOENT);
    if (!finished_) {
        if (auto failure = TryFinish(false)) return failure;
    }
    const QByteArray target = EncodeName(destination_);
    if (auto failure = TryGiveName()) return failure;
    if (::rename(temporary_.constData(), target.constData()) != 0) return ErrorText(errno);
    temporary_.clear();
    committed_ = true;
    Discard();
    return std::nullopt;
}

std::optional<QString> PendingFile::TryGiveName() {
    if (!unnamed_ || !temporary_.isEmpty()) return std::nullopt;
    // A link cannot replace a file, so the content gets a hidden name of its own first and is renamed from there:
    // a crash between the two leaves a pending file that the next install removes (or its journal renames).
    std::optional<QByteArray> name = LinkUnderFreshName(fd_, PendingPrefix(destination_));
    if (!name) return ErrorText(errno);
    temporary_ = *name;
    return std::nullopt;
}

void PendingFile::GiveName() {
    if (committed_ || !HasContent()) throw LocalFilesError(CreateFileError(destination_, ErrorText(ENOENT)));
    std::optional<QString> failure = finished_ ? std::nullopt : TryFinish(false);
    if (!failure) failure = TryGiveName();
    if (failure) throw LocalFilesError(CreateFileError(destination_, *failure));
}

namespace {
// Gives the open file fd the name path (relative to directory); 0 or the error number.
int LinkDescriptor(int fd, const QByteArray& path, int directory = AT_FDCWD);
}  // namespace

int PendingFile::TakeName(const QByteArray& path) {
    return TakeNameAt(AT_FDCWD, path, path);
}

int PendingFile::TakeNameAt(int directory, const QByteArray& name, const QByteArray& path) {
    if (committed_ || !HasContent()) return ENOENT;
    if (!finished_ && TryFinish(false)) return EIO;  // GiveName then names the reason
    if (unnamed_ && temporary_.isEmpty()) {
        if (const int error = LinkDescriptor(fd_, name, directory)) return error;
    } else if (::renameat2(AT_FDCWD, temporary_.constData(), directory, name.constData(), RENAME_NOREPLACE) != 0) {
        return errno;
    }
    temporary_ = path;
    return 0;
}

void PendingFile::Release() noexcept {
    temporary_.clear();
    committed_ = true;
    Discard();
}

namespace {

QByteArray ProcessDescriptorPath(int fd) {
    return "/proc/self/fd/" + QByteArray::number(fd);
}

// Whether the kernel links a descriptor's file by the descriptor itself (AT_EMPTY_PATH; newer kernels allow it for
// a file the process opened, older ones only with CAP_DAC_READ_SEARCH). It saves resolving its /proc entry; once it
// has been refused where the /proc entry worked, it is not tried again.
std::atomic<bool> linksByDescriptor{true};

// Links fd's file under path: 0 or the error number.
int LinkDescriptor(int fd, const QByteArray& path, int directory) {
    if (linksByDescriptor.load(std::memory_order_relaxed)) {
        if (::linkat(fd, "", directory, path.constData(), AT_EMPTY_PATH) == 0) return 0;
        if (errno != ENOENT && errno != EPERM && errno != EINVAL) return errno;
    }
    if (::linkat(AT_FDCWD, ProcessDescriptorPath(fd).constData(), directory, path.constData(), AT_SYMLINK_FOLLOW) != 0)
        return errno;
    linksByDescriptor.store(false, std::memory_order_relaxed);
    return 0;
}

}  // namespace

bool LinkUnderName(int fd, const QByteArray& path) {
    const int error = LinkDescriptor(fd, path);
    errno = error;
    return error == 0;
}

std::optional<QByteArray> LinkUnderFreshName(int fd, const QByteArray& prefix) {
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0;; ++attempt) {
        QByteArray name = prefix;
        for (int i = 0; i < 6; ++i) name += kLetters[QRandomGenerator::global()->bounded(62)];
        const int error = LinkDescriptor(fd, name);
        if (error == 0) return name;
        errno = error;
        if (error != EEXIST || attempt >= 100) return std::nullopt;
    }
}

void PendingFile::Discard() noexcept {
    if (!temporary_.isEmpty()) ::unlink(temporary_.constData());
    temporary_.clear();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
        if (unnamed_) unnamedOpen.fetch_sub(1);
    }
}

PendingFile PendingFile::Open(const QString& path, PendingNaming naming) {
    PendingFile file;
    if (const auto failure = file.TryOpen(path, naming)) throw LocalFilesError(CreateFileError(path, *failure));
    return file;
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : destination_(std::move(other.destination_)),
      temporary_(std::exchange(other.temporary_, QByteArray())),
      fd_(std::exchange(other.fd_, -1)),
      unnamed_(other.unnamed_),
      finished_(other.finished_),
      committed_(other.committed_),
      device_(other.device_),
      inode_(other.inode_),
      mode_(other.mode_),
      modeFromContent_(other.modeFromContent_),
      keepOwner_(other.keepOwner_),
      owner_(other.owner_),
      group_(other.group_),
      start_(std::move(other.start_)) {}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
    if (this != &other) {
        Discard();
        destination_ = std::move(other.destination_);
        temporary_ = std::exchange(other.temporary_, QByteArray());
        fd_ = std::exchange(other.fd_, -1);
        unnamed_ = other.unnamed_;
        finished_ = other.finished_;
        committed_ = other.committed_;
        device_ = other.device_;
        inode_ = other.inode_;
        mode_ = other.mode_;
        modeFromContent_ = other.modeFromContent_;
        keepOwner_ = other.keepOwner_;
        owner_ = other.owner_;
        group_ = other.group_;
        start_ = std::move(other.start_);
    }
    return *this;
}

PendingFile::~PendingFile() {
    Discard();
}

QString PendingFile::TemporaryPath() const {
    return DecodeName(temporary_);
}

void PendingFile::Write(const char* data, qsizetype size) {
    if (const auto failure = TryWrite(data, size)) throw LocalFilesError(CreateFileError(destination_, *failure));
}

void PendingFile::Finish() {
    if (const auto failure = TryFinish(false)) throw LocalFilesError(CreateFileError(destination_, *failure));
}

void PendingFile::Commit() {
    if (const auto failure = TryCommit()) {
        Discard();
        throw LocalFilesError(CreateFileError(destination_, *failure));
    }
}

PendingFile WritePendingFile(const QString& path, const QByteArray& content, PendingNaming naming) {
    PendingFile file = PendingFile::Open(path, naming);
    file.Write(content.constData(), content.size());
    file.Finish();
    return file;
}

int FlushFileSystemOfDirectory(const QString& dir) {
    return FlushFileSystemOfNativeDirectory(EncodeName(dir));
}

void FlushPendingFiles(std::span<const PendingFile> files) {
    std::vector<dev_t> flushed;
    for (const PendingFile& file : files) {
        if (file.committed_ || !file.HasContent()) continue;
        if (std::find(flushed.begin(), flushed.end(), file.device_) != flushed.end()) continue;
        const int error = file.unnamed_ ? (::syncfs(file.fd_) == 0 ? 0 : errno) : FlushFileSystemOf(file.temporary_);
        if (error != 0) throw LocalFilesError(CreateFileError(file.destination_, ErrorText(error)));
        flushed.push_back(file.device_);
    }
}

int ExchangeNames(const QByteArray& first, const QByteArray& second) {
    return ExchangeNamesAt(AT_FDCWD, first, AT_FDCWD, second);
}

int ExchangeNamesAt(int firstDirectory, const QByteArray& first, int secondDirectory, const QByteArray& second) {
    return ::renameat2(firstDirectory, first.constData(), secondDirectory, second.constData(), RENAME_EXCHANGE) == 0
               ? 0
               : errno;
}

namespace {

// Removes the pending files in dir whose owner has ended; with a destination name, only those of that file.
int RemoveStalePendingFilesIn(const QString& dir, const QString& destinationName) {
    if (!IsTextName(dir)) return 0;
    const QByteArray native = EncodeName(dir);
    std::unique_ptr<DIR, int (*)(DIR*)> entries(::opendir(native.constData()), &::closedir);
    if (!entries) return 0;
    // Named by this program before pending files carried their owner's mark: nobody can tell whose they are, and
    // such a program is long gone.
    static const QRegularExpression kUnmarked(QStringLiteral("^\\..+\\.kelvane-[A-Za-z0-9]{6}$"));
    static const QRegularExpression kMarked(
        QStringLiteral("^\\..+\\.kelvane-([0-9]{1,10})-([0-9]{1,20})-[A-Za-z0-9]{6}$"));
    const QString wanted = destinationName.isEmpty() ? QString() : u'.' + destinationName + QStringLiteral(".kelvane-");
    int removed = 0;
    while (const dirent* entry = ::readdir(entries.get())) {
        const QString name = DecodeName(entry->d_name);
        if (!wanted.isEmpty() && !name.startsWith(wanted)) continue;
        if (const QRegularExpressionMatch marked = kMarked.match(name); marked.hasMatch()) {
            if (OwnerMayBeRunning(static_cast<pid_t>(marked.captured(1).toLongLong()),
                                  marked.captured(2).toULongLong()))
                continue;
        } else if (!kUnmarked.match(name).hasMatch()) {
            continue;
        }
        struct stat info {};
        if (::fstatat(::dirfd(entries.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(info.st_mode) && ::unlinkat(::dirfd(entries.get()), entry->d_name, 0) == 0)
            ++removed;
    }
    return removed;
}

}  // namespace

int RemoveStalePendingFiles(const QString& dir) {
    return RemoveStalePendingFilesIn(dir, QString());
}

int RemoveStalePendingFilesOf(const QString& path) {
    const QFileInfo destination(path);
    if (destination.fileName().isEmpty()) return 0;
    return RemoveStalePendingFilesIn(destination.path(), destination.fileName());
}

namespace {

// The path itself or its nearest parent that exists, so that a directory the install will create still counts.
QByteArray NearestExisting(const QString& path) {
    QByteArray native = EncodeName(QFileInfo(path).absoluteFilePath());
    struct stat info {};
    while (::stat(native.constData(), &info) != 0 && native != "/") native = ParentOf(native);
    return native;
}

}  // namespace

std::optional<qint64> FreeBytes(const QString& path) {
    struct statvfs info {};
    if (::statvfs(NearestExisting(path).constData(), &info) != 0) return std::nullopt;
    return static_cast<qint64>(info.f_bavail) * static_cast<qint64>(info.f_frsize);
}

std::optional<DirectoryRefusal> WhyNoFilesFitIn(const QString& dir) {
    const QByteArray native = NearestExisting(dir);
    const QString place = DecodeName(native);
    struct stat info {};
    if (::stat(native.constData(), &info) != 0) return DirectoryRefusal{place, errno};
    if (!S_ISDIR(info.st_mode)) return DirectoryRefusal{place, ENOTDIR};
    // Said of the mount first: root may write into any directory, but not on a read-only mount.
    struct statvfs mount {};
    if (::statvfs(native.constData(), &mount) == 0 && (mount.f_flag & ST_RDONLY) != 0)
        return DirectoryRefusal{place, EROFS};
    if (::faccessat(AT_FDCWD, native.constData(), W_OK | X_OK, AT_EACCESS) != 0) return DirectoryRefusal{place, errno};
    return std::nullopt;
}

bool OnSameFileSystem(const QString& first, const QString& second) {
    struct stat a {};
    struct stat b {};
    return ::stat(NearestExisting(first).constData(), &a) == 0 &&
           ::stat(NearestExisting(second).constData(), &b) == 0 && a.st_dev == b.st_dev;
}

namespace {

int OpenSpoolFileIn(const QString& dir) {
    if (dir.isEmpty()) {
        errno = ENOENT;
        return -1;
    }
    const QByteArray native = EncodeName(dir);
    const int fd = OpenUnnamed(native, 0600);
    if (fd >= 0 || !UnnamedNotSupported(errno)) return fd;
    QByteArray pattern = native + "/.kelvane-spool-XXXXXX";
    const int named = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (named >= 0) ::unlink(pattern.constData());
    return named;
}

}  // namespace

SpoolFile SpoolFile::Create(const QString& dir) {
    int fd = OpenSpoolFileIn(dir);
    if (fd >= 0) return SpoolFile(fd);
    const int firstError = errno;
    fd = OpenSpoolFileIn(QDir::tempPath());
    if (fd >= 0) return SpoolFile(fd);
    throw LocalFilesError(
        QStringLiteral("Für die heruntergeladenen Daten lässt sich weder in %1 (%2) noch in %3 (%4) eine "
                       "Zwischendatei anlegen.")
            .arg(FullPath(dir), ErrorText(firstError), FullPath(QDir::tempPath()), ErrorText(errno)));
}

SpoolFile::SpoolFile(SpoolFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SpoolFile& SpoolFile::operator=(SpoolFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

SpoolFile::~SpoolFile() {
    if (fd_ >= 0) ::close(fd_);
}

qint64 SpoolFile::Size() const {
    struct stat info {};
    return fd_ >= 0 && ::fstat(fd_, &info) == 0 ? static_cast<qint64>(info.st_size) : 0;
}

void SpoolFile::Clear() {
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0)
        throw LocalFilesError(QStringLiteral("Die Zwischendatei lässt sich nicht leeren. %1").arg(ErrorText(errno)));
}

void IgnoreFileSizeLimitSignal() {
    std::signal(SIGXFSZ, SIG_IGN);
}

std::optional<QString> TryWriteFileReplacing(const QString& path, const QByteArray& content, bool flush) {
    // What an earlier writer of this file left when it was killed mid-write goes now.
    RemoveStalePendingFilesOf(path);
    // One file is flushed by itself: cheaper than flushing its whole file system.
    PendingFile file;
    if (auto failure = file.TryOpen(path, PendingNaming::Named)) return failure;
    if (auto failure = file.TryWrite(content.constData(), content.size())) return failure;
    if (auto failure = file.TryFinish(flush)) return failure;
    // The directory is not synced: after a crash the rename may be lost, which leaves the old file whole.
    return file.TryCommit();
}

std::optional<QString> TryWriteFileAtomically(const QString& path, const QByteArray& content) {
    return TryWriteFileReplacing(path, content, true);
}

void WriteFileAtomically(const QString& path, const QByteArray& content) {
    if (const auto failure = TryWriteFileAtomically(path, content))
        throw LocalFilesError(CreateFileError(path, *failure));
}

void WriteFileAtomicallyUnflushed(const QString& path, const QByteArray& content) {
    if (const auto failure = TryWriteFileReplacing(path, content, false))
        throw LocalFilesError(CreateFileError(path, *failure));
}

QByteArray TextLinesContent(const QStringList& lines) {
    QByteArray content;
    for (const QString& line : lines) {
        content += line.toUtf8();
        content += "\r\n";
    }
    return content;
}

void WriteTextLines(const QString& path, const QStringList& lines) {
    WriteFileAtomically(path, TextLinesContent(lines));
}

QStringList SplitIntoLines(const QString& text) {
    QStringList lines;
    qsizetype start = 0;
    qsizetype i = 0;
    const qsizetype size = text.size();
    for (; i < size; ++i) {
        const QChar c = text.at(i);
        if (c == QChar::Null) break;
        if (c == u'\r' || c == u'\n') {
            lines.append(text.mid(start, i - start));
            if (c == u'\r' && i + 1 < size && text.at(i + 1) == u'\n') ++i;
            start = i + 1;
        }
    }
    if (i > start) lines.append(text.mid(start, i - start));
    return lines;
}

QByteArray TextLinesContentOf(QStringView text) {
    if (const qsizetype nul = text.indexOf(QChar::Null); nul >= 0) text.truncate(nul);
    // Encoded whole: a line break is one byte in UTF-8 and never part of another character's bytes, and a
    // character that UTF-8 cannot carry (half a surrogate pair) stays half a pair when the text is cut at the
    // breaks, so the bytes are those of the lines encoded one by one.
    return TextLinesContentOfUtf8(text.toUtf8());
}

QByteArray TextLinesContentOfUtf8(QByteArrayView bytes) {
    // A NUL character is a zero byte in UTF-8, and no other character's bytes hold one.
    if (const qsizetype nul = bytes.indexOf('\0'); nul >= 0) bytes.truncate(nul);
    // Each line grows by at most one byte (LF or CR to CR LF; the last may gain two).
    qsizetype breakCount = 0;
    for (const char c : {'\n', '\r'}) {
        const char* const end = bytes.data() + bytes.size();
        for (const char* at = bytes.data(); (at = static_cast<const char*>(std::memchr(at, c, end - at))); ++at)
            ++breakCount;
    }
    QByteArray content(bytes.size() + breakCount + 2, Qt::Uninitialized);
    char* out = content.data();
    LineBreakFinder breaks{bytes};
    for (qsizetype start = 0; start < bytes.size();) {
        const qsizetype end = breaks.Next(start);
        std::memcpy(out, bytes.data() + start, static_cast<std::size_t>(end - start));
        out += end - start;
        *out++ = '\r';
        *out++ = '\n';
        start = end + (end + 1 < bytes.size() && bytes[end] == '\r' && bytes[end + 1] == '\n' ? 2 : 1);
    }
    content.truncate(out - content.constData());
    return content;
}

}  // namespace kelvane::FileSystem
