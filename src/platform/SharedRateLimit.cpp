/*
 * Keeps a token bucket that Take drains and Refill tops up from the elapsed steady time, both
 * under one mutex; WaitTime turns a deficit into a delay.
 */
#include "platform/SharedRateLimit.h"

#include <algorithm>

namespace kelvane {

SharedRateLimit::SharedRateLimit(qint64 bytesPerSecond)
    : rate_(std::max<qint64>(bytesPerSecond, 1)), capacity_(std::max<qint64>(rate_ / 4, 1)), filled_(Clock::now()) {}

void SharedRateLimit::Refill(Clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - filled_).count();
    filled_ = now;
    // For example, 0.1 s at 1000 B/s adds 100 tokens, never past capacity.
    tokens_ = std::min(tokens_ + seconds * static_cast<double>(rate_), static_cast<double>(capacity_));
}

void SharedRateLimit::Take(qint64 count) {
    const std::lock_guard lock(mutex_);
    Refill(Clock::now());
    tokens_ -= static_cast<double>(count);
}

SharedRateLimit::Clock::duration SharedRateLimit::WaitTime() {
    const std::lock_guard lock(mutex_);
    Refill(Clock::now());
    if (tokens_ >= 0) return Clock::duration::zero();
    // For example, -500 tokens at 1000 B/s gives a wait of 0.5 s.
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(-tokens_ / static_cast<double>(rate_)));
}

}  // namespace kelvane
