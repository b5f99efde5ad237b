/*
 * Points XDG_CACHE_HOME and XDG_CONFIG_HOME at cache and config under one temporary root; the
 * ScopedEnvironment member restores the earlier values when the object ends.
 */
#include "support/PrivateUserDirectories.h"

#include <QDir>
#include <stdexcept>

namespace kelvane::test {

PrivateUserDirectories::PrivateUserDirectories() {
    if (!root_.isValid()) throw std::runtime_error("no temporary directory for the user's cache and settings");
    const QDir root(root_.path());
    // Set through CacheHome, so the variable and that getter always name the same path.
    environment_.Set("XDG_CACHE_HOME", QFile::encodeName(CacheHome()));
    environment_.Set("XDG_CONFIG_HOME", QFile::encodeName(root.filePath(QStringLiteral("config"))));
}

QString PrivateUserDirectories::CacheHome() const {
    return QDir(root_.path()).filePath(QStringLiteral("cache"));
}

}  // namespace kelvane::test
