#include "platform/AntiFreeze.h"

#include <QCoreApplication>
#include <atomic>
#include <stdexcept>

namespace kelvane {

namespace {
std::atomic<const AntiFreeze*> g_registered{nullptr};
}

AntiFreeze::AntiFreeze() {
    const AntiFreeze* expected = nullptr;
    if (!g_registered.compare_exchange_strong(expected, this))
        throw std::logic_error("Es darf nur ein AntiFreeze im Prozess geben; es besteht schon eines.");
}

AntiFreeze::~AntiFreeze() {
    const AntiFreeze* expected = this;
    g_registered.compare_exchange_strong(expected, nullptr);
}

bool AntiFreeze::IsActive() {
    return g_registered.load() != nullptr;
}

void AntiFreeze::ProcessMessages() {
    if (IsActive() && QCoreApplication::instance() != nullptr) QCoreApplication::processEvents();
}

}  // namespace kelvane
