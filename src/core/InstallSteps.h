#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>

#include "platform/FileSystem.h"

namespace kelvane {

// A row's local path: the target directory, a separator unless it already ends in one, then the
// row's relative path. Used for the comparison and the install alike.
QString LocalPath(const QString& targetDirectory, const QString& relativePath);

// Manifest paths and edited captions are outside input: absolute paths and "." or ".." parts could
// reach files outside the installation, so such a path is never used.
bool IsSafeRelativePath(const QString& relativePath);

// The destination of an installed file; refuses an empty target directory (which would write below the
// file-system root) and an unsafe relative path, each with a message the user can act on.
QString InstallDestination(const QString& targetDirectory, const QString& relativePath);

// Unpacks one downloaded image (gzip member, trailer checked) and replaces the destination with its content.
// The destination is written only once the whole content is known to be good, and never half-written.
void InstallImage(const QByteArray& image, const QString& destination);

// The same unpack, but the content only goes to a pending file beside the destination, to be flushed together
// with others and then committed; a bad image or a failed write leaves no temporary file.
FileSystem::PendingFile UnpackToPendingFile(const QByteArray& image, const QString& destination);

// "LZMA-Größe" read as integer text; anything else is an error naming the text.
std::int32_t ReadImageSize(const QString& text);

// The download window's caption for the checked rows: sizes summed in 64 bits, MiB rounded half to even.
QString DownloadCaption(std::int64_t fileCount, std::int64_t totalBytes);

// The download bar holds an int; totals beyond that are scaled down, and values past the end show a full bar.
class ProgressScale {
public:
    explicit ProgressScale(std::int64_t totalBytes);  // a negative total is an error
    int Maximum() const { return maximum_; }
    int ValueFor(std::int64_t bytes) const;

private:
    int shift_ = 0;
    int maximum_ = 0;
};

}  // namespace kelvane
