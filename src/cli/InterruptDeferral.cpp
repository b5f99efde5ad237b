#include "InterruptDeferral.h"

namespace kelvane::cli {
namespace {

constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};
volatile std::sig_atomic_t caught = 0;

extern "C" void NoteSignal(int signal) {
    if (caught == 0) caught = signal;
}

}  // namespace

InterruptDeferral::InterruptDeferral() {
    caught = 0;
    struct sigaction noting {};
    noting.sa_handler = NoteSignal;
    sigemptyset(&noting.sa_mask);
    noting.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &noting, &previous_[i]);
}

InterruptDeferral::~InterruptDeferral() {
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &previous_[i], nullptr);
    if (const int signal = caught; signal != 0) std::raise(signal);
}

}  // namespace kelvane::cli
