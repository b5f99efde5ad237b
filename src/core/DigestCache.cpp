#include "core/DigestCache.h"

#include <zlib.h>

#include <QFileInfo>
#include <QtEndian>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "base/Error.h"
#include "core/ProgramSettings.h"
#include "platform/FileSystem.h"
#include "platform/UserDirectories.h"

namespace kelvane {
namespace {

// The file: a header of magic, format, CRC-32 of the entries and their number, then the entries, all
// little-endian. Anything else at that path, or a torn write, fails the checks and is ignored.
constexpr char kMagic[8] = {'K', 'V', 'D', 'I', 'G', 'E', 'S', 'T'};
constexpr std::uint32_t kFormat = 1;
constexpr qsizetype kHeaderSize = 24;
constexpr qsizetype kEntrySize = 64;  // device, inode, size, mtime, ctime, last use: 8 bytes each; digest: 16

// An entry used again is written back with its new time at most once a day, so that comparing an unchanged
// installation does not rewrite the cache every time.
constexpr std::int64_t kUseRefreshSeconds = 24 * 60 * 60;
constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;

std::int64_t SystemClock() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

template <typename T>
void Put(QByteArray& out, T value) {
    const T little = qToLittleEndian(value);
    out.append(reinterpret_cast<const char*>(&little), sizeof little);
}

template <typename T>
T Get(const char* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return qFromLittleEndian(value);
}

std::uint32_t Crc32(const char* data, qsizetype size) {
    return static_cast<std::uint32_t>(
        ::crc32_z(::crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(data), static_cast<z_size_t>(size)));
}

// The whole file, or nothing when it is not a regular file of a plausible size. Never blocks on a FIFO.
std::optional<QByteArray> ReadCacheFile(const QString& path, qsizetype largest) {
    // Digests that someone else could have written would let him hide a changed file.
    if (UserDirectories::WhyNotPrivate(path)) return std::nullopt;
    ReadOnlyFile file(path);
    const std::optional<FileStatus> status = file.Status();
    if (!status || !status->isRegular || status->size < kHeaderSize || status->size > largest) return std::nullopt;
    QByteArray bytes(static_cast<qsizetype>(status->size), Qt::Uninitialized);
    qsizetype have = 0;
    while (have < bytes.size()) {
        const std::int64_t got = file.Read(bytes.data() + have, static_cast<std::size_t>(bytes.size() - have));
        if (got <= 0) return std::nullopt;
        have += static_cast<qsizetype>(got);
    }
    return bytes;
}

}  // namespace

std::size_t DigestCache::KeyHash::operator()(const Key& key) const noexcept {
    std::uint64_t hash = 0x9e3779b97f4a7c15u;
    for (const std::uint64_t part :
         {key.device, key.inode, static_cast<std::uint64_t>(key.size), static_cast<std::uint64_t>(key.modifiedNs),
          static_cast<std::uint64_t>(key.changedNs)}) {
        hash ^= part + 0x9e3779b97f4a7c15u + (hash << 6) + (hash >> 2);
    }
    return static_cast<std::size_t>(hash);
}

DigestCache::DigestCache(QString path, std::size_t maxEntries, Clock clock)
    : path_(std::move(path)), maxEntries_(maxEntries), clock_(clock ? std::move(clock) : Clock(SystemClock)) {
    Load();
}

std::int64_t DigestCache::Now() const {
    return clock_();
}

DigestCache::Key DigestCache::KeyOf(const FileStatus& file) {
    return {file.device, file.inode, file.size, file.modifiedNs, file.changedNs};
}

void DigestCache::Load() {
    const qsizetype largest = kHeaderSize + kEntrySize * static_cast<qsizetype>(maxEntries_);
    const std::optional<QByteArray> bytes = ReadCacheFile(path_, largest);
    if (!bytes) return;
    const char* data = bytes->constData();
    const auto count = Get<std::uint64_t>(data + 16);
    if (std::memcmp(data, kMagic, sizeof kMagic) != 0 || Get<std::uint32_t>(data + 8) != kFormat ||
        count > maxEntries_ || bytes->size() != kHeaderSize + kEntrySize * static_cast<qsizetype>(count) ||
        Crc32(data + kHeaderSize, bytes->size() - kHeaderSize) != Get<std::uint32_t>(data + 12))
        return;
    entries_.reserve(static_cast<std::size_t>(count));
    for (const char* at = data + kHeaderSize; at < data + bytes->size(); at += kEntrySize) {
        const Key key{Get<std::uint64_t>(at), Get<std::uint64_t>(at + 8), Get<std::int64_t>(at + 16),
                      Get<std::int64_t>(at + 24), Get<std::int64_t>(at + 32)};
        Entry entry{{}, Get<std::int64_t>(at + 40)};
        std::memcpy(entry.digest.data(), at + 48, entry.digest.size());
        entries_.insert_or_assign(key, entry);
    }
}

std::optional<TMd5Digest> DigestCache::Find(const FileStatus& file) {
    const std::int64_t nowSeconds = Now() / kNanosecondsPerSecond;
    const std::lock_guard lock(mutex_);
    const auto found = entries_.find(KeyOf(file));
    if (found == entries_.end()) return std::nullopt;
    if (found->second.usedAt < nowSeconds - kUseRefreshSeconds) {
        found->second.usedAt = nowSeconds;
        changed_ = true;
    }
    return found->second.digest;
}

void DigestCache::Store(const FileStatus& file, const TMd5Digest& digest, std::int64_t lookedAt) {
    // Like git's racy-timestamp rule, at the coarsest time stamps a file system keeps (whole seconds): a change
    // after the look gets a time stamp at or after the start of the look's second, so only files last changed
    // before that second are sure to show any later change in their key.
    const std::int64_t secondOfLook = lookedAt / kNanosecondsPerSecond * kNanosecondsPerSecond;
    if (file.modifiedNs >= secondOfLook || file.changedNs >= secondOfLook) return;
    const std::lock_guard lock(mutex_);
    entries_.insert_or_assign(KeyOf(file), Entry{digest, lookedAt / kNanosecondsPerSecond});
    changed_ = true;
}

std::size_t DigestCache::Size() const {
    const std::lock_guard lock(mutex_);
    return entries_.size();
}

void DigestCache::Save() {
    const std::lock_guard lock(mutex_);
    if (!changed_) return;
    std::vector<std::pair<Key, Entry>> kept(entries_.begin(), entries_.end());
    if (kept.size() > maxEntries_) {
        std::nth_element(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(maxEntries_), kept.end(),
                         [](const auto& a, const auto& b) { return a.second.usedAt > b.second.usedAt; });
        kept.resize(maxEntries_);
    }

    QByteArray entries;
    entries.reserve(kEntrySize * static_cast<qsizetype>(kept.size()));
    for (const auto& [key, entry] : kept) {
        Put(entries, key.device);
        Put(entries, key.inode);
        Put(entries, key.size);
        Put(entries, key.modifiedNs);
        Put(entries, key.changedNs);
        Put(entries, entry.usedAt);
        entries.append(reinterpret_cast<const char*>(entry.digest.data()), static_cast<qsizetype>(entry.digest.size()));
    }
    QByteArray file(kMagic, sizeof kMagic);
    Put(file, kFormat);
    Put(file, Crc32(entries.constData(), entries.size()));
    Put(file, static_cast<std::uint64_t>(kept.size()));
    file += entries;

    // A cache is not worth a flush to the disk: a file torn by a crash fails its check and is rebuilt.
    if (!UserDirectories::CreatePrivateDirectoryPath(QFileInfo(path_).path())) return;
    try {
        FileSystem::WritePendingFile(path_, file, FileSystem::PendingNaming::UnnamedWherePossible).Commit();
    } catch (const Error&) {
        return;
    }
    changed_ = false;
}

std::unique_ptr<DigestCache> OpenDigestCache(const IniFile& settings) {
    if (settings.ReadInteger(kSettingsSection, QStringLiteral("DigestCache"), 1) == 0) return nullptr;
    if (CacheDirectoryRefusal()) return nullptr;
    return std::make_unique<DigestCache>(ProgramCacheDirectory() + QStringLiteral("/digests"));
}

}  // namespace kelvane
