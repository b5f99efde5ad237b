#include "platform/FileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "base/Error.h"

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

// Removes the temporary file on every way out unless the rename has made it the destination.
class TemporaryName {
public:
    explicit TemporaryName(QByteArray name) : name_(std::move(name)) {}
    ~TemporaryName() {
        if (!name_.isEmpty()) ::unlink(name_.constData());
    }
    TemporaryName(const TemporaryName&) = delete;
    TemporaryName& operator=(const TemporaryName&) = delete;

    const char* get() const { return name_.constData(); }
    void release() { name_.clear(); }

private:
    QByteArray name_;
};

mode_t ModeForNewFile(const QByteArray& content) {
    const bool executable = content.startsWith(
                                "\x7f"
                                "ELF") ||
                            content.startsWith("#!");
    return executable ? 0755 : 0644;
}

bool WriteAll(int fd, const QByteArray& content) {
    const char* data = content.constData();
    qsizetype left = content.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(left));
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (written == 0) {
            errno = ENOSPC;
            return false;
        }
        data += written;
        left -= written;
    }
    return true;
}

}  // namespace

QString FullPath(const QString& path) {
    return path.isEmpty() ? path : QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
}

QString ErrorText(int errorNumber) {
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
    if (path.isEmpty()) return false;
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 && S_ISREG(info.st_mode);
}

qint64 FileLength(const QString& path) {
    // Non-blocking so that a FIFO put where a file was expected cannot hang the program.
    FileDescriptor file(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file.valid()) throw Error(OpenForReadingError(path, errno));
    struct stat info {};
    if (::fstat(file.get(), &info) == 0 && S_ISDIR(info.st_mode)) throw Error(OpenForReadingError(path, EISDIR));
    const off_t end = ::lseek(file.get(), 0, SEEK_END);
    return end < 0 ? 0 : static_cast<qint64>(end);
}

