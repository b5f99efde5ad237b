#pragma once

#include <QString>
#include <cstdint>

#include "digest/md5.h"

namespace kelvane {

class ReadOnlyFile;

// The digest of the file's whole content, read once from start to end. A file that cannot be read (missing, a
// directory, a FIFO, no permission) gives the digest of the empty message, never an error; so does an empty file.
TMd5Digest FileMd5(const QString& Path);

// The digest of at most Length bytes read from File's current position, for a caller that has opened the file
// already. A file that is shorter by now, or fails to read, gives the digest of the bytes that could be read.
TMd5Digest OpenFileMd5(ReadOnlyFile& File, std::uint64_t Length);

// The piece a file is read in: large enough that the system calls do not count, small enough to stay in the cache.
inline constexpr std::uint32_t kMd5ReadPiece = 256 * 1024;

}  // namespace kelvane
