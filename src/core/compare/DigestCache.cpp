#include "core/compare/DigestCache.h"

#include <libdeflate.h>

#include <QFileInfo>
#include <QtEndian>
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "base/Error.h"
#include "core/settings/ProgramSettings.h"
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

// zlib's CRC-32 (libdeflate's, which uses the processor's carry-less multiply: a cache of 200,000 entries is 12 MiB).
std::uint32_t Crc32(const char* data, qsizetype size) {
    return libdeflate_crc32(0, data, static_cast<std::size_t>(size));
}

// The index's size for count entries: a power of two, at most 70 % used.
std::size_t IndexSizeFor(std::size_t count) {
    std::size_t size = 16;
    while (size * 7 < count * 10) size *= 2;
    return size;
}

// Reads exactly size bytes, or fails.
bool ReadFully(ReadOnlyFile& file, void* into, std::size_t size) {
    auto* at = static_cast<char*>(into);
    for (std::size_t have = 0; have < size;) {
        const std::int64_t got = file.Read(at + have, size - have);
        if (got <= 0) return false;
        have += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

std::size_t DigestCache::KeyHash::operator()(const Key& key) const noexcept {
    std::uint64_t hash = 0x9e3779b97f4a7c15u;
    for (const std::uint64_t part :
         {key.device, key.inode, static_cast<std::uint64_t>(key.size), static_cast<std::uint64_t>(key.modifiedNs),
          static_cast<std::uint64_t>(key.changedNs)}) {
        hash ^= part + 0x9e3779b97f4a7c15u + (hash << 6) + (hash >> 2);
    }
    // The table probes from the low bits: mix the high ones into them.
    hash ^= hash >> 31;
    hash *= 0xbf58476d1ce4e5b9u;
    hash ^= hash >> 32;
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

std::size_t DigestCache::SlotOf(const Key& key) const {
    const std::size_t mask = index_.size() - 1;
    std::size_t at = KeyHash{}(key)&mask;
    while (index_[at] != 0 && records_[index_[at] - 1].key != key) at = (at + 1) & mask;
    return at;
}

DigestCache::Record* DigestCache::Lookup(const Key& key) {
    if (index_.empty()) return nullptr;
    const std::uint32_t position = index_[SlotOf(key)];
    return position == 0 ? nullptr : &records_[position - 1];
}

void DigestCache::Reserve(std::size_t count) {
    records_.reserve(count);
    const std::size_t size = IndexSizeFor(count);
    if (size <= index_.size()) return;
    index_.assign(size, 0);
    for (std::size_t position = 0; position < records_.size(); ++position)
        index_[SlotOf(records_[position].key)] = static_cast<std::uint32_t>(position + 1);
}

void DigestCache::Assign(const Key& key, const Entry& entry) {
    if (Record* record = Lookup(key)) {
        record->entry = entry;
        return;
    }
    if (records_.size() == records_.capacity()) Reserve(std::max<std::size_t>(16, records_.size() * 2));
    Reserve(records_.size() + 1);
    const std::size_t at = SlotOf(key);
    records_.push_back({key, entry});
    index_[at] = static_cast<std::uint32_t>(records_.size());
}

void DigestCache::Load() {
    static_assert(sizeof(Record) == kEntrySize && offsetof(Record, entry.usedAt) == 40 &&
                  offsetof(Record, entry.digest) == 48);
    if (path_.isEmpty()) return;  // kept in memory only
    // Digests that someone else could have written would let him hide a changed file.
    if (UserDirectories::WhyNotPrivate(path_)) return;
    ReadOnlyFile file(path_);  // never blocks on a FIFO: only a regular file is read
    const std::optional<FileStatus> status = file.Status();
    const qsizetype largest = kHeaderSize + kEntrySize * static_cast<qsizetype>(maxEntries_);
    if (!status || !status->isRegular || status->size < kHeaderSize || status->size > largest) return;
    char header[kHeaderSize];
    if (!ReadFully(file, header, sizeof header)) return;
    const auto count = Get<std::uint64_t>(header + 16);
    if (std::memcmp(header, kMagic, sizeof kMagic) != 0 || Get<std::uint32_t>(header + 8) != kFormat ||
        count > maxEntries_ || status->size != kHeaderSize + kEntrySize * static_cast<qsizetype>(count))
        return;
    // The entries go straight into their places, checked there.
    std::vector<Record> records(static_cast<std::size_t>(count));
    const std::size_t bytes = records.size() * sizeof(Record);
    if (!ReadFully(file, records.data(), bytes) ||
        Crc32(reinterpret_cast<const char*>(records.data()), static_cast<qsizetype>(bytes)) !=
            Get<std::uint32_t>(header + 12))
        return;
    if constexpr (std::endian::native != std::endian::little) {
        for (Record& record : records) {
            for (std::uint64_t* part : {&record.key.device, &record.key.inode}) *part = qFromLittleEndian(*part);
            for (std::int64_t* part :
                 {&record.key.size, &record.key.modifiedNs, &record.key.changedNs, &record.entry.usedAt})
                *part = qFromLittleEndian(*part);
        }
    }
    // A key written twice keeps its last entry, in the place of its first.
    records_ = std::move(records);
    index_.assign(IndexSizeFor(records_.size()), 0);
    std::size_t kept = 0;
    for (std::size_t position = 0; position < records_.size(); ++position) {
        const Record record = records_[position];
        const std::size_t at = SlotOf(record.key);
        if (index_[at] != 0) {
            records_[index_[at] - 1].entry = record.entry;
            continue;
        }
        records_[kept] = record;
        index_[at] = static_cast<std::uint32_t>(++kept);
    }
    records_.resize(kept);
}

std::optional<TMd5Digest> DigestCache::Find(const FileStatus& file) {
    const std::int64_t nowSeconds = Now() / kNanosecondsPerSecond;
    // Lookups share the lock: the comparison's workers look up a file each, at once, and must not queue.
    const std::shared_lock lock(mutex_);
    Record* found = Lookup(KeyOf(file));
    if (!found) return std::nullopt;
    // Two lookups of the same file may both note its use; they write the same kind of value, untorn.
    const std::atomic_ref<std::int64_t> usedAt(found->entry.usedAt);
    if (usedAt.load(std::memory_order_relaxed) < nowSeconds - kUseRefreshSeconds) {
        usedAt.store(nowSeconds, std::memory_order_relaxed);
        changed_.store(true, std::memory_order_relaxed);
    }
    return found->entry.digest;
}

void DigestCache::Store(const FileStatus& file, const TMd5Digest& digest, std::int64_t lookedAt) {
    // Like git's racy-timestamp rule, at the coarsest time stamps a file system keeps (whole seconds): a change
    // after the look gets a time stamp at or after the start of the look's second, so only files last changed
    // before that second are sure to show any later change in their key.
    const std::int64_t secondOfLook = lookedAt / kNanosecondsPerSecond * kNanosecondsPerSecond;
    if (file.modifiedNs >= secondOfLook || file.changedNs >= secondOfLook) return;
    const std::unique_lock lock(mutex_);
    Assign(KeyOf(file), Entry{lookedAt / kNanosecondsPerSecond, digest});
    changed_ = true;
}

std::size_t DigestCache::Size() const {
    const std::shared_lock lock(mutex_);
    return records_.size();
}

void DigestCache::Save() {
    const std::unique_lock lock(mutex_);
    if (!changed_ || path_.isEmpty()) return;
    std::vector<Record> trimmed;
    if (records_.size() > maxEntries_) {
        trimmed = records_;
        std::nth_element(trimmed.begin(), trimmed.begin() + static_cast<std::ptrdiff_t>(maxEntries_), trimmed.end(),
                         [](const Record& a, const Record& b) { return a.entry.usedAt > b.entry.usedAt; });
        trimmed.resize(maxEntries_);
    }
    const std::vector<Record>& kept = trimmed.empty() ? records_ : trimmed;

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
    return DigestCacheEnabled(settings) ? OpenSharedDigestCache() : nullptr;
}

bool DigestCacheEnabled(const IniFile& settings) {
    return settings.ReadInteger(kSettingsSection, QStringLiteral("DigestCache"), 1) != 0;
}

std::unique_ptr<DigestCache> OpenSharedDigestCache() {
    if (CacheDirectoryRefusal()) return nullptr;
    return std::make_unique<DigestCache>(ProgramCacheDirectory() + QStringLiteral("/digests"));
}

}  // namespace kelvane