bool CreateDirectoryPath(const QString& dir) {
    if (dir.isEmpty()) return false;
    QDir().mkpath(dir);
    struct stat info {};
    return ::stat(QFile::encodeName(dir).constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

namespace {

// Writes content to a new temporary file beside path with the bits the destination is to have and closes it;
// flushNow flushes it to the disk first. On success temporary names the file, which the caller then owns.
std::optional<QString> WriteTemporaryFile(const QString& path, const QByteArray& content, bool flushNow,
                                          QByteArray& temporaryPath, dev_t& device) {
    const QFileInfo destination(path);
    if (path.isEmpty()) return ErrorText(ENOENT);
    if (destination.fileName().isEmpty()) return ErrorText(EISDIR);  // "dir/" names a directory
    const QByteArray nativePath = QFile::encodeName(path);

    // What the destination is now decides the new file's permission bits; a directory is never replaced.
    mode_t mode = ModeForNewFile(content);
    bool keepOwner = false;
    struct stat existing {};
    if (::stat(nativePath.constData(), &existing) == 0) {
        if (S_ISDIR(existing.st_mode)) return ErrorText(EISDIR);
        if (S_ISREG(existing.st_mode)) {
            mode = existing.st_mode & 07777;
            keepOwner = true;
        }
    } else if (errno != ENOENT) {
        return ErrorText(errno);
    }

    QByteArray name = QFile::encodeName(destination.fileName());
    if (name.size() > kMaxNameBytesInTemporary) name.truncate(kMaxNameBytesInTemporary);
    QByteArray pattern = QFile::encodeName(destination.path()) + "/." + name + ".kelvane-XXXXXX";
    FileDescriptor file(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!file.valid()) return ErrorText(errno);
    TemporaryName temporary(pattern);

    if (!WriteAll(file.get(), content)) return ErrorText(errno);
    // The owner first: changing it may clear set-id bits that the mode then restores. Only root may give a file
    // away, so a refusal is no failure.
    if (keepOwner) {
        const int refused = ::fchown(file.get(), existing.st_uid, existing.st_gid);
        static_cast<void>(refused);
    }
    if (::fchmod(file.get(), mode) != 0) return ErrorText(errno);
    struct stat written {};
    if (::fstat(file.get(), &written) != 0) return ErrorText(errno);
    if (flushNow && ::fsync(file.get()) != 0) return ErrorText(errno);
    if (file.close() != 0) return ErrorText(errno);
    temporaryPath = pattern;
    device = written.st_dev;
    temporary.release();
    return std::nullopt;
}

std::optional<QString> Rename(const QByteArray& temporaryPath, const QString& path) {
    // The directory is not synced: after a crash the rename may be lost, which leaves the old file whole.
    if (::rename(temporaryPath.constData(), QFile::encodeName(path).constData()) != 0) return ErrorText(errno);
    return std::nullopt;
}

// Flushes everything written to the file system that holds path's directory entry; returns 0 or the error number.
int FlushFileSystemOf(const QByteArray& path) {
    const qsizetype slash = path.lastIndexOf('/');
    const QByteArray dir = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : path.left(slash);
    FileDescriptor handle(::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!handle.valid()) return errno;
    return ::syncfs(handle.get()) == 0 ? 0 : errno;
}

}  // namespace

PendingFile::PendingFile(QString destination, QByteArray temporary, dev_t device)
    : destination_(std::move(destination)), temporary_(std::move(temporary)), device_(device) {}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : destination_(std::move(other.destination_)),
      temporary_(std::exchange(other.temporary_, QByteArray())),
      device_(other.device_),
      committed_(other.committed_) {}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
    if (this != &other) {
        RemoveTemporary();
        destination_ = std::move(other.destination_);
        temporary_ = std::exchange(other.temporary_, QByteArray());
        device_ = other.device_;
        committed_ = other.committed_;
    }
    return *this;
}

PendingFile::~PendingFile() {
    RemoveTemporary();
}

void PendingFile::RemoveTemporary() noexcept {
    if (!temporary_.isEmpty()) ::unlink(temporary_.constData());
    temporary_.clear();
}

QString PendingFile::TemporaryPath() const {
    return QFile::decodeName(temporary_);
}

void PendingFile::Commit() {
    if (committed_) return;
    if (temporary_.isEmpty()) throw Error(CreateFileError(destination_, ErrorText(ENOENT)));
    if (const auto failure = Rename(temporary_, destination_)) {
        RemoveTemporary();
        throw Error(CreateFileError(destination_, *failure));
    }
    temporary_.clear();
    committed_ = true;
}

std::optional<QString> TryWritePendingFile(const QString& path, const QByteArray& content,
                                           std::optional<PendingFile>& pending) {
    QByteArray temporary;
    dev_t device = 0;
    if (auto failure = WriteTemporaryFile(path, content, false, temporary, device)) return failure;
    pending.emplace(PendingFile(path, std::move(temporary), device));
    return std::nullopt;
}

PendingFile WritePendingFile(const QString& path, const QByteArray& content) {
    std::optional<PendingFile> pending;
    if (const auto failure = TryWritePendingFile(path, content, pending)) throw Error(CreateFileError(path, *failure));
    return std::move(*pending);
}

void FlushPendingFiles(std::span<const PendingFile> files) {
    std::vector<dev_t> flushed;
    for (const PendingFile& file : files) {
        if (file.temporary_.isEmpty()) continue;
        if (std::find(flushed.begin(), flushed.end(), file.device_) != flushed.end()) continue;
        if (const int error = FlushFileSystemOf(file.temporary_))
            throw Error(CreateFileError(file.destination_, ErrorText(error)));
        flushed.push_back(file.device_);
    }
}

std::optional<QString> TryWriteFileAtomically(const QString& path, const QByteArray& content) {
    // One file is flushed by itself: cheaper than flushing its whole file system.
    QByteArray temporaryPath;
    dev_t device = 0;
    if (auto failure = WriteTemporaryFile(path, content, true, temporaryPath, device)) return failure;
    TemporaryName temporary(temporaryPath);
    if (auto failure = Rename(temporaryPath, path)) return failure;
    temporary.release();
    return std::nullopt;
}

void WriteFileAtomically(const QString& path, const QByteArray& content) {
    if (const auto failure = TryWriteFileAtomically(path, content)) throw Error(CreateFileError(path, *failure));
}

void WriteTextLines(const QString& path, const QStringList& lines) {
    QByteArray content;
    for (const QString& line : lines) {
        content += line.toUtf8();
        content += "\r\n";
    }
    WriteFileAtomically(path, content);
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

}  // namespace kelvane::FileSystem
