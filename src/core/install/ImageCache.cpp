#include "core/install/ImageCache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/settings/ProgramSettings.h"
#include "digest/md5.h"
#include "platform/FileMd5.h"
#include "platform/UserDirectories.h"

namespace kelvane {
namespace {

// Images on their way in: written here, then renamed to their name. A crash leaves one behind; it is removed once
// it is older than any write could take.
constexpr char kIncomingPrefix[] = ".incoming-";
constexpr std::int64_t kStaleIncomingNs = std::int64_t{24} * 3600 * 1'000'000'000;

std::int64_t ModifiedNs(const struct stat& info) {
    return std::int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec;
}

std::int64_t NowNs() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

bool IsHexDigit(QChar c) {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// Whether a directory entry is one of our images: "<32 lower-case hex digits>-<decimal size>".
bool IsImageName(const QString& name) {
    if (name.size() < 34 || name[32] != u'-') return false;
    for (qsizetype i = 0; i < 32; ++i)
        if (!IsHexDigit(name[i]) || name[i].isUpper()) return false;
    for (qsizetype i = 33; i < name.size(); ++i)
        if (name[i] < u'0' || name[i] > u'9') return false;
    return true;
}

// The MD5 of the first length bytes of fd, read with pread so the descriptor's offset stays where it is; nothing
// when the file is shorter or cannot be read.
std::optional<QString> DescriptorMd5(int fd, std::int64_t length) {
    thread_local const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kMd5ReadPiece);
    TMd5Context context;
    Md5Init(context);
    std::int64_t offset = 0;
    while (offset < length) {
        const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(length - offset, kMd5ReadPiece));
        const ssize_t got = ::pread(fd, buffer.get(), wanted, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        Md5Update(context, buffer.get(), static_cast<std::uint32_t>(got));
        offset += got;
    }
    TMd5Digest digest;
    Md5Final(context, digest);
    return Md5ToHex(digest);
}

// known: the content's digest when it was taken as the file was written; otherwise it is read.
bool HasListedContent(int fd, const QString& md5, std::int64_t size,
                      const std::optional<TMd5Digest>& known = std::nullopt) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != size) return false;
    // Another user's file could change between this check and the unpacking.
    if (UserDirectories::WhyNotPrivate(info)) return false;
    const std::optional<QString> actual = known ? std::optional<QString>(Md5ToHex(*known)) : DescriptorMd5(fd, size);
    return actual && actual->compare(md5, Qt::CaseInsensitive) == 0;
}

// Copies the first length bytes of from into to, both from offset 0 (to's offset moves, from's does not).
bool CopyContent(int from, int to, std::int64_t length) {
    loff_t offset = 0;
    while (offset < length) {
        const ssize_t copied = ::copy_file_range(from, &offset, to, nullptr, static_cast<size_t>(length - offset), 0);
        if (copied < 0 && errno == EINTR) continue;
        if (copied > 0) continue;
        if (copied == 0) return false;
        // File systems or kernels without it: an ordinary read and write loop.
        if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) return false;
        std::vector<char> buffer(kMd5ReadPiece);
        while (offset < length) {
            const ssize_t got =
                ::pread(from, buffer.data(),
                        static_cast<size_t>(std::min<std::int64_t>(length - offset, kMd5ReadPiece)), offset);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0 || !FileSystem::WriteAll(to, buffer.data(), got)) return false;
            offset += got;
        }
    }
    return true;
}

// Puts image under a hidden name in directory: a second link to it where the file system allows (no bytes
// copied), else a copy. Returns the hidden name, or nothing.
std::optional<QByteArray> PlaceIncoming(const QByteArray& directory, int image, std::int64_t size) {
    const QByteArray prefix = directory + '/' + kIncomingPrefix;
    // Another file system, a spool file that has no link to give, no /proc: then a copy.
    if (std::optional<QByteArray> linked = FileSystem::LinkUnderFreshName(image, prefix)) return linked;
    QByteArray name = prefix + "XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const bool copied = CopyContent(image, fd, size);
    if (::close(fd) == 0 && copied) return name;
    ::unlink(name.constData());
    return std::nullopt;
}

