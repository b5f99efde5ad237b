/*
 * Counts file reads in one directory through a non-blocking inotify descriptor watching IN_ACCESS,
 * and gives tests a sleep that crosses into the next wall-clock second.
 */
#include "support/ReadWatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <QFile>
#include <chrono>
#include <thread>

namespace kelvane::test {

ReadWatch::ReadWatch(const QString& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    // A failed watch closes the descriptor and leaves fd_ at -1, which IsValid reports.
    if (fd_ >= 0 && ::inotify_add_watch(fd_, QFile::encodeName(dir).constData(), IN_ACCESS) < 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

ReadWatch::~ReadWatch() {
    if (fd_ >= 0) ::close(fd_);
}

int ReadWatch::Drain() {
    int events = 0;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;) {
        // Events vary in size, a fixed header plus len bytes of name, so stepping by that size
        // counts each event in the buffer.
        for (ssize_t at = 0; at < got; ++events)
            at += static_cast<ssize_t>(sizeof(inotify_event) + reinterpret_cast<inotify_event*>(buffer + at)->len);
    }
    return events;
}

void WaitForNextSecond() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    std::this_thread::sleep_until(floor<seconds>(now) + seconds(1) + milliseconds(20));
}

}  // namespace kelvane::test
