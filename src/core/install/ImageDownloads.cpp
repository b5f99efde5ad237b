#include "core/install/ImageDownloads.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "core/install/InstallRecord.h"
#include "core/settings/ProgramSettings.h"

namespace kelvane {
namespace {

constexpr std::size_t kNoFailure = std::numeric_limits<std::size_t>::max();
// However many retries a setting allows, no pause grows past this.
constexpr std::chrono::milliseconds kLongestRetryDelay{60'000};

// A cancel is an atomic the caller sets and nobody notifies, so waits look at it this often.
constexpr std::chrono::milliseconds kCancelLook{50};

class Downloads {
public:
    // Without a session (a fetch) each image only goes into the cache.
    Downloads(const InstallPlan& plan, InstallSession* session, const DownloadOptions& options, std::size_t workers)
        : plan_(plan),
          session_(session),
          options_(options),
          received_(std::make_unique<std::atomic<std::int64_t>[]>(workers)),
          workers_(workers),
          imageSizes_(plan.images.size(), 0),
          running_(workers) {
        for (std::size_t w = 0; w < workers; ++w) received_[w] = 0;
    }

    void Work(std::size_t worker, HttpClient& client) {
        // The client may be the window's, whose own handler moves the bar on the window's thread: it must not run
        // here, and it comes back afterwards.
        HttpClient::WorkHandler ownHandler = client.SetWorkHandler({});
        HttpClient::StopCheck ownStopCheck = client.SetStopCheck({});
        for (;;) {
            const std::size_t i = next_.fetch_add(1);
            if (i >= plan_.images.size() || Stopping(i)) break;
            client.SetWorkHandler([this, worker](qint64 count) { received_[worker] = count; });
            client.SetStopCheck([this, i] { return Stopping(i); });
            try {
                auto [image, size] = Obtain(i, worker, client);
                received_[worker] = 0;
                imageSizes_[i] = size;
                finishedBytes_ += size;
                listedBytesDone_ += plan_.images[i].imageSize;
                ++finishedFiles_;
                if (session_) session_->Downloaded(i, std::move(image), size);
            } catch (...) {
                received_[worker] = 0;
                // A transfer ended for another image's failure or for a cancel has not failed itself.
                if (!Stopping(i)) NoteFailure(i, std::current_exception());
            }
        }
        client.SetWorkHandler(std::move(ownHandler));
        client.SetStopCheck(std::move(ownStopCheck));
        const std::lock_guard lock(mutex_);
        if (--running_ == 0) changed_.notify_all();
    }

    // True once every worker has ended; otherwise waits up to interval.
    bool WaitForEnd(std::chrono::milliseconds interval) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, interval, [this] { return running_ == 0; });
    }

    DownloadStatus TakeStatus() {
        DownloadStatus status;
        status.filesDone = finishedFiles_.load();
        status.bytesReceived = finishedBytes_.load();
        status.listedBytesDone = listedBytesDone_.load();
        status.unpackedBytes = session_ ? session_->UnpackedBytes() : 0;
        for (std::size_t w = 0; w < workers_; ++w) status.bytesReceived += received_[w].load();
        const std::lock_guard lock(mutex_);
        status.retries = std::exchange(retries_, {});
        return status;
    }

    DownloadResult Result() {
        DownloadResult result;
        if (firstFailure_.load() != kNoFailure) {
            result.failedImage = firstFailure_.load();
            result.failure = failure_;
        }
        result.cancelled = Cancelled();
        result.bytesReceived = finishedBytes_.load();
        result.filesFromCache = fromCache_.load();
        result.bytesFromCache = bytesFromCache_.load();
        result.imageSizes = imageSizes_;
        return result;
    }

private:
    bool Cancelled() const { return options_.cancel != nullptr && options_.cancel->load(); }
    // Whether image's transfer is to end now: the caller cancelled, or another image failed for good.
    bool Stopping(std::size_t image) const {
        const std::size_t failed = firstFailure_.load();
        return Cancelled() || (failed != kNoFailure && failed != image);
    }

    struct Obtained {
        FileSystem::SpoolFile file;
        qint64 size = 0;
    };

