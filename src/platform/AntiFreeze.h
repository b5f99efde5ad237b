#pragma once

#include <chrono>

namespace kelvane {

// While an AntiFreeze exists, every HTTP transfer of the process keeps the window responsive: it processes
// pending Qt events after each received piece of a body and whenever the network has been quiet for
// kIdleInterval. Without one, transfers process no events at all. At most one exists per process; it registers
// itself while it lives, and creating a second one throws std::logic_error. It acts only on the thread that created
// it (the window's): a transfer or wait on a worker thread never processes events.
class AntiFreeze {
public:
    static constexpr std::chrono::milliseconds kIdleInterval{250};

    AntiFreeze();
    ~AntiFreeze();

    AntiFreeze(const AntiFreeze&) = delete;
    AntiFreeze& operator=(const AntiFreeze&) = delete;

    // Whether one exists right now and belongs to the calling thread.
    static bool IsActive();

    // Processes the pending events of the calling thread when one exists (and an application object does);
    // otherwise does nothing.
    static void ProcessMessages();
};

}  // namespace kelvane
