#pragma once

#include <QString>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <sys/stat.h>

namespace kelvane {

// What fstat says about an open file, in the units the comparison and the digest cache use.
struct FileStatus {
    bool isRegular = false;
    bool isDirectory = false;
    std::int64_t size = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t modifiedNs = 0;  // mtime, nanoseconds since the epoch
    std::int64_t changedNs = 0;   // ctime, nanoseconds since the epoch
    std::uint32_t mode = 0;       // type and permission bits
    std::uint32_t owner = 0;      // user id
};

// The status a stat or fstat gave, in these units.
FileStatus FileStatusOf(const struct stat& info);

// A file opened for reading only. Opening never fails loudly: IsOpen() and OpenError() tell, because one caller
// treats an unreadable file like an empty one and another turns the reason into its own message. Other processes
// may keep reading and writing the file meanwhile; as everywhere on POSIX, nothing locks it.
class ReadOnlyFile {
public:
    // Non-blocking, so that a FIFO at that path cannot hang the open; never becomes a controlling terminal.
    explicit ReadOnlyFile(const QString& path);
    // The same, for a path relative to an open directory, in the system's bytes.
    ReadOnlyFile(int directory, const QByteArray& relativePath);
    ~ReadOnlyFile();

    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    ReadOnlyFile(ReadOnlyFile&& other) noexcept;
    ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;

    bool IsOpen() const noexcept { return fd_ >= 0; }
    // The operating system's error number of a failed open; 0 when the file is open.
    int OpenError() const noexcept { return error_; }

    // Nothing when the file is not open or its status cannot be read.
    std::optional<FileStatus> Status() const;

    // Reads up to size bytes from the current position, retrying when a signal interrupts the read. Returns the
    // number of bytes read, 0 at the end of the file, -1 on an error.
    std::int64_t Read(void* buffer, std::size_t size) noexcept;

    // A hint that the file is read once from start to end, so the kernel reads further ahead.
    void AdviseSequential() noexcept;

private:
    void Close() noexcept;

    int fd_ = -1;
    int error_ = 0;
};

}  // namespace kelvane
