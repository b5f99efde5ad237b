#pragma once

#include <QString>
#include <functional>

#include "base/Error.h"

namespace kelvane::test {

// The message of the kelvane::Error that action throws, or "(no error)" when it throws none, so that a missing
// failure shows in the comparison with the expected message.
inline QString ErrorMessageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& error) {
        return error.message();
    }
    return QStringLiteral("(no error)");
}

}  // namespace kelvane::test
