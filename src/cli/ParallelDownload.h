#pragma once

#include <QByteArray>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include "core/InstallPlan.h"
#include "core/InstallSession.h"
#include "platform/HttpClient.h"

namespace kelvane::cli {

// How far the downloads are; bytes count what has arrived, of finished and running transfers alike.
struct DownloadStatus {
    std::size_t filesDone = 0;
    std::int64_t bytesReceived = 0;
};

struct DownloadResult {
    std::int64_t bytesReceived = 0;          // of the images that arrived whole
    std::vector<std::int64_t> imageSizes;    // per image in list order: its size if it arrived whole, else 0
    std::optional<std::size_t> failedImage;  // the first image in list order whose download failed
    std::exception_ptr failure;              // and its error
};

// Fetches every image of the plan into a spool file of the session and hands it to the session's unpacker as
// soon as it has arrived, one worker thread per client (a client is never shared between threads). Images are
// handed out in list order. Once one fails, no further image is started, images after it
// that are still arriving are dropped, and those before it run to their end, so the failure reported is the one
// a one-by-one download in list order would have met first. observe runs on the calling thread about every
// interval while the workers run, and once when they have ended.
DownloadResult DownloadImages(const InstallPlan& plan, InstallSession& session, std::vector<HttpClient>& clients,
                              const std::function<void(const DownloadStatus&)>& observe,
                              std::chrono::milliseconds interval);

}  // namespace kelvane::cli
