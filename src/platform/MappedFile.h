#pragma once

#include <QString>

#include <cstdint>

namespace kelvane {

// A whole file mapped read-only into memory. Construction reports every failure through IsValid() instead of
// raising it, because its one caller treats an unreadable file like an empty one. Other processes may keep
// reading and writing the file meanwhile; as everywhere on POSIX, nothing locks it.
class MappedFile {
public:
    // Invalid when the file cannot be opened, is not a regular file, is empty or cannot be mapped.
    explicit MappedFile(const QString& path);
    ~MappedFile();

    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;

    bool IsValid() const noexcept { return data_ != nullptr; }
    const std::uint8_t* Data() const noexcept { return data_; }
    std::uint64_t Size() const noexcept { return size_; }

private:
    void Release() noexcept;

    const std::uint8_t* data_ = nullptr;
    std::uint64_t size_ = 0;
};

}  // namespace kelvane
