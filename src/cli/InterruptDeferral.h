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

}  // namespace kelvane::cli
