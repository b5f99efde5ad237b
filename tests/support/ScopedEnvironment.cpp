/*
 * Set records each variable's earlier value, or that it was unset, before applying the new one;
 * the destructor replays those records.
 */
#include "support/ScopedEnvironment.h"

#include <QtGlobal>

namespace kelvane::test {
namespace {

void Apply(const char* name, const std::optional<QByteArray>& value) {
    if (value)
        qputenv(name, *value);
    else
        qunsetenv(name);
}

}  // namespace

ScopedEnvironment::~ScopedEnvironment() {
    // Newest first, so a variable set twice ends at its value from before the first Set.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) Apply(it->name, it->value);
}

void ScopedEnvironment::Set(const char* name, const std::optional<QByteArray>& value) {
    saved_.push_back({name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt});
    Apply(name, value);
}

}  // namespace kelvane::test