// Calls visit(name, status, directory descriptor) for each regular file directly in directory (links are not
// followed); a directory that cannot be read has none.
template <typename Visit>
void ForEachRegularFile(const QString& directory, Visit&& visit) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(FileSystem::EncodeName(directory).constData()), &::closedir);
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir.get())) {
        struct stat info {};
        if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
            visit(entry->d_name, info, ::dirfd(dir.get()));
    }
}

bool CanWriteDirectory(const QString& directory) {
    struct stat info {};
    const QByteArray native = FileSystem::EncodeName(directory);
    return ::stat(native.constData(), &info) == 0 && S_ISDIR(info.st_mode) &&
           ::access(native.constData(), W_OK | X_OK) == 0;
}

}  // namespace

ImageCache::ImageCache(const QString& directory, std::int64_t limitBytes)
    : directory_(directory), limit_(std::max<std::int64_t>(limitBytes, 0)) {
    UserDirectories::CreatePrivateDirectoryPath(directory_);
    if (!CanWriteDirectory(directory_)) {
        temporary_ = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/kelvane-images-XXXXXX"));
        if (temporary_->isValid()) directory_ = temporary_->path();
    }
}

ImageCache::~ImageCache() = default;

bool ImageCache::Holds(const QString& imageMd5, std::int64_t imageSize) const {
    const std::optional<QString> name = NameFor(imageMd5, imageSize);
    if (!name) return false;
    const QFileInfo file(directory_ + u'/' + *name);
    return file.isFile() && file.size() == imageSize;
}

std::optional<QString> ImageCache::NameFor(const QString& imageMd5, std::int64_t imageSize) {
    if (imageMd5.size() != 32 || imageSize < 0 || !std::all_of(imageMd5.begin(), imageMd5.end(), IsHexDigit))
        return std::nullopt;
    return imageMd5.toLower() + u'-' + QString::number(imageSize);
}

std::optional<FileSystem::SpoolFile> ImageCache::Find(const QString& imageMd5, std::int64_t imageSize) {
    const std::optional<QString> name = NameFor(imageMd5, imageSize);
    if (!name) return std::nullopt;
    const QByteArray path = FileSystem::EncodeName(directory_ + u'/' + *name);
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    FileSystem::SpoolFile image = FileSystem::SpoolFile::Adopt(fd);
    if (!HasListedContent(fd, imageMd5, imageSize)) {
        // Damaged, cut short or replaced: it would only be read and refused again next time.
        ::unlink(path.constData());
        const std::lock_guard lock(mutex_);
        Forget(*name);
        return std::nullopt;
    }
    // Its mtime says when it was used last; a refusal (another user's file) only makes it look older.
    ::futimens(fd, nullptr);
    const std::lock_guard lock(mutex_);
    if (indexLoaded_) Note(*name, imageSize, NowNs());
    return image;
}

void ImageCache::Keep(const QString& imageMd5, std::int64_t imageSize, const FileSystem::SpoolFile& image,
                      const std::optional<TMd5Digest>& arrivedMd5) {
    const std::optional<QString> name = NameFor(imageMd5, imageSize);
    if (!name || imageSize > limit_) return;
    // Only what the list says it is gets its name: a later install trusts the name after checking the content.
    if (!HasListedContent(image.Descriptor(), imageMd5, imageSize, arrivedMd5)) return;
    const QByteArray directory = FileSystem::EncodeName(directory_);
    // The directory exists (it was made with the cache); when it has gone, the link below fails anyway.
    struct statvfs space {};
    if (::statvfs(directory.constData(), &space) == 0 &&
        static_cast<std::int64_t>(space.f_bavail) * static_cast<std::int64_t>(space.f_frsize) <
            imageSize + keepFree_.load())
        return;
    const QByteArray path = directory + '/' + FileSystem::EncodeName(*name);
    // The spool file is whole, so a link straight to its name is as good as one renamed there. An image already
    // under that name (kept by another process, or a damaged one) is replaced the long way.
    if (!FileSystem::LinkUnderName(image.Descriptor(), path)) {
        const std::optional<QByteArray> incoming = PlaceIncoming(directory, image.Descriptor(), imageSize);
        if (!incoming) return;
        if (::rename(incoming->constData(), path.constData()) != 0) {
            ::unlink(incoming->constData());
            return;
        }
    }
    // A second link shares the spool file's old times; the image counts as used now. The name was made here a
    // moment ago; should something else have taken its place since, a link's own time is set, not its target's.
    ::utimensat(AT_FDCWD, path.constData(), nullptr, AT_SYMLINK_NOFOLLOW);
    const std::lock_guard lock(mutex_);
    LoadIndexOnce();
    Note(*name, imageSize, NowNs());
    Shrink();
}

