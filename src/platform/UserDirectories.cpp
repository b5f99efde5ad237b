#include "platform/UserDirectories.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <vector>

#include "platform/FileSystem.h"

namespace kelvane::UserDirectories {
namespace {

// Read byte for byte (FileSystem::DecodeName): a directory whose name is not UTF-8 is then refused where it would
// be written, never replaced by a converted name that names another directory.
QString FromEnvironment(const char* name) {
    return FileSystem::DecodeName(qgetenv(name));
}

// A base directory variable counts only when it holds an absolute path; a relative one would depend on where
// the program happens to be started.
QString BaseDirectory(const char* variable, const QString& fallbackBelowHome) {
    const QString value = FromEnvironment(variable);
    if (QDir::isAbsolutePath(value)) return QDir::cleanPath(value);
    return QDir::cleanPath(Home() + u'/' + fallbackBelowHome);
}

bool InOneOfMyGroups(gid_t group) {
    if (group == ::getgid()) return true;
    const int count = ::getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int read = ::getgroups(count, groups.data());
    for (int i = 0; i < read; ++i)
        if (groups[static_cast<std::size_t>(i)] == group) return true;
    return false;
}

}  // namespace

QString Home() {
    const QString home = FromEnvironment("HOME");
    if (!home.isEmpty()) return QDir::cleanPath(home);
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr)
        return QDir::cleanPath(FileSystem::DecodeName(entry->pw_dir));
    return QDir::rootPath();
}

QString ConfigHome() {
    return BaseDirectory("XDG_CONFIG_HOME", QStringLiteral(".config"));
}

QString CacheHome() {
    return BaseDirectory("XDG_CACHE_HOME", QStringLiteral(".cache"));
}

bool PermissionBitsAllowWriting(const QString& directory) {
    const QByteArray path = FileSystem::EncodeName(directory);
    struct stat info {};
    if (::stat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    struct statvfs fileSystem {};
    if (::statvfs(path.constData(), &fileSystem) == 0 && (fileSystem.f_flag & ST_RDONLY) != 0) return false;

    // The first class that applies decides, as for any process without the right to override permissions.
    if (info.st_uid == ::getuid()) return (info.st_mode & S_IWUSR) != 0;
    if (InOneOfMyGroups(info.st_gid)) return (info.st_mode & S_IWGRP) != 0;
    return (info.st_mode & S_IWOTH) != 0;
}

std::optional<QString> WhyNotPrivate(const struct stat& info) {
    if (info.st_uid != ::geteuid() && info.st_uid != 0)
        return QStringLiteral("er gehört einem anderen Benutzer (UID %1)").arg(info.st_uid);
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return QStringLiteral("Gruppe oder andere Benutzer dürfen ihn ändern (Modus %1)")
            .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'));
    return std::nullopt;
}

std::optional<QString> WhyNotPrivate(const QString& path) {
    struct stat info {};
    if (::stat(FileSystem::EncodeName(path).constData(), &info) != 0) return std::nullopt;
    return WhyNotPrivate(info);
}

std::optional<QString> WhyNotCreate(const QString& directory) {
    QString existing = QDir::cleanPath(QDir(directory).absolutePath());
    struct stat info {};
    if (::geteuid() != 0 || ::stat(FileSystem::EncodeName(existing).constData(), &info) == 0) return std::nullopt;
    while (::stat(FileSystem::EncodeName(existing).constData(), &info) != 0 && existing != QDir::rootPath())
        existing = QFileInfo(existing).path();
    if (info.st_uid == 0) return std::nullopt;
    return QStringLiteral("er fehlt, und %1 gehört einem anderen Benutzer (UID %2)")
        .arg(QDir::toNativeSeparators(existing))
        .arg(info.st_uid);
}

bool CreatePrivateDirectoryPath(const QString& directory) {
    if (directory.isEmpty()) return false;
    if (!FileSystem::IsTextName(directory)) {
        errno = EILSEQ;
        return false;
    }
    const QString clean = QDir::cleanPath(QDir(directory).absolutePath());
    auto isDirectory = [](const QString& path) {
        struct stat info {};
        return ::stat(FileSystem::EncodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode);
    };
    if (isDirectory(clean)) return true;
    // Walk down from the root so that each missing level is made by us, with our mode.
    QString path;
    int failure = 0;
    for (const QString& part : clean.split(u'/', Qt::SkipEmptyParts)) {
        path += u'/' + part;
        if (::mkdir(FileSystem::EncodeName(path).constData(), 0700) != 0 && errno != EEXIST && failure == 0) failure = errno;
    }
    if (isDirectory(clean)) return true;
    errno = failure != 0 ? failure : ENOTDIR;
    return false;
}

}  // namespace kelvane::UserDirectories
