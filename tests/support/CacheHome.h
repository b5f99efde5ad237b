#pragma once

#include <QTemporaryDir>

#include "support/ScopedEnvironment.h"

namespace kelvane::test {

// Points XDG_CACHE_HOME at a temporary directory for as long as it lives, so that the digest cache of the program
// and of every kelvane-cli a test starts stays out of the real home. Each test program holds one for its run.
class TemporaryCacheHome {
public:
    TemporaryCacheHome();  // throws when no temporary directory can be made

    TemporaryCacheHome(const TemporaryCacheHome&) = delete;
    TemporaryCacheHome& operator=(const TemporaryCacheHome&) = delete;

    QString Path() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
    ScopedEnvironment environment_;
};

}  // namespace kelvane::test