void ImageCache::LoadIndexOnce() {
    if (indexLoaded_) return;
    indexLoaded_ = true;
    const std::int64_t now = NowNs();
    ForEachRegularFile(directory_, [&](const char* entry, const struct stat& info, int dir) {
        const QString name = FileSystem::DecodeName(entry);
        if (name.startsWith(QLatin1String(kIncomingPrefix))) {
            if (now - ModifiedNs(info) > kStaleIncomingNs) ::unlinkat(dir, entry, 0);
        } else if (IsImageName(name)) {
            Note(name, info.st_size, ModifiedNs(info));
        }
    });
}

void ImageCache::Note(const QString& name, std::int64_t size, std::int64_t usedNs) {
    Forget(name);
    entries_[name] = {size, usedNs};
    byUse_.insert({usedNs, name});
    totalBytes_ += size;
}

void ImageCache::Forget(const QString& name) {
    const auto found = entries_.find(name);
    if (found == entries_.end()) return;
    byUse_.erase({found->second.usedNs, name});
    totalBytes_ -= found->second.size;
    entries_.erase(found);
}

void ImageCache::Shrink() {
    const QString prefix = directory_ + u'/';
    while (totalBytes_ > limit_ && !byUse_.empty()) {
        const QString name = byUse_.begin()->second;
        // Another process may have removed it already, or may still read it: its open descriptor keeps the content.
        ::unlink(FileSystem::EncodeName(prefix + name).constData());
        Forget(name);
    }
}

ImageCache::Usage ImageCache::MeasureDirectory(const QString& directory) {
    Usage usage;
    ForEachRegularFile(directory, [&](const char* entry, const struct stat& info, int) {
        if (!IsImageName(FileSystem::DecodeName(entry))) return;
        ++usage.files;
        usage.bytes += info.st_size;
    });
    return usage;
}

ImageCache::Usage ImageCache::Clear() {
    const std::lock_guard lock(mutex_);
    entries_.clear();
    byUse_.clear();
    totalBytes_ = 0;
    indexLoaded_ = false;
    return ClearDirectory(directory_);
}

ImageCache::Usage ImageCache::ClearDirectory(const QString& directory) {
    Usage removed;
    ForEachRegularFile(directory, [&](const char* entry, const struct stat& info, int dir) {
        const QString name = FileSystem::DecodeName(entry);
        const bool image = IsImageName(name);
        if (!image && !name.startsWith(QLatin1String(kIncomingPrefix))) return;
        if (::unlinkat(dir, entry, 0) != 0 || !image) return;
        ++removed.files;
        removed.bytes += info.st_size;
    });
    return removed;
}

QString ImageCacheDirectory() {
    return ProgramCacheDirectory() + QStringLiteral("/images");
}

std::unique_ptr<ImageCache> OpenImageCache(const IniFile& settings) {
    const int mebibytes = ImageCacheSetting(settings);
    if (mebibytes == 0 || CacheDirectoryRefusal()) return nullptr;
    auto cache = std::make_unique<ImageCache>(ImageCacheDirectory(), std::int64_t{mebibytes} << 20);
    if (UserDirectories::WhyNotPrivate(cache->Directory())) return nullptr;
    return cache;
}

}  // namespace kelvane
