/*
 * Keeps one process-wide registration of the live AntiFreeze and its creating thread in two
 * atomics. The constructor claims the slot, the destructor frees it only if it still holds this
 * object, and ProcessMessages pumps Qt events only on the owning thread.
 */
#include "platform/AntiFreeze.h"

#include <QCoreApplication>
#include <atomic>
#include <stdexcept>
#include <thread>

namespace kelvane {

namespace {
std::atomic<const AntiFreeze*> g_registered{nullptr};
// The thread that created the registered one: the only thread whose events it may process.
std::atomic<std::thread::id> g_owner{};
}  // namespace

AntiFreeze::AntiFreeze() {
    const AntiFreeze* expected = nullptr;
    // Compare-exchange makes a second construction fail, even a concurrent one, instead of
    // overwriting the registered object.
    if (!g_registered.compare_exchange_strong(expected, this))
        throw std::logic_error("Es darf nur ein AntiFreeze im Prozess geben; es besteht schon eines.");
    g_owner = std::this_thread::get_id();
}

AntiFreeze::~AntiFreeze() {
    const AntiFreeze* expected = this;
    if (g_registered.compare_exchange_strong(expected, nullptr)) g_owner = std::thread::id{};
}

bool AntiFreeze::IsActive() {
    return g_registered.load() != nullptr && g_owner.load() == std::this_thread::get_id();
}

void AntiFreeze::ProcessMessages() {
    if (IsActive() && QCoreApplication::instance() != nullptr) QCoreApplication::processEvents();
}

}  // namespace kelvane