    // Image i in a spool file, and its length: from the cache, or downloaded with its retries (and then kept in
    // the cache).
    Obtained Obtain(std::size_t i, std::size_t worker, HttpClient& client) {
        const PlannedImage& image = plan_.images[i];
        if (options_.cache) {
            // The cache hands out only an image of the listed size.
            if (std::optional<FileSystem::SpoolFile> cached = options_.cache->Find(image.imageMd5, image.imageSize)) {
                ++fromCache_;
                bytesFromCache_ += image.imageSize;
                return {std::move(*cached), image.imageSize};
            }
        }
        if (options_.cacheOnly)
            throw SourceError(QStringLiteral("Das Abbild ist nicht im Abbild-Cache, und ohne Netz lässt es sich nicht "
                                             "laden."));
        FileSystem::SpoolFile spool =
            session_ ? session_->NewSpoolFile() : FileSystem::SpoolFile::Create(SpoolDirectory());
        const qint64 ceiling = std::max(image.imageSize, 0);
        int pausesTaken = 0;
        // Attempts since the last one that brought bytes: a connection cut while the body came is the source's
        // line, not the source, so its retry asks for the rest at once however often that happens (each one still
        // counts against the retries).
        int sinceProgress = 0;
        RunningMd5 arrived;  // the image's digest as it is written, so the cache need not read it back
        qint64 length = 0;
        for (int attempt = 1;; ++attempt) {
            ++sinceProgress;
            // What an earlier attempt left is the start of the body; a whole body that still failed (its end never
            // confirmed) is fetched again from the start. A new spool file is empty.
            qint64 have = attempt == 1 ? 0 : spool.Size();
            try {
                if (have >= ceiling && have > 0) {
                    spool.Clear();
                    have = 0;
                }
                length = client.GetToFile(image.url, spool.Descriptor(), ceiling, have, &arrived);
                break;
            } catch (const TransferError& error) {
                if (!error.MayPassOnRetry() || attempt > options_.retries || Stopping(i)) throw;
                const bool dropped = error.WhatFailed() == TransferError::Cause::Dropped;
                received_[worker] = spool.Size();
                if (dropped && spool.Size() > have) sinceProgress = 1;
                std::chrono::milliseconds delay{0};
                {
                    const std::lock_guard lock(mutex_);
                    delay = RetryPause(sinceProgress, dropped, pausesTaken, options_.firstRetryDelay,
                                       std::uniform_real_distribution<double>(0.0, 1.0)(random_));
                    retries_.push_back({i, attempt + 1, options_.retries + 1, delay, error.message()});
                }
                if (delay.count() > 0) ++pausesTaken;
                if (!PauseUnlessStopping(i, delay)) throw;
            }
        }
        if (options_.cache) options_.cache->Keep(image.imageMd5, image.imageSize, spool, arrived.DigestOf(length));
        return {std::move(spool), length};
    }

    // False when the downloads are to end meanwhile: this image is no longer wanted.
    bool PauseUnlessStopping(std::size_t image, std::chrono::milliseconds delay) {
        const auto until = std::chrono::steady_clock::now() + delay;
        std::unique_lock lock(mutex_);
        while (!Stopping(image)) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= until) return true;
            changed_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(until - now, kCancelLook));
        }
        return false;
    }

    void NoteFailure(std::size_t image, std::exception_ptr error) {
        {
            const std::lock_guard lock(mutex_);
            if (image >= firstFailure_.load()) return;  // two failed at once: the earlier in list order is told
            firstFailure_ = image;
            failure_ = std::move(error);
        }
        changed_.notify_all();  // ends the retry pauses of the other images
    }

    const InstallPlan& plan_;
    InstallSession* session_;
    const DownloadOptions& options_;
    std::unique_ptr<std::atomic<std::int64_t>[]> received_;  // the running transfer of each worker
    const std::size_t workers_;
    std::vector<std::int64_t> imageSizes_;  // each written only by the worker of its image, read once all have ended

    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> firstFailure_{kNoFailure};
    std::atomic<std::size_t> finishedFiles_{0};
    std::atomic<std::size_t> fromCache_{0};
    std::atomic<std::int64_t> bytesFromCache_{0};
    std::atomic<std::int64_t> finishedBytes_{0};
    std::atomic<std::int64_t> listedBytesDone_{0};

    std::mutex mutex_;
    std::condition_variable changed_;  // a worker ended, or an image failed for good
    std::size_t running_;
    std::exception_ptr failure_;
    std::vector<RetryNotice> retries_;
    std::mt19937 random_{std::random_device{}()};  // the retry pauses' spread
};

}  // namespace

std::chrono::milliseconds RetryPause(int attempt, bool dropped, int pausesTaken, std::chrono::milliseconds first,
                                     double random) {
    if (attempt == 1 && dropped) return std::chrono::milliseconds(0);
    const double base =
        static_cast<double>(first.count()) * static_cast<double>(std::int64_t{1} << std::min(pausesTaken, 20));
    const double spread = base * (0.5 + std::clamp(random, 0.0, 1.0));
    const double longest = static_cast<double>(kLongestRetryDelay.count());
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(spread, longest)));
}

