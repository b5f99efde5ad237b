#pragma once

#include <QString>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "digest/md5.h"
#include <utility>

#include "platform/FileSystem.h"

namespace kelvane {

class IniFile;

// Downloaded images kept for the next install, so that an install retried after a failure, or a way back to a
// version installed before, fetches only what it does not have yet. An image is named by the "LZMA-MD5" and
// "LZMA-Größe" its row lists ("<md5>-<size>", the digest in lower case) and is used only after its size and MD5
// have been read back and found equal to the listed ones. A file appears under its name only whole (written
// under a hidden name, then renamed), so two processes may share the directory. The cache holds at most its
// limit; the images used least recently go first. Every failure of the cache is silent: it can make an install
// fetch more, never fail.
class ImageCache {
public:
    // The cache in directory (created with mode 0700 when missing). A directory that cannot be made or written
    // gives a private temporary directory instead, removed with this object: retries of this run still find
    // their images.
    ImageCache(const QString& directory, std::int64_t limitBytes);
    ~ImageCache();

    ImageCache(const ImageCache&) = delete;
    ImageCache& operator=(const ImageCache&) = delete;

    // An image is kept only while its file system keeps at least this much free beside it: the install that is
    // running still needs the room for the files it writes.
    void KeepFreeAtLeast(std::int64_t bytes) { keepFree_ = std::max<std::int64_t>(bytes, 0); }

    const QString& Directory() const { return directory_; }
    bool IsTemporary() const { return temporary_ != nullptr; }
    std::int64_t LimitBytes() const { return limit_; }

    // The name an image with this listed digest and size has here; nothing when the listed values cannot name
    // one (a digest that is not 32 hexadecimal digits, a negative size): such an image is never cached.
    static std::optional<QString> NameFor(const QString& imageMd5, std::int64_t imageSize);

    // Whether the cache holds an image under its listed MD5 and size, judged by its name and length alone, so that
    // looking neither reads nor touches it; an install still checks it before use.
    bool Holds(const QString& imageMd5, std::int64_t imageSize) const;

    // The cached image, opened for reading at offset 0, when it has the listed size and MD5; it then counts as
    // used just now. A file under that name that does not match is removed. Safe from any thread.
    std::optional<FileSystem::SpoolFile> Find(const QString& imageMd5, std::int64_t imageSize);

    // Keeps a downloaded image (read from offset 0, the descriptor's offset untouched) when it has the listed
    // size and MD5, then drops the least recently used images until the cache fits its limit. An image larger
    // than the whole limit is not kept. Safe from any thread. arrivedMd5, when known, is the digest of the image's
    // whole content taken while it was written (RunningMd5); the image is then not read back for it.
    void Keep(const QString& imageMd5, std::int64_t imageSize, const FileSystem::SpoolFile& image,
              const std::optional<TMd5Digest>& arrivedMd5 = std::nullopt);

    struct Usage {
        std::int64_t files = 0;
        std::int64_t bytes = 0;
    };
    // What the directory holds now, images of other processes included.
    Usage Measure() const { return MeasureDirectory(directory_); }
    // Removes every image and every unfinished one; returns what was removed.
    Usage Clear();

    // The same for a cache directory that is not open (kelvane-cli cache); a missing directory holds nothing.
    static Usage MeasureDirectory(const QString& directory);
    static Usage ClearDirectory(const QString& directory);

private:
    struct Entry {
        std::int64_t size = 0;
        std::int64_t usedNs = 0;  // mtime: when the image was kept or last used
    };

    void LoadIndexOnce();                                                    // with mutex_ held
    void Note(const QString& name, std::int64_t size, std::int64_t usedNs);  // with mutex_ held
    void Forget(const QString& name);                                        // with mutex_ held
    void Shrink();                                                           // with mutex_ held

    QString directory_;
    std::unique_ptr<QTemporaryDir> temporary_;
    std::int64_t limit_;
    std::atomic<std::int64_t> keepFree_{0};

    std::mutex mutex_;
    bool indexLoaded_ = false;
    std::unordered_map<QString, Entry> entries_;        // looked up once or twice for every image kept
    std::set<std::pair<std::int64_t, QString>> byUse_;  // (usedNs, name), the least recently used first
    std::int64_t totalBytes_ = 0;
};

// The image cache of this user, $XDG_CACHE_HOME/kelvane/images, bounded by "ImageCacheMiB" (read as strictly as
// the time-outs); nothing when that is 0.
std::unique_ptr<ImageCache> OpenImageCache(const IniFile& settings);

// The directory OpenImageCache uses.
QString ImageCacheDirectory();

}  // namespace kelvane
