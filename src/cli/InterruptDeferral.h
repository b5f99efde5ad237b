#pragma once

#include <csignal>

namespace kelvane::cli {

// While one exists, SIGINT, SIGTERM and SIGHUP only note that they came; when it ends, the previous handling is
// restored and the first signal that came is raised again, so the process stops once the work in between is done.
class InterruptDeferral {
public:
    InterruptDeferral();
    ~InterruptDeferral();

    InterruptDeferral(const InterruptDeferral&) = delete;
    InterruptDeferral& operator=(const InterruptDeferral&) = delete;

private:
    struct sigaction previous_[3]{};
};

}  // namespace kelvane::cli
