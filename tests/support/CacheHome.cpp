/*
 * Checks the temporary directory before exporting its path, so a failure throws instead of
 * pointing XDG_CACHE_HOME at nothing.
 */
#include "support/CacheHome.h"

#include <QFile>
#include <stdexcept>

namespace kelvane::test {

TemporaryCacheHome::TemporaryCacheHome() {
    if (!dir_.isValid()) throw std::runtime_error("cannot create a temporary cache home");
    environment_.Set("XDG_CACHE_HOME", QFile::encodeName(dir_.path()));
}

}  // namespace kelvane::test
