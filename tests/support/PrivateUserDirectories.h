#pragma once

#include <QTemporaryDir>

#include "support/ScopedEnvironment.h"

namespace kelvane::test {

// Points XDG_CACHE_HOME and XDG_CONFIG_HOME at a fresh temporary directory for the life of a test program, so the
// spool, the caches and the settings of installed mode never touch the real home, and no run sees what an earlier
// one left. Child processes (kelvane-cli) inherit it. Each test program holds one for its run; a test that needs
// empty ones of its own holds another, and the earlier ones come back when it ends.
class PrivateUserDirectories {
public:
    PrivateUserDirectories();  // throws when no temporary directory can be made

    PrivateUserDirectories(const PrivateUserDirectories&) = delete;
    PrivateUserDirectories& operator=(const PrivateUserDirectories&) = delete;

    QString CacheHome() const;  // what XDG_CACHE_HOME now names

private:
    QTemporaryDir root_;
    ScopedEnvironment environment_;
};

}  // namespace kelvane::test
