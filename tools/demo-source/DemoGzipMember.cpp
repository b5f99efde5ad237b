/*
 * Builds one gzip member by hand: the fixed header, the optional fields chosen in
 * GzipHeaderFields, raw deflate data from zlib through RawDeflater, then the CRC-32 and length
 * trailer. Both the deflate input and the CRC are fed in slices of at most 2^30 bytes, because
 * zlib's counts are 32-bit.
 */
#include "DemoGzipMember.h"

#include <zlib.h>

#include <limits>

#include "base/Error.h"

namespace kelvane::demo {
namespace {

// Writes the low bytes of value, least significant first: 0x12345678 with 4 gives 78 56 34 12.
void AppendLittleEndian(QByteArray& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.append(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Owns one deflate stream for the duration of a compression.
class RawDeflater {
public:
    // level goes straight to zlib, where -1 selects its default level; memory level 8 is zlib's
    // default too.
    explicit RawDeflater(int level) {
        // Negative window bits: raw deflate data, since the gzip framing is written by hand.
        if (deflateInit2(&stream_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            throw Error(QStringLiteral("Der Kompressor konnte nicht angelegt werden."));
        }
    }
    // deflateEnd runs even when compress throws, so zlib's state is released on every path.
    ~RawDeflater() { deflateEnd(&stream_); }
    RawDeflater(const RawDeflater&) = delete;
    RawDeflater& operator=(const RawDeflater&) = delete;

    // Each turn refills the input once zlib has used the current slice, drains up to 64 KiB of
    // output into out, and ends at Z_STREAM_END. Empty input starts with Z_FINISH and no data,
    // which still yields a valid empty deflate stream.
    void compress(const QByteArray& input, QByteArray& out) {
        const auto* data = reinterpret_cast<const Bytef*>(input.constData());
        std::int64_t remaining = input.size();
        char buffer[64 * 1024];
        int flush = Z_NO_FLUSH;
        do {
            // avail_in is 32-bit, so large inputs are fed in slices.
            if (stream_.avail_in == 0 && remaining > 0) {
                const auto slice = static_cast<uInt>(std::min<std::int64_t>(remaining, 1 << 30));
                stream_.next_in = const_cast<Bytef*>(data);
                stream_.avail_in = slice;
                data += slice;
                remaining -= slice;
            }
            // Z_FINISH is requested once the last slice has been handed over, even if zlib still
            // holds part of it. Repeated Z_FINISH calls keep consuming until the stream ends.
            flush = remaining == 0 ? Z_FINISH : Z_NO_FLUSH;
            stream_.next_out = reinterpret_cast<Bytef*>(buffer);
            stream_.avail_out = sizeof buffer;
            const int result = deflate(&stream_, flush);
            if (result == Z_STREAM_ERROR) throw Error(QStringLiteral("Die Kompression ist fehlgeschlagen."));
            out.append(buffer, static_cast<qsizetype>(sizeof buffer - stream_.avail_out));
            if (result == Z_STREAM_END) return;
        } while (true);
    }

private:
    // Zero-initialised, so the allocator fields are null and zlib uses its own allocators.
    z_stream stream_{};
};

}  // namespace

// Starts with the two magic bytes and method 8 (deflate). The optional parts follow in the order a
// reader expects them: extra, name, comment, header CRC.
QByteArray MakeGzipMember(const QByteArray& content, const GzipHeaderFields& fields, int level) {
    QByteArray out;
    out.append('\x1f').append('\x8b').append('\x08');
    std::uint8_t flags = 0;
    if (fields.text) flags |= 0x01;
    if (fields.headerCrc) flags |= 0x02;
    if (fields.extra) flags |= 0x04;
    if (fields.name) flags |= 0x08;
    if (fields.comment) flags |= 0x10;
    out.append(static_cast<char>(flags));
    AppendLittleEndian(out, fields.modificationTime, 4);
    out.append(static_cast<char>(fields.extraFlags));
    out.append(static_cast<char>(fields.operatingSystem));
    if (fields.extra) {
        // XLEN is two bytes, so a longer extra field cannot be framed.
        if (fields.extra->size() > std::numeric_limits<std::uint16_t>::max()) {
            throw Error(QStringLiteral("Das Zusatzfeld des gzip-Kopfes ist zu lang."));
        }
        AppendLittleEndian(out, static_cast<std::uint32_t>(fields.extra->size()), 2);
        out.append(*fields.extra);
    }
    // A zero byte would end the field early, so the fields may not hold one.
    for (const auto* text : {&fields.name, &fields.comment}) {
        if (!*text) continue;
        if ((*text)->contains('\0')) throw Error(QStringLiteral("Ein Textfeld des gzip-Kopfes enthält ein Nullbyte."));
        out.append(**text).append('\0');
    }
    if (fields.headerCrc) {
        // Covers every header byte written so far; only the low 16 bits are stored.
        const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(out.constData()), static_cast<uInt>(out.size()));
        AppendLittleEndian(out, static_cast<std::uint32_t>(crc & 0xFFFF), 2);
    }

    RawDeflater deflater(level);
    deflater.compress(content, out);

    // The trailer's CRC is taken over the uncompressed content, separately from deflate, and in
    // the same 2^30-byte slices.
    uLong crc = crc32(0L, Z_NULL, 0);
    const auto* data = reinterpret_cast<const Bytef*>(content.constData());
    for (qsizetype done = 0; done < content.size();) {
        const auto slice = static_cast<uInt>(std::min<qsizetype>(content.size() - done, 1 << 30));
        crc = crc32(crc, data + done, slice);
        done += slice;
    }
    AppendLittleEndian(out, static_cast<std::uint32_t>(crc), 4);
    // ISIZE is the length modulo 2^32.
    AppendLittleEndian(out, static_cast<std::uint32_t>(static_cast<std::uint64_t>(content.size())), 4);
    return out;
}

}  // namespace kelvane::demo
