/*
 * Downloads images in parallel. Worker threads and the calling thread share one Downloads object.
 * next_ hands out image indices in rising order, and firstFailure_ holds the lowest index that
 * failed. Per-worker counters track running transfers, and atomic totals track finished ones.
 * DownloadImages starts one jthread per worker and polls Status on its own thread until WaitForEnd
 * reports that every worker has ended. It then lets the threads join and reads Result.
 */
#include "ParallelDownload.h"

#include <atomic>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

namespace kelvane::cli {
namespace {

// Every real index is below this value, so checks like i > firstFailure_ stay false until a
// failure is noted.
constexpr std::size_t kNoFailure = std::numeric_limits<std::size_t>::max();

// Thrown from a transfer's work handler to drop an image that comes after a failed one; the client aborts the
// transfer and leaves the buffer empty.
struct Superseded {};

class Downloads {
public:
    Downloads(const InstallPlan& plan, InstallSession& session, std::size_t workers)
        : plan_(plan),
          session_(session),
          received_(std::make_unique<std::atomic<std::int64_t>[]>(workers)),
          workers_(workers),
          imageSizes_(plan.images.size(), 0),
          running_(workers) {
        // Each worker's running count starts at zero before any thread reads it.
        for (std::size_t w = 0; w < workers; ++w) received_[w] = 0;
    }

    void Work(std::size_t worker, HttpClient& client) {
        for (;;) {
            // fetch_add gives each index to exactly one worker.
            const std::size_t i = next_.fetch_add(1);
            // Images before a noted failure still go ahead. For example, after image 3 fails, a
            // worker drawing 2 continues but one drawing 5 stops.
            if (i >= plan_.images.size() || i > firstFailure_.load()) break;
            // The client calls this with the bytes received so far. Throwing Superseded aborts a
            // transfer once an earlier image has failed.
            client.SetWorkHandler([this, worker, i](qint64 count) {
                if (i > firstFailure_.load()) throw Superseded{};
                received_[worker] = count;
            });
            try {
                FileSystem::SpoolFile image = DownloadImage(session_, plan_, i, client);
                // The running count is cleared before the finished total grows. A Status call in
                // between may miss the image's bytes but never counts them twice.
                received_[worker] = 0;
                imageSizes_[i] = image.Size();
                finishedBytes_ += image.Size();
                ++finishedFiles_;
                session_.Downloaded(i, std::move(image));
            } catch (...) {
                received_[worker] = 0;
                NoteFailure(i, std::current_exception());
            }
        }
        // The client keeps no handler that captures this object past its work.
        client.SetWorkHandler({});
        const std::lock_guard lock(mutex_);
        // The count drops under the mutex, so the predicate in WaitForEnd cannot miss the last
        // worker ending.
        if (--running_ == 0) ended_.notify_all();
    }

    // True once every worker has ended; otherwise waits up to interval.
    bool WaitForEnd(std::chrono::milliseconds interval) {
        std::unique_lock lock(mutex_);
        return ended_.wait_for(lock, interval, [this] { return running_ == 0; });
    }

    DownloadStatus Status() const {
        DownloadStatus status;
        status.filesDone = finishedFiles_.load();
        status.bytesReceived = finishedBytes_.load();
        // Adds each worker's running transfer to the bytes of finished images.
        for (std::size_t w = 0; w < workers_; ++w) status.bytesReceived += received_[w].load();
        return status;
    }

    DownloadResult Result() {
        DownloadResult result;
        if (firstFailure_.load() != kNoFailure) {
            result.failedImage = firstFailure_.load();
            result.failure = failure_;
        }
        result.bytesReceived = finishedBytes_.load();
        result.imageSizes = imageSizes_;
        return result;
    }

private:
    void NoteFailure(std::size_t image, std::exception_ptr error) {
        const std::lock_guard lock(mutex_);
        // Keeps the lowest failed index. If image 5 fails and then image 3, the failure becomes 3;
        // a later failure of 4 is ignored.
        if (image >= firstFailure_.load()) return;  // a later image, or one dropped for an earlier failure
        firstFailure_ = image;
        failure_ = std::move(error);
    }

    const InstallPlan& plan_;
    InstallSession& session_;
    std::unique_ptr<std::atomic<std::int64_t>[]> received_;  // the running transfer of each worker
    const std::size_t workers_;
    std::vector<std::int64_t> imageSizes_;  // each written only by the worker of its image, read once all have ended

    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> firstFailure_{kNoFailure};
    std::atomic<std::size_t> finishedFiles_{0};
    std::atomic<std::int64_t> finishedBytes_{0};

    std::mutex mutex_;
    std::condition_variable ended_;
    std::size_t running_;
    std::exception_ptr failure_;
};

}  // namespace

DownloadResult DownloadImages(const InstallPlan& plan, InstallSession& session, std::vector<HttpClient>& clients,
                              const std::function<void(const DownloadStatus&)>& observe,
                              std::chrono::milliseconds interval) {
    // With no images there are no workers. running_ starts at 0, so the wait ends at once.
    const std::size_t workers = std::min(clients.size(), plan.images.size());
    Downloads downloads(plan, session, workers);
    {
        // Leaving this block destroys the jthreads, which joins them before the final Status and
        // Result.
        std::vector<std::jthread> threads;
        threads.reserve(workers);
        for (std::size_t w = 0; w < workers; ++w)
            threads.emplace_back([&downloads, &clients, w] { downloads.Work(w, clients[w]); });
        while (!downloads.WaitForEnd(interval)) {
            if (observe) observe(downloads.Status());
        }
    }
    // Runs even when the loop never called observe, for example with no images.
    if (observe) observe(downloads.Status());
    return downloads.Result();
}

}  // namespace kelvane::cli
