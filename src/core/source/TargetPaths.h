#pragma once

#include <QString>

namespace kelvane {

// Where a manifest row's file lies in the target, and which rows may never be used: the comparison, the install
// and the records all judge a row's path by these rules.

// A row's local path: the target directory, a separator unless it already ends in one, then the
// row's relative path. Used for the comparison and the install alike.
QString LocalPath(const QString& targetDirectory, const QString& relativePath);

// The installation's own records (journal, history, backups) live in this directory at the target's root.
inline constexpr char kRecordDirectoryName[] = ".kelvane";

// Whether a relative path is or lies below the record directory, in any letter case: a file system that ignores
// case would take ".Kelvane" for the same directory.
bool IsRecordPath(const QString& relativePath);

// Manifest paths and edited captions are outside input: absolute paths and "." or ".." parts could
// reach files outside the installation, and the record directory must never be written or read by a row, so such
// a path is never used.
bool IsSafeRelativePath(const QString& relativePath);

// The destination of an installed file; refuses an empty target directory (which would write below the
// file-system root) and an unsafe relative path, each with a message the user can act on.
QString InstallDestination(const QString& targetDirectory, const QString& relativePath);

}  // namespace kelvane
