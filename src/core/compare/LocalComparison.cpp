#include "core/compare/LocalComparison.h"

#include <fcntl.h>
#include <unistd.h>

#include <QStringEncoder>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/Error.h"
#include "core/compare/DigestCache.h"
#include "core/source/TargetPaths.h"
#include "digest/md5.h"
#include "platform/FileMd5.h"
#include "platform/FileSystem.h"

namespace kelvane {

std::int64_t LocalFileSize(const QString& path) {
    return FileSystem::FileLength(path);
}

namespace {

// What the walk found of one file, before it is written as text.
struct LocalLook {
    bool exists = false;
    std::int64_t size = 0;
    TMd5Digest digest{};
};

// The look as the list shows it. A text equal to the row's (a file that matches, the usual case) is the row's own
// string, shared: a walk makes no strings for the files that match.
LocalFileState TextsOf(const LocalLook& look, const ComparisonRow* row = nullptr) {
    if (!look.exists) return {};
    char digits[24];
    const char* const end = std::to_chars(std::begin(digits), std::end(digits), look.size).ptr;
    const QLatin1StringView sizeText(digits, end - digits);
    LocalFileState state{true, {}, {}};
    state.sizeText = row && row->targetSize == sizeText ? row->targetSize : QString(sizeText);
    state.md5Text = row && Md5HexEquals(look.digest, row->targetMd5) ? row->targetMd5 : Md5ToHex(look.digest);
    return state;
}

// Size and digest of a file opened for reading, with the status fstat gave right after the open. lookedAt
// (from the cache's clock) was taken before that status.
LocalLook HashOpenFile(ReadOnlyFile& file, const std::optional<FileStatus>& status, DigestCache* cache,
                       std::int64_t lookedAt) {
    const bool regular = status && status->isRegular;
    const std::int64_t size = regular ? status->size : 0;
    std::optional<TMd5Digest> digest;
    if (cache && regular) digest = cache->Find(*status);
    if (!digest) {
        digest = OpenFileMd5(file, static_cast<std::uint64_t>(size));
        if (cache && regular) cache->Store(*status, *digest, lookedAt);
    }
    return {true, size, *digest};
}

LocalLook HashFile(const QString& path, DigestCache* cache) {
    const std::int64_t lookedAt = cache ? cache->Now() : 0;
    // One open serves the length and the digest.
    auto [file, status] = FileSystem::OpenForReading(path);
    return HashOpenFile(file, status, cache, lookedAt);
}

// What the cache knows of a file that has just been found with this status, if anything. A known file is not
// opened: its status says its content is the one read before. Whether it could be opened is still asked
// (accessError() gives 0 or the reason), so that a file this user may no longer read stops the walk with the
// message and exit status it gets without the cache; path() names it.
template <typename AccessError, typename Path>
std::optional<LocalLook> FromCache(const FileStatus& status, DigestCache* cache, AccessError&& accessError,
                                   Path&& path) {
    if (!cache) return std::nullopt;
    const std::optional<TMd5Digest> digest = cache->Find(status);
    if (!digest) return std::nullopt;
    if (const int error = accessError()) throw LocalFilesError(FileSystem::OpenForReadingError(path(), error));
    return LocalLook{true, status.size, *digest};
}

// The look at one file by its full path, as every file was looked at before the target was opened once per walk.
LocalLook InspectByFullPath(const QString& path, DigestCache* cache) {
    // The existence test looks before anything is opened, so that nothing but a regular file is ever opened. Its
    // status is the digest cache's key as well: a file the cache knows is not looked at a second time.
    const std::optional<FileStatus> status = FileSystem::RegularFileStatus(path);
    if (!status) return {};
    if (auto known = FromCache(
            *status, cache, [&] { return FileSystem::ReadAccessError(path); }, [&] { return path; }))
        return *known;
    // Unknown to the cache: the digest is then taken with the open file's own status, the one it belongs to.
    return HashFile(path, cache);
}

// A text name in the system's bytes (UTF-8), in a buffer each thread keeps for its next name: no allocation per
// row of a walk. Valid until the thread's next call.
const QByteArray& SystemBytesOf(QStringView name) {
    thread_local QByteArray bytes;
    bytes.resize(name.size() * 3);  // the most UTF-8 needs for a UTF-16 unit; grows only
    char* const end = QStringEncoder(QStringEncoder::Utf8).appendToBuffer(bytes.data(), name);
    bytes.truncate(end - bytes.constData());
    return bytes;
}

// The target directory, opened once for a walk, so that the look at each file and its open follow only the row's
// own path rather than the target's whole path again; a directory replaced during the walk is not followed. Where
// the target cannot be opened (missing, not a directory, no descriptor left) or a name is not text (FileSystem::
// DecodeName), the file is looked at by its full path, which then gives what it always gave.
class TargetDirectory {
public:
    explicit TargetDirectory(const QString& path) : path_(path), fd_(Open(path)), readAccess_(fd_) {}
    ~TargetDirectory() {
        if (fd_ >= 0) ::close(fd_);
    }
    TargetDirectory(const TargetDirectory&) = delete;
    TargetDirectory& operator=(const TargetDirectory&) = delete;

