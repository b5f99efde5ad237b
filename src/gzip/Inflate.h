#pragma once

#include <QByteArray>
#include <QIODevice>

#include <cstdint>
#include <functional>
#include <optional>

namespace kelvane {

class TMorvaineGzipDecompressionAdapter;

// Inflates the adapter's zlib-framed stream (header, raw deflate data, no Adler-32) into memory. The end of the
// final deflate block is the normal end: no Adler-32 is required. What follows the final block is read as zlib
// reads a check value: fewer than four bytes, or an Adler-32 that matches, are accepted (bytes after it ignored);
// four bytes that do not match fail with "data error", so a second member behind the first is not passed over.
// A negative zlib result fails with zlib's text for the code ("data error" for damaged data); deflate data that
// ends before its final block fails with "Data error.", so a truncated image is never taken for a whole one.
// sizeHint (the member's ISIZE) only sizes the first allocation, and never beyond what the input can inflate to.
QByteArray InflateAdaptedStream(const QByteArray& stream, std::uint32_t sizeHint = 0);

// Compares the inflated content with the member's trailer (CRC-32 and the length modulo 2^32) and fails with
// "Data error." when either differs.
void CheckGzipTrailer(const TMorvaineGzipDecompressionAdapter& adapter, const QByteArray& inflated);

// The install's unpack step for one downloaded image: rewind, adapt, inflate, check the trailer. The adapter's
// copy of the image is released before the content is returned, so the caller writes with one copy less in memory.
QByteArray UnpackGzipImage(QIODevice& image);
QByteArray UnpackGzipImage(const QByteArray& image);

// Receives the inflated content piece by piece; throwing stops the inflate (a ceiling, a failed write).
using ContentSink = std::function<void(const char* data, qsizetype size)>;

// The same unpack without holding the image or its content in memory: the image (seekable, with a known size) is
// read in pieces from its start, and the content goes to sink as it comes, with the same rules and failures as
// UnpackGzipImage. The trailer is checked after the last piece, so a sink that keeps the content must not take it
// for good before this returns.
void InflateGzipMember(QIODevice& image, const ContentSink& sink);

// The quick way for a member held whole in memory whose content should be expectedSize bytes: the content, when
// the member unpacks cleanly to exactly that many bytes with its CRC-32 (a header as the adapter reads it, the final
// block ending at most three bytes before the trailer, ISIZE equal to expectedSize), through a faster inflater
// than zlib. Anything else, damage included, gives nothing and the caller takes InflateGzipMember, which fails as
// it always has: this never decides a failure, and content it gives is what InflateGzipMember gives for the same
// member. Content beyond a few MiB always takes the streaming way, so memory stays bounded.
std::optional<QByteArray> InflateWholeMember(const QByteArray& image, qsizetype expectedSize);

}  // namespace kelvane
