#include "platform/FileMd5.h"

#include <algorithm>
#include <memory>

#include "platform/ReadOnlyFile.h"

namespace kelvane {

TMd5Digest FileMd5(const QString& Path) {
    ReadOnlyFile file(Path);
    const std::optional<FileStatus> status = file.Status();
    const bool readable = status && status->isRegular;
    return OpenFileMd5(file, readable ? static_cast<std::uint64_t>(status->size) : 0);
}

TMd5Digest OpenFileMd5(ReadOnlyFile& File, std::uint64_t Length) {
    // One buffer per thread, kept for the thread's life: no allocation per file, and workers never share one.
    thread_local const std::unique_ptr<std::uint8_t[]> buffer =
        std::make_unique_for_overwrite<std::uint8_t[]>(kMd5ReadPiece);
    TMd5Context context;
    Md5Init(context);
    if (Length > kMd5ReadPiece) File.AdviseSequential();
    // Reading stops at the length the caller took from the file's status, so size and digest describe the same
    // bytes even while another process appends; a file that shrank meanwhile ends the loop early.
    while (Length > 0) {
        const std::int64_t got =
            File.Read(buffer.get(), static_cast<std::size_t>(std::min<std::uint64_t>(Length, kMd5ReadPiece)));
        if (got <= 0) break;
        Md5Update(context, buffer.get(), static_cast<std::uint32_t>(got));
        Length -= static_cast<std::uint64_t>(got);
    }
    TMd5Digest digest;
    Md5Final(context, digest);
    return digest;
}

}  // namespace kelvane