DownloadResult DownloadImages(const InstallPlan& plan, InstallSession& session, const std::vector<HttpClient*>& clients,
                              const DownloadOptions& options, const std::function<void(const DownloadStatus&)>& observe,
                              std::chrono::milliseconds interval) {
    const std::size_t workers = std::min(clients.size(), plan.images.size());
    if (options.cache) options.cache->KeepFreeAtLeast(plan.contentSize);
    Downloads downloads(plan, &session, options, workers);
    {
        std::vector<std::jthread> threads;
        threads.reserve(workers);
        for (std::size_t w = 0; w < workers; ++w)
            threads.emplace_back([&downloads, &clients, w] { downloads.Work(w, *clients[w]); });
        while (!downloads.WaitForEnd(interval)) {
            if (observe) observe(downloads.TakeStatus());
        }
    }
    if (observe) observe(downloads.TakeStatus());
    DownloadResult result = downloads.Result();
    // A one-by-one install creates each image's directories just before its download, so after a failed download
    // the directories of the images up to the failing one exist, and no others; after the last download all of
    // them. The same ones are made here, in the same order.
    // A cancel makes none: the installation stays as the user found it, but for what the unpacker had begun.
    const std::size_t prepared = result.cancelled     ? 0
                                 : result.failedImage ? *result.failedImage + 1
                                                      : plan.images.size();
    DestinationDirectories directories;
    for (std::size_t i = 0; i < prepared; ++i) directories.Prepare(plan.images[i]);
    return result;
}

DownloadResult FetchImages(const InstallPlan& plan, const std::vector<HttpClient*>& clients,
                           const DownloadOptions& options, const std::function<void(const DownloadStatus&)>& observe,
                           std::chrono::milliseconds interval) {
    const std::size_t workers = std::min(clients.size(), plan.images.size());
    // Nothing is unpacked after a fetch, so the cache needs to leave no room for the files.
    if (options.cache) options.cache->KeepFreeAtLeast(0);
    Downloads downloads(plan, nullptr, options, workers);
    {
        std::vector<std::jthread> threads;
        threads.reserve(workers);
        for (std::size_t w = 0; w < workers; ++w)
            threads.emplace_back([&downloads, &clients, w] { downloads.Work(w, *clients[w]); });
        while (!downloads.WaitForEnd(interval)) {
            if (observe) observe(downloads.TakeStatus());
        }
    }
    if (observe) observe(downloads.TakeStatus());
    return downloads.Result();
}

InstallCancelled::InstallCancelled()
    : Error(QStringLiteral("Die Installation wurde abgebrochen; es wurde nichts geschrieben.")) {}

DownloadClients::DownloadClients(HttpClient& first, int downloads, std::size_t images, const IniFile& settings)
    : all_{&first} {
    const std::size_t wanted =
        std::min(static_cast<std::size_t>(std::max(downloads, 1)), std::max<std::size_t>(images, 1));
    while (all_.size() < wanted) {
        HttpClient& client = *further_.emplace_back(std::make_unique<HttpClient>());
        ApplyTransferLimits(settings, client);
        // The first client's proxy and its rate limit go for all: one limit shared by every download bounds their
        // sum, and a proxy or limit given for this run (kelvane-cli's --limit-rate) holds for each of them.
        client.SetProxy(first.Proxy());
        client.SetRateLimit(first.RateLimit());
        client.CopyCookiesFrom(first);
        all_.push_back(&client);
    }
}

void InstallImages(const InstallPlan& plan, const std::vector<HttpClient*>& clients, const DownloadOptions& options,
                   const std::function<void(const DownloadStatus&)>& observe, std::chrono::milliseconds interval) {
    InstallSession session(plan, SpoolDirectory());
    const DownloadResult downloads = DownloadImages(plan, session, clients, options, observe, interval);
    if (downloads.cancelled) throw InstallCancelled();
    if (downloads.failure) {
        RecordFailedInstall(plan, downloads.bytesReceived, FailureMessage(downloads.failure));
        std::rethrow_exception(downloads.failure);
    }
    CommitObserved(session, downloads, plan, observe, interval);
}

void CommitObserved(InstallSession& session, const DownloadResult& downloads, const InstallPlan& plan,
                    const std::function<void(const DownloadStatus&)>& observe, std::chrono::milliseconds interval) {
    const auto status = [&] {
        DownloadStatus now;
        now.filesDone = plan.images.size();
        now.bytesReceived = downloads.bytesReceived;
        now.listedBytesDone = plan.totalSize;
        now.unpackedBytes = session.UnpackedBytes();
        now.committing = true;
        return now;
    };
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::exception_ptr failure;
    std::thread committer([&] {
        try {
            session.Commit(downloads.bytesReceived);
        } catch (...) {
            failure = std::current_exception();
        }
        {
            const std::lock_guard lock(mutex);
            done = true;
        }
        ended.notify_all();
    });
    for (;;) {
        {
            std::unique_lock lock(mutex);
            if (ended.wait_for(lock, interval, [&] { return done; })) break;
        }
        if (observe) observe(status());
    }
    committer.join();
    if (observe) observe(status());
    if (failure) std::rethrow_exception(failure);
}

}  // namespace kelvane
