/*
 * Decides whether a row's installed file matches the manifest. InspectLocalFile reads a file only
 * when its relative path is safe and it is a regular file, and records its size as decimal text
 * and its MD5 as hex. DiffersFromManifest then compares those texts with the manifest's, and a
 * missing file always differs.
 */
#include "core/LocalComparison.h"

#include "core/InstallSteps.h"
#include "digest/md5.h"
#include "platform/FileSystem.h"

namespace kelvane {

std::int64_t LocalFileSize(const QString& path) { return FileSystem::FileLength(path); }

LocalFileState InspectLocalFile(const QString& targetDirectory, const QString& relativePath) {
    LocalFileState state;
    if (!IsSafeRelativePath(relativePath)) return state;
    const QString path = LocalPath(targetDirectory, relativePath);
    if (!FileSystem::IsRegularFile(path)) return state;
    state.exists = true;
    state.sizeText = QString::number(LocalFileSize(path));
    state.md5Text = Md5ToHex(FileMd5(path));
    return state;
}

bool DiffersFromManifest(const LocalFileState& local, const QString& targetSize, const QString& targetMd5) {
    if (!local.exists) return true;
    return local.sizeText != targetSize || local.md5Text != targetMd5;
}

}  // namespace kelvane
