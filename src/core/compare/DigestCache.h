#pragma once

#include <QString>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "digest/md5.h"
#include "platform/IniFile.h"
#include "platform/ReadOnlyFile.h"

namespace kelvane {

// Digests of files already read, so that comparing an unchanged installation again costs a look at each file
// instead of reading it. An entry is keyed by device, inode, size, mtime and ctime, and is used only while all of
// them are unchanged. The cache lives in one file that any number of processes load and replace whole (the last
// writer wins); a file that is damaged or not ours is ignored and replaced, never trusted. Every failure to read or
// write it is silent: without a cache the comparison only reads more. Safe to use from several threads.
class DigestCache {
public:
    // The wall clock in nanoseconds since the epoch, as the file system stamps files.
    using Clock = std::function<std::int64_t()>;

    static constexpr std::size_t kDefaultMaxEntries = 200'000;

    // Loads the cache file at path (nothing when it is missing or damaged). An empty path keeps the cache in memory
    // only: it knows what this run read itself, and nothing is loaded or saved.
    explicit DigestCache(QString path, std::size_t maxEntries = kDefaultMaxEntries, Clock clock = {});

    DigestCache(const DigestCache&) = delete;
    DigestCache& operator=(const DigestCache&) = delete;

    // The moment to pass to Store: take it before the file's status is read.
    std::int64_t Now() const;

    // The digest recorded for a file whose status is exactly this one.
    std::optional<TMd5Digest> Find(const FileStatus& file);

    // Records the digest of a file read with this status, which was taken at lookedAt (from Now()). A file changed
    // in the same second as that look could change again without its times showing it, so it is not recorded:
    // the next comparison reads it again.
    void Store(const FileStatus& file, const TMd5Digest& digest, std::int64_t lookedAt);

    // Writes the cache file when anything changed, keeping the entries used most recently when there are more than
    // the bound. The file is replaced whole; a failure (a read-only home) leaves it as it was.
    void Save();

    std::size_t Size() const;
    const QString& Path() const { return path_; }

private:
    struct Key {
        std::uint64_t device;
        std::uint64_t inode;
        std::int64_t size;
        std::int64_t modifiedNs;
        std::int64_t changedNs;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept;
    };
    struct Entry {
        std::int64_t usedAt;  // seconds since the epoch; the oldest go first when the cache is full
        TMd5Digest digest;
    };

    // Laid out as an entry of the file (little-endian), so that loading reads the entries into their places.
    struct Record {
        Key key;
        Entry entry;
    };

    static Key KeyOf(const FileStatus& file);
    void Load();
    // The index slot that holds key, or the free slot where it would go (the index is not empty).
    std::size_t SlotOf(const Key& key) const;
    // The record of key, or null. The caller holds mutex_ (or is the constructor).
    Record* Lookup(const Key& key);
    // Sets key's entry, taking a free slot when it has none yet.
    void Assign(const Key& key, const Entry& entry);
    // Room for this many entries without growing again.
    void Reserve(std::size_t count);

    QString path_;
    std::size_t maxEntries_;
    Clock clock_;
    mutable std::shared_mutex mutex_;  // shared by lookups, whole for changes
    // The entries in the order they came (no allocation per entry, so that loading, looking up and letting go
    // of hundreds of thousands costs little), found through an open-addressed index of their positions + 1
    // (0: free), a power of two in size and at most 70 % used.
    std::vector<Record> records_;
    std::vector<std::uint32_t> index_;
    std::atomic<bool> changed_ = false;
};

// The cache the window and kelvane-cli share, $XDG_CACHE_HOME/kelvane/digests (~/.cache/kelvane/digests), loaded;
// none when the setting "DigestCache" is 0.
std::unique_ptr<DigestCache> OpenDigestCache(const IniFile& settings);
// Whether the setting "DigestCache" leaves the cache on.
bool DigestCacheEnabled(const IniFile& settings);
// The shared cache loaded whatever the setting says; none where its directory is not the user's own.
std::unique_ptr<DigestCache> OpenSharedDigestCache();

}  // namespace kelvane
