#include "support/CacheHome.h"

#include <QFile>
#include <stdexcept>

namespace kelvane::test {

TemporaryCacheHome::TemporaryCacheHome()
    : hadValue_(qEnvironmentVariableIsSet("XDG_CACHE_HOME")), oldValue_(qgetenv("XDG_CACHE_HOME")) {
    if (!dir_.isValid()) throw std::runtime_error("cannot create a temporary cache home");
    qputenv("XDG_CACHE_HOME", QFile::encodeName(dir_.path()));
}

TemporaryCacheHome::~TemporaryCacheHome() {
    if (hadValue_)
        qputenv("XDG_CACHE_HOME", oldValue_);
    else
        qunsetenv("XDG_CACHE_HOME");
}

}  // namespace kelvane::test
