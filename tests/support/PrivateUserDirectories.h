#pragma once

#include <QTemporaryDir>

#include "support/ScopedEnvironment.h"

namespace kelvane::test {

// Points XDG_CACHE_HOME and XDG_CONFIG_HOME at a fresh temporary directory for the life of a test program, so the
// spool, the caches and the settings of installed mode never touch the real home, and no run sees what an earlier
// one left. Child processes (kelvane-cli) inherit it. Tests that need other places set their own on top.
class PrivateUserDirectories {
public:
    PrivateUserDirectories();

private:
    QTemporaryDir root_;
    ScopedEnvironment environment_;
};

}  // namespace kelvane::test