    LocalLook Inspect(const QString& relativePath, DigestCache* cache) const {
        if (!IsSafeRelativePath(relativePath)) return {};
        // The full path only for a message, or where the target could not be used.
        const auto path = [&] { return LocalPath(path_, relativePath); };
        if (fd_ < 0 || !FileSystem::IsTextName(relativePath)) return InspectByFullPath(path(), cache);
        const QByteArray& relative = SystemBytesOf(relativePath);
        const std::optional<FileStatus> status = FileSystem::RegularFileStatusAt(fd_, relative);
        if (!status) return {};
        const auto accessError = [&] { return readAccess_.ErrorAt(relative, *status); };
        if (auto known = FromCache(*status, cache, accessError, path)) return *known;
        // Unknown to the cache: the digest is then taken with the open file's own status, the one it belongs to.
        const std::int64_t lookedAt = cache ? cache->Now() : 0;
        ReadOnlyFile file(fd_, relative);
        if (!file.IsOpen()) throw LocalFilesError(FileSystem::OpenForReadingError(path(), file.OpenError()));
        const std::optional<FileStatus> opened = file.Status();
        if (opened && opened->isDirectory) throw LocalFilesError(FileSystem::OpenForReadingError(path(), EISDIR));
        return HashOpenFile(file, opened, cache, lookedAt);
    }

private:
    static int Open(const QString& path) {
        if (!FileSystem::IsTextName(path) || path.isEmpty()) return -1;
        return ::open(path.toUtf8().constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }

    QString path_;
    int fd_ = -1;
    FileSystem::ReadAccessCheck readAccess_;
};

}  // namespace

LocalFileState InspectLocalFile(const QString& targetDirectory, const QString& relativePath, DigestCache* cache) {
    return TextsOf(TargetDirectory(targetDirectory).Inspect(relativePath, cache));
}

LocalFileState HashLocalFile(const QString& path, DigestCache* cache) {
    return TextsOf(HashFile(path, cache));
}

bool DiffersFromManifest(const LocalFileState& local, const QString& targetSize, const QString& targetMd5) {
    if (!local.exists) return true;
    return local.sizeText != targetSize || local.md5Text != targetMd5;
}

namespace {

RowComparison CompareRow(const TargetDirectory& target, const ComparisonRow& row, DigestCache* cache) {
    RowComparison result;
    result.local = TextsOf(target.Inspect(row.caption, cache), &row);
    result.differs = DiffersFromManifest(result.local, row.targetSize, row.targetMd5);
    return result;
}

std::size_t WorkerCount(int requested, std::size_t rows) {
    std::size_t workers = requested > 0 ? static_cast<std::size_t>(requested) : std::thread::hardware_concurrency();
    workers = std::clamp<std::size_t>(workers, 1, kMaxComparisonWorkers);
    return std::min(workers, rows);
}

// Rows are taken in order, a few at a time, by whichever worker is free; each result waits in its slot until every
// row before it has been handed over. A worker hands over each batch at once and wakes the caller's thread only when
// it waits for a row of that batch; the caller then takes every row that is ready with one look, so that it wakes
// and locks about once a batch rather than once a row. The batches stay small enough that every worker gets several.
class ParallelComparison {
public:
    ParallelComparison(const TargetDirectory& target, std::span<const ComparisonRow> rows, DigestCache* cache,
                       std::size_t workers)
        : target_(target),
          rows_(rows),
          cache_(cache),
          batch_(std::clamp<std::size_t>(rows.size() / (workers * 8), 1, kLargestBatch)),
          slots_(rows.size()) {}

