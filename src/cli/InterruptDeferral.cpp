#include "InterruptDeferral.h"

#include <unistd.h>

#include <cstring>

namespace kelvane::cli {
namespace {

constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};
volatile std::sig_atomic_t caught = 0;
// Set before the handlers and read only by them: write(2) is all a handler may do with it.
const char* noticeText = nullptr;
std::size_t noticeLength = 0;

extern "C" void NoteSignal(int signal) {
    if (caught != 0) return;
    caught = signal;
    if (noticeText) {
        // The terminal has echoed "^C" on the progress line; the notice starts a line of its own.
        const ssize_t ignored = ::write(STDERR_FILENO, noticeText, noticeLength);
        (void)ignored;
    }
}

}  // namespace

InterruptDeferral::InterruptDeferral(Afterwards afterwards, const char* notice) : afterwards_(afterwards) {
    caught = 0;
    noticeText = notice;
    noticeLength = notice ? std::strlen(notice) : 0;
    struct sigaction noting {};
    noting.sa_handler = NoteSignal;
    sigemptyset(&noting.sa_mask);
    noting.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &noting, &previous_[i]);
}

InterruptDeferral::~InterruptDeferral() {
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &previous_[i], nullptr);
    noticeText = nullptr;
    if (const int signal = caught; signal != 0 && afterwards_ == Afterwards::Raise) std::raise(signal);
}

namespace {

const char* interruptNoticeText = nullptr;
std::size_t interruptNoticeLength = 0;

// Runs with the default handling already back (SA_RESETHAND), so raising the signal again ends the process by it.
extern "C" void SayInterrupted(int signal) {
    if (interruptNoticeText) {
        const ssize_t ignored = ::write(STDERR_FILENO, interruptNoticeText, interruptNoticeLength);
        (void)ignored;
    }
    std::raise(signal);
}

}  // namespace

InterruptNotice::InterruptNotice(const char* notice) {
    interruptNoticeText = notice;
    interruptNoticeLength = std::strlen(notice);
    struct sigaction saying {};
    saying.sa_handler = SayInterrupted;
    sigemptyset(&saying.sa_mask);
    saying.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &saying, &previous_);
}

InterruptNotice::~InterruptNotice() {
    sigaction(SIGINT, &previous_, nullptr);
}

}  // namespace kelvane::cli
