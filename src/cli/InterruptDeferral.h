#pragma once

#include <csignal>

namespace kelvane::cli {

// While one exists, SIGINT, SIGTERM and SIGHUP only note that they came (and the first one writes notice, when
// given, on a line of its own to standard error). When it ends, the previous handling is restored and, with
// Afterwards::Raise, the first signal that came is raised again, so the process stops once the work in between is
// done; with Afterwards::Forget the program goes on and ends by the work's own result.
class InterruptDeferral {
public:
    enum class Afterwards { Raise, Forget };

    explicit InterruptDeferral(Afterwards afterwards = Afterwards::Raise, const char* notice = nullptr);
    ~InterruptDeferral();

    InterruptDeferral(const InterruptDeferral&) = delete;
    InterruptDeferral& operator=(const InterruptDeferral&) = delete;

private:
    struct sigaction previous_[3]{};
    Afterwards afterwards_;
};

// While one exists (and no InterruptDeferral over it), SIGINT writes notice on a line of its own to standard error
// and then ends the process by the signal as before (a shell shows 130): for the phase of a command in which an
// interrupt leaves everything as it was, so that the user hears so.
class InterruptNotice {
public:
    explicit InterruptNotice(const char* notice);
    ~InterruptNotice();

    InterruptNotice(const InterruptNotice&) = delete;
    InterruptNotice& operator=(const InterruptNotice&) = delete;

private:
    struct sigaction previous_ {};
};

}  // namespace kelvane::cli