    void Run(std::size_t workers, const RowSink& apply) {
        std::vector<std::jthread> pool;  // joined before Run returns, however it returns
        for (std::size_t w = 0; w < workers; ++w) pool.emplace_back([this](std::stop_token stop) { Work(stop); });
        for (std::size_t row = 0; row < rows_.size();) {
            // The slots up to ready are filled and no worker touches them again.
            for (const std::size_t ready = AwaitFrom(row); row < ready; ++row) {
                Slot& slot = slots_[row];
                // Leaving here, also by the error, stops the workers and waits for the files they are reading.
                if (slot.error) std::rethrow_exception(slot.error);
                apply(row, *slot.result);
                // Its texts share the row's strings, which the caller may let go once the row is applied.
                slot.result.reset();
            }
        }
    }

private:
    struct Slot {
        std::optional<RowComparison> result;
        std::exception_ptr error;
    };

    void Work(const std::stop_token& stop) {
        std::vector<Slot> done;
        done.reserve(batch_);
        while (!stop.stop_requested()) {
            const std::size_t first = next_.fetch_add(batch_);
            // Past a row that failed nothing more is needed: the walk ends there.
            if (first >= rows_.size() || first > firstFailure_.load()) return;
            const std::size_t end = std::min(first + batch_, rows_.size());
            done.clear();
            for (std::size_t row = first; row < end && row <= firstFailure_.load(); ++row) {
                Slot& slot = done.emplace_back();
                try {
                    slot.result = CompareRow(target_, rows_[row], cache_);
                } catch (...) {
                    slot.error = std::current_exception();
                    for (std::size_t seen = firstFailure_.load(); row < seen;)
                        if (firstFailure_.compare_exchange_weak(seen, row)) break;
                    break;
                }
            }
            bool awaited = false;
            {
                const std::lock_guard lock(mutex_);
                for (std::size_t i = 0; i < done.size(); ++i) slots_[first + i] = std::move(done[i]);
                awaited = awaited_ >= first && awaited_ < first + done.size();
            }
            if (awaited) ready_.notify_one();
        }
    }

    static bool Filled(const Slot& slot) { return slot.result || slot.error; }

    // Waits until row is ready and gives the end of the run of ready rows that starts there.
    std::size_t AwaitFrom(std::size_t row) {
        std::unique_lock lock(mutex_);
        awaited_ = row;
        ready_.wait(lock, [&] { return Filled(slots_[row]); });
        awaited_ = kNone;
        std::size_t end = row + 1;
        while (end < slots_.size() && Filled(slots_[end])) ++end;
        return end;
    }

    static constexpr std::size_t kLargestBatch = 32;
    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

    const TargetDirectory& target_;
    std::span<const ComparisonRow> rows_;
    DigestCache* cache_;
    const std::size_t batch_;
    std::vector<Slot> slots_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::size_t awaited_ = kNone;  // the row the caller's thread waits for, under mutex_
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> firstFailure_{std::numeric_limits<std::size_t>::max()};
};

}  // namespace

void CompareInstallation(const QString& targetDirectory, std::span<const ComparisonRow> rows, const RowSink& apply,
                         const ComparisonOptions& options) {
    FileSystem::RequireTextName(targetDirectory);
    // What was read before a failure is worth keeping too.
    struct SaveCache {
        DigestCache* cache;
        ~SaveCache() {
            if (cache) cache->Save();
        }
    } saveCache{options.cache};
    const TargetDirectory target(targetDirectory);
    const std::size_t workers = WorkerCount(options.workers, rows.size());
    if (workers <= 1) {
        for (std::size_t row = 0; row < rows.size(); ++row) apply(row, CompareRow(target, rows[row], options.cache));
        return;
    }
    ParallelComparison(target, rows, options.cache, workers).Run(workers, apply);
}

QStringList ChangedSinceComparison(const QString& targetDirectory, std::span<const ComparedFile> compared,
                                   DigestCache* cache) {
    QStringList changed;
    const TargetDirectory target(targetDirectory);
    for (const ComparedFile& file : compared) {
        bool same = false;
        try {
            const LocalFileState now = TextsOf(target.Inspect(file.relativePath, cache));
            same = now.exists == file.local.exists && now.sizeText == file.local.sizeText &&
                   now.md5Text.compare(file.local.md5Text, Qt::CaseInsensitive) == 0;
        } catch (const Error&) {
        }
        if (!same) changed.append(file.relativePath);
    }
    if (cache) cache->Save();
    return changed;
}

}  // namespace kelvane
