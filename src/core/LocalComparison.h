#pragma once

#include <QString>

#include <cstdint>

namespace kelvane {

// What the comparison found for one row's installed file.
struct LocalFileState {
    bool exists = false;  // a regular file inside the target directory
    QString sizeText;     // decimal, "0" for an empty file
    QString md5Text;      // 32 lowercase hex digits
};

// The length of an existing file; a file that cannot be opened raises the file-open message.
std::int64_t LocalFileSize(const QString& path);

// Size and digest of the row's installed file. A path that would leave the target directory counts as
// missing and is never read; a directory in place of the file counts as missing too.
LocalFileState InspectLocalFile(const QString& targetDirectory, const QString& relativePath);

// Sizes and digests are compared as exact text: the manifest's text, not its numeric value, must match.
bool DiffersFromManifest(const LocalFileState& local, const QString& targetSize, const QString& targetMd5);

}  // namespace kelvane
