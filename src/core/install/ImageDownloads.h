#pragma once

#include <QString>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/install/ImageCache.h"
#include "core/install/InstallPlan.h"
#include "core/install/InstallSession.h"
#include "platform/HttpClient.h"

namespace kelvane {

class IniFile;

// A download that failed and is tried again after a pause.
struct RetryNotice {
    std::size_t image = 0;
    int attempt = 0;   // the attempt that comes next: 2 for the first retry
    int attempts = 0;  // 1 + the retries allowed
    std::chrono::milliseconds delay{0};
    QString reason;  // the failure's message
};

// How far the downloads are. Bytes count what has arrived, of finished and running transfers alike; an image taken
// from the cache counts whole at once.
struct DownloadStatus {
    std::size_t filesDone = 0;
    std::int64_t bytesReceived = 0;
    std::int64_t listedBytesDone = 0;  // the "LZMA-Größe" values of the finished images, summed
    std::int64_t unpackedBytes = 0;    // content written by the unpacker so far (of plan.contentSize)
    std::vector<RetryNotice> retries;  // begun since the status before
    bool committing = false;           // every image is in; the commit runs and no cancel stops it any more
};

struct DownloadResult {
    std::int64_t bytesReceived = 0;          // of the images that arrived whole, the cached ones included
    std::size_t filesFromCache = 0;          // taken from the image cache without a request
    std::int64_t bytesFromCache = 0;         // their images' bytes, of bytesReceived
    std::vector<std::int64_t> imageSizes;    // per image in list order: its size if it arrived whole, else 0
    std::optional<std::size_t> failedImage;  // the image whose download failed for good first
    std::exception_ptr failure;              // and its error
    bool cancelled = false;                  // the caller's cancel ended the downloads
};

struct DownloadOptions {
    ImageCache* cache = nullptr;  // none: every image is fetched, none is kept
    int retries = 3;              // further attempts after a dropped connection, a time-out or a 5xx
    std::chrono::milliseconds firstRetryDelay{1000};  // the first pause, doubled for each further one
    // Set to true (on any thread) to end every transfer within a fraction of a second and start no further one.
    const std::atomic<bool>* cancel = nullptr;
    // Take every image from the cache and send no request: an image the cache does not hold fails as the source's.
    bool cacheOnly = false;
};

// The pause before a retry of one image. The first retry after a dropped connection goes at once: the server
// answered, only the connection was cut. (DownloadImages counts attempt from the last attempt that brought bytes,
// so every cut that follows arriving bytes goes again at once.) Every other retry waits first, twice first for each
// pause that image has already taken, times a factor between 0.5 and 1.5 drawn from random (in [0, 1)), so that
// workers cut at the same moment do not wait and resume together; never longer than 60 s.
std::chrono::milliseconds RetryPause(int attempt, bool dropped, int pausesTaken, std::chrono::milliseconds first,
                                     double random);

// An install that its caller cancelled before its first rename: nothing was written.
class InstallCancelled : public Error {
public:
    InstallCancelled();
};

// Fetches every image of the plan into a spool file of the session and hands it to the session's unpacker as
// soon as it has arrived, one worker thread per client (a client is never shared between threads; with one client
// strictly one image at a time). Images are handed out in list order; the unpacker creates each image's
// directories before it writes the image, and after a failed download those of every image up to the failed one
// exist, as after a download one by one. An image the cache holds with its listed size and MD5 is taken from there
// without a request; every downloaded image that has them is kept there.
//
// A dropped connection, a time-out or a 5xx answer is tried again up to options.retries times, each after the pause
// RetryPause gives (a connection cut while the body arrived at once every time, any other dropped connection at once
// the first time); a retry asks only for the bytes still missing when
// the server can send them (a Range request). The first image that fails for good ends every other transfer at once
// (also one that has stalled or waits for its retry), no further image is started, and its failure is the one reported.
// A cancel ends them the same way without a failure.
//
// observe runs on the calling thread (never on a worker) about every interval while the workers run, and once
// when they have ended; a window processes its events there.
DownloadResult DownloadImages(const InstallPlan& plan, InstallSession& session, const std::vector<HttpClient*>& clients,
                              const DownloadOptions& options, const std::function<void(const DownloadStatus&)>& observe,
                              std::chrono::milliseconds interval);

// The downloads of DownloadImages without an install behind them: every image of the plan that options.cache does
// not hold yet is fetched (retried and resumed alike) and kept there, and nothing else is written. The result tells
// what arrived; whether the cache still holds each image is for the caller to look at (a full disk keeps none).
DownloadResult FetchImages(const InstallPlan& plan, const std::vector<HttpClient*>& clients,
                           const DownloadOptions& options, const std::function<void(const DownloadStatus&)>& observe,
                           std::chrono::milliseconds interval);

// The clients of an install's downloads: first (the client that fetched the manifest, set up by its owner) and
// further ones up to `downloads` in all, never more than the plan has images. Each further one gets the transfer
// limits of settings, first's proxy, first's rate limit (shared, so it bounds the sum of all downloads) and the
// cookies first holds now, so the server sees every connection as part of one run; a server that keeps one thread
// per connection sees exactly as many as downloads run at once.
class DownloadClients {
public:
    DownloadClients(HttpClient& first, int downloads, std::size_t images, const IniFile& settings);
    const std::vector<HttpClient*>& All() const { return all_; }

private:
    std::vector<std::unique_ptr<HttpClient>> further_;
    std::vector<HttpClient*> all_;
};

// The install as the download window runs it: the session (its checks of the target, of the free space and its
// stale-file cleanup first), DownloadImages over clients, the first failed download raised with nothing written
// (InstallCancelled for a cancel), then the commit (CommitObserved), which a cancel no longer stops.
void InstallImages(const InstallPlan& plan, const std::vector<HttpClient*>& clients, const DownloadOptions& options,
                   const std::function<void(const DownloadStatus&)>& observe, std::chrono::milliseconds interval);

// Waits for the unpacker and commits (InstallSession::Commit) on a thread of its own, while observe keeps running
// on the calling thread about every interval with the final download figures and the unpacked bytes, so that a
// window repaints and takes clicks during the flush and the renames. Raises the commit's failure.
void CommitObserved(InstallSession& session, const DownloadResult& downloads, const InstallPlan& plan,
                    const std::function<void(const DownloadStatus&)>& observe, std::chrono::milliseconds interval);

}  // namespace kelvane
