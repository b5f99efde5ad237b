#pragma once

#include <QByteArray>
#include <cstdint>
#include <optional>

namespace kelvane::demo {

// The optional header fields of one gzip member; real servers hold images written by different tools,
// so the demo varies them to show that only the deflate data matters to the reader.
struct GzipHeaderFields {
    bool text = false;                   // FTEXT
    std::optional<QByteArray> extra;     // FEXTRA: the raw extra field (at most 65535 bytes)
    std::optional<QByteArray> name;      // FNAME: Latin-1 bytes without the terminating zero
    std::optional<QByteArray> comment;   // FCOMMENT: Latin-1 bytes without the terminating zero
    bool headerCrc = false;              // FHCRC: low 16 bits of the CRC-32 of the header before it
    std::uint32_t modificationTime = 0;  // MTIME
    std::uint8_t extraFlags = 0;         // XFL
    std::uint8_t operatingSystem = 255;  // OS; 255 = unknown
};

// Compresses content into exactly one gzip member with the given header fields and the CRC-32/ISIZE trailer.
// Throws kelvane::Error when zlib fails or a field does not fit the format.
QByteArray MakeGzipMember(const QByteArray& content, const GzipHeaderFields& fields, int level = -1);

}  // namespace kelvane::demo
