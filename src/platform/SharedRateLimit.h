#pragma once

#include <QtGlobal>
#include <chrono>
#include <mutex>

namespace kelvane {

// A bound on the bytes a second that several transfers receive together: every client of an install's downloads
// holds the same one, so their sum stays under it, averaged over about a second. A token bucket: the bytes a
// transfer receives are taken from it (it may fall below zero by one piece), it fills at the rate and holds at most
// a quarter of a second's worth, so a pause is never followed by a burst of more than that. Thread-safe.
class SharedRateLimit {
public:
    using Clock = std::chrono::steady_clock;

    explicit SharedRateLimit(qint64 bytesPerSecond);
    SharedRateLimit(const SharedRateLimit&) = delete;
    SharedRateLimit& operator=(const SharedRateLimit&) = delete;

    qint64 BytesPerSecond() const { return rate_; }

    // Counts count bytes received.
    void Take(qint64 count);
    // How long a transfer must hold back before it receives more: zero while the bucket is not empty.
    Clock::duration WaitTime();

private:
    void Refill(Clock::time_point now);

    const qint64 rate_;
    const qint64 capacity_;
    std::mutex mutex_;
    double tokens_ = 0;
    Clock::time_point filled_;
};

}  // namespace kelvane
