/*
 * Wraps one POSIX descriptor opened read-only and records a failed open's errno in error_ instead
 * of throwing, so callers check IsOpen() and OpenError(). Moving hands over the descriptor and
 * leaves the source closed with error 0. FileStatusOf turns a stat result into FileStatus with
 * nanosecond times, and Status uses it on the open descriptor.
 */
#include "platform/ReadOnlyFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <utility>

#include "platform/FileSystem.h"

namespace kelvane {

ReadOnlyFile::ReadOnlyFile(const QString& path) {
    const QByteArray native = FileSystem::EncodeName(path);
    // An empty encoded name cannot be opened, so it is reported as a missing file (ENOENT) without
    // any system call.
    if (native.isEmpty()) {
        error_ = ENOENT;
        return;
    }
    fd_ = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) error_ = errno;
}

ReadOnlyFile::ReadOnlyFile(int directory, const QByteArray& relativePath) {
    fd_ = ::openat(directory, relativePath.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) error_ = errno;
}

ReadOnlyFile::~ReadOnlyFile() {
    Close();
}

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), error_(std::exchange(other.error_, 0)) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
    // Without this self-move check, Close would shut the descriptor and the exchange would then
    // take back -1, losing the file.
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
        error_ = std::exchange(other.error_, 0);
    }
    return *this;
}

void ReadOnlyFile::Close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

FileStatus FileStatusOf(const struct stat& info) {
    auto nanoseconds = [](const timespec& time) {
        // The 64-bit product keeps a 32-bit tv_sec from overflowing; for example, 2 s and 5 ns
        // give 2000000005.
        return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
    };
    FileStatus status;
    status.isRegular = S_ISREG(info.st_mode);
    status.isDirectory = S_ISDIR(info.st_mode);
    status.size = static_cast<std::int64_t>(info.st_size);
    status.device = static_cast<std::uint64_t>(info.st_dev);
    status.inode = static_cast<std::uint64_t>(info.st_ino);
    status.modifiedNs = nanoseconds(info.st_mtim);
    status.changedNs = nanoseconds(info.st_ctim);
    status.mode = static_cast<std::uint32_t>(info.st_mode);
    status.owner = static_cast<std::uint32_t>(info.st_uid);
    return status;
}

std::optional<FileStatus> ReadOnlyFile::Status() const {
    struct stat info {};
    if (fd_ < 0 || ::fstat(fd_, &info) != 0) return std::nullopt;
    return FileStatusOf(info);
}

std::int64_t ReadOnlyFile::Read(void* buffer, std::size_t size) noexcept {
    if (fd_ < 0) return -1;
    for (;;) {
        const ssize_t got = ::read(fd_, buffer, size);
        // Only EINTR repeats the call; any other error returns -1 with errno left for the caller.
        if (got >= 0 || errno != EINTR) return got;
    }
}

void ReadOnlyFile::AdviseSequential() noexcept {
    // Offset 0 with length 0 covers the whole file; the result is ignored because it is only a
    // hint.
    if (fd_ >= 0) ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

}  // namespace kelvane
