#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QString>
#include <cstdint>
#include <functional>

#include "core/source/TargetPaths.h"
#include "platform/FileSystem.h"

namespace kelvane {

// What a row's file must hold once unpacked: "Ziel-Größe" and "Ziel-MD5" (hex, any letter case).
struct ExpectedContent {
    std::int64_t size = 0;
    QString md5;
};

// Unpacks one downloaded image (gzip member, trailer checked) into a pending file beside the destination, to be
// flushed together with others and then committed. The content streams from image to the file without being held
// in memory; it stops as soon as it passes the expected size, and it must match the expected size and MD5, or it
// fails naming the file. Any failure leaves the destination untouched and no pending file.
// written, when given, hears of every piece written, with its size.
FileSystem::PendingFile UnpackToPendingFile(QIODevice& image, const QString& destination,
                                            const ExpectedContent& expected,
                                            const std::function<void(qsizetype)>& written = {});
// An image held in memory takes a quicker inflate when it unpacks cleanly; its failures are the same.
FileSystem::PendingFile UnpackToPendingFile(const QByteArray& image, const QString& destination,
                                            const ExpectedContent& expected,
                                            const std::function<void(qsizetype)>& written = {});

// The same unpack for one image by itself: flushed and committed at once, never half-written.
void InstallImage(const QByteArray& image, const QString& destination, const ExpectedContent& expected);

// What a content of these bytes is expected to be: its size and lowercase MD5.
ExpectedContent ExpectedContentOf(const QByteArray& content);

// "LZMA-Größe" read as integer text; anything else is an error naming the text.
std::int32_t ReadImageSize(const QString& text);

// "Ziel-Größe" read as the decimal text the comparison holds a file's size against (digits only, 64 bits);
// anything else is an error naming the text and the file.
std::int64_t ReadTargetSize(const QString& text, const QString& relativePath);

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
