#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <cstdint>

namespace kelvane {

// Turns one gzip member into a zlib-framed stream for the inflater: the fixed header 0x78 0x9C followed by the
// member's raw deflate data, with no Adler-32 behind it. Every header field and the trailer are kept as read;
// only the three identification bytes are checked. The trailer is taken from the last 8 bytes of the source, so
// the source must hold exactly one member.
class TMorvaineGzipDecompressionAdapter {
public:
    // Source: seekable, with a known size, positioned at the member's first byte; it is read strictly forward and
    // left at its end, never closed or rewound. Fails with "Data error." on wrong ID1, ID2 or CM (after reading
    // exactly up to the first wrong byte), on a source that ends inside the header, and on a source that leaves
    // fewer than 9 bytes (one deflate byte and the trailer) after the header. Nothing outside the source is read.
    explicit TMorvaineGzipDecompressionAdapter(QIODevice& Source);

    TMorvaineGzipDecompressionAdapter(const TMorvaineGzipDecompressionAdapter&) = delete;
    TMorvaineGzipDecompressionAdapter& operator=(const TMorvaineGzipDecompressionAdapter&) = delete;

    // All set by the constructor and left alone afterwards.
    bool IsText = false;                 // FLG bit 0
    bool HasHeaderCrc = false;           // FLG bit 1
    bool HasExtra = false;               // FLG bit 2
    bool HasName = false;                // FLG bit 3
    bool HasComment = false;             // FLG bit 4
    std::uint32_t ModificationTime = 0;  // MTIME, not interpreted
    std::uint8_t ExtraFlags = 0;         // XFL
    std::uint8_t OperatingSystem = 0;    // OS
    std::uint16_t ExtraLength = 0;       // XLEN; 0 without an extra field
    QByteArray Extra;                    // the XLEN bytes of the extra field
    QString FileName;                    // FNAME, read as Latin-1, without its terminating zero
    QString Comment;                     // FCOMMENT, read as Latin-1, without its terminating zero
    std::uint16_t HeaderCrc = 0;         // CRC16 as stored, not compared with anything
    // The zlib-framed stream, owned here: a QBuffer over its own bytes, open for reading at position 0.
    // Stream.data() is the whole stream, N + 2 bytes.
    QBuffer Stream;
    std::uint32_t Crc32 = 0;      // CRC32 from the trailer, as stored
    std::uint32_t InputSize = 0;  // ISIZE from the trailer, as stored
};

// Where the parts of one gzip member lie in a seekable source, for readers that stream the deflate data instead of
// copying it: the header is read and checked by the adapter's rules (and fails as it does), the trailer is taken
// from the source's last 8 bytes. The source is left at the first deflate byte.
struct GzipMemberLayout {
    qint64 deflateOffset = 0;
    qint64 deflateLength = 0;
    std::uint32_t crc32 = 0;      // from the trailer, as stored
    std::uint32_t inputSize = 0;  // ISIZE from the trailer, as stored
};
GzipMemberLayout ReadGzipMemberLayout(QIODevice& source);

}  // namespace kelvane
