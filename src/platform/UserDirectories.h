#pragma once

#include <sys/stat.h>

#include <QString>
#include <optional>

// The per-user places of the XDG base directory layout, and the one question about a directory that decides
// whether the program may keep its files beside its executable.
namespace kelvane::UserDirectories {

// The home directory: $HOME, or the password database's entry for the real user when HOME is unset or empty.
QString Home();

// $XDG_CONFIG_HOME, or ~/.config when it is unset, empty or not an absolute path (such a value is ignored).
QString ConfigHome();
// $XDG_CACHE_HOME, or ~/.cache, by the same rule.
QString CacheHome();

// Whether the directory's permission bits let the real user write there, judged as the kernel judges an ordinary
// user: by owner, group or others, whichever applies first. Root's power to write anywhere does not count, so
// root gets the answer its own ownership gives. A directory on a file system mounted read-only, and a path that
// is not a directory, cannot be written.
bool PermissionBitsAllowWriting(const QString& directory);

// Why a directory or file kept for this user is not to be trusted, judged as OpenSSH judges its files: it belongs
// neither to the user this process runs as nor to root, or its group or others may write it. Nothing when it can
// be trusted. The reason is a German clause ("er gehört einem anderen Benutzer (UID 1001)").
std::optional<QString> WhyNotPrivate(const struct stat& info);
// The same for a path (links followed); nothing also when nothing is there.
std::optional<QString> WhyNotPrivate(const QString& path);

// Why this process must not create the missing directory: running as root, it would make it inside a directory of
// another user, where a directory of root's would lock that user out of his own files. Nothing when it may.
std::optional<QString> WhyNotCreate(const QString& directory);

// Creates every missing directory of the path with mode 0700 (what is kept per user is nobody else's business);
// directories that exist stay as they are. True when the path is a directory afterwards; otherwise errno says why
// (the first level that could not be made).
bool CreatePrivateDirectoryPath(const QString& directory);

}  // namespace kelvane::UserDirectories
