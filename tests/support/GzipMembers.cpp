/*
 * Builds gzip and deflate test data with zlib. Deflate compresses a whole buffer in one call, and
 * its wrappers give raw deflate or a gzip member made by zlib. GzipMemberOfZeros streams a member
 * of any size of zeros. MemberParts assembles a member byte by byte from separately set header
 * fields, compressed data and trailer, so tests can make unusual members. Seeded generators give
 * repeatable content, and CountingDevice records how far a reader got.
 */
#include "support/GzipMembers.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>

namespace kelvane::test {

namespace {

QByteArray Deflate(const QByteArray& content, int level, int windowBits) {
    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // The output is sized from deflateBound plus 64 spare bytes so that a single Z_FINISH call can
    // finish. If it cannot, the result is not Z_STREAM_END and the function throws.
    QByteArray output(static_cast<qsizetype>(deflateBound(&stream, static_cast<uLong>(content.size()))) + 64,
                      Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.constData()));
    stream.avail_in = static_cast<uInt>(content.size());
    stream.next_out = reinterpret_cast<Bytef*>(output.data());
    stream.avail_out = static_cast<uInt>(output.size());
    const int result = deflate(&stream, Z_FINISH);
    // Trimming to total_out drops the unused spare room; it is read before deflateEnd frees the
    // stream.
    output.resize(static_cast<qsizetype>(stream.total_out));
    deflateEnd(&stream);
    if (result != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
    return output;
}

void AppendLittleEndian(QByteArray& bytes, std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) bytes.append(static_cast<char>((value >> (8 * i)) & 0xff));
}

}  // namespace

QByteArray GzipMemberOfZeros(std::int64_t size) {
    z_stream stream{};
    // The fastest level: zeros shrink well enough at any.
    if (deflateInit2(&stream, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // One shared 1 MiB buffer of zeros is fed again and again, so memory does not grow with size.
    // For example, 2.5 MiB is fed as 1 MiB, 1 MiB and 0.5 MiB, and Z_FINISH goes with the last
    // piece.
    static const QByteArray zeros(1 << 20, '\0');
    QByteArray output;
    char piece[1 << 16];
    std::int64_t left = size;
    int result = Z_OK;
    // A do-while loop lets size 0 still run once with Z_FINISH, which gives a complete member with
    // empty content.
    do {
        const auto take = static_cast<uInt>(std::min<std::int64_t>(left, zeros.size()));
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.constData()));
        stream.avail_in = take;
        left -= take;
        do {
            stream.next_out = reinterpret_cast<Bytef*>(piece);
            stream.avail_out = sizeof piece;
            result = deflate(&stream, left == 0 ? Z_FINISH : Z_NO_FLUSH);
            output.append(piece, static_cast<qsizetype>(sizeof piece - stream.avail_out));
        } while (stream.avail_out == 0);
    } while (left > 0);
    deflateEnd(&stream);
    if (result != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
    return output;
}

QByteArray RawDeflate(const QByteArray& content, int level) {
    return Deflate(content, level, -MAX_WBITS);
}

QByteArray ZlibGzipMember(const QByteArray& content, int level) {
    return Deflate(content, level, 16 + MAX_WBITS);
}

QByteArray MemberParts::Header() const {
    // The header is magic 1f 8b, then method 8, then the flags. Optional fields follow in gzip
    // order: FEXTRA 0x04, FNAME 0x08, FCOMMENT 0x10, FHCRC 0x02. Each is written only when its bit
    // is set, and headerCrc is written as given, not computed.
    QByteArray bytes("\x1f\x8b\x08", 3);
    bytes.append(static_cast<char>(flags));
    AppendLittleEndian(bytes, modificationTime, 4);
    bytes.append(static_cast<char>(extraFlags));
    bytes.append(static_cast<char>(operatingSystem));
    if (flags & 0x04) {
        // The extra length takes two little-endian bytes, so only the low 16 bits of the size are
        // kept.
        AppendLittleEndian(bytes, static_cast<std::uint32_t>(extra.size()), 2);
        bytes.append(extra);
    }
    if (flags & 0x08) bytes.append(name).append('\0');
    if (flags & 0x10) bytes.append(comment).append('\0');
    if (flags & 0x02) AppendLittleEndian(bytes, headerCrc, 2);
    return bytes;
}

QByteArray MemberParts::Bytes() const {
    QByteArray bytes = Header() + deflate;
    // The trailer is the CRC-32 and then the input size, each as four little-endian bytes.
    AppendLittleEndian(bytes, crc32, 4);
    AppendLittleEndian(bytes, inputSize, 4);
    return bytes;
}

MemberParts PlainMember(const QByteArray& content) {
    MemberParts parts;
    parts.deflate = RawDeflate(content);
    // crc32_z starts from 0, the initial value for a fresh CRC-32.
    parts.crc32 = static_cast<std::uint32_t>(
        ::crc32_z(0, reinterpret_cast<const Bytef*>(content.constData()), static_cast<z_size_t>(content.size())));
    parts.inputSize = static_cast<std::uint32_t>(content.size());
    return parts;
}

QByteArray TextLikeContent(qsizetype length, std::uint32_t seed) {
    static const char* const kWords[] = {"client", "update", "version", "datei", "der", "die", "das",  "und",
                                         "<tr>",   "</td>",  "0x1f8b",  "\n",    " ",   "=",   "size", "md5"};
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> pick(0, 15);
    QByteArray bytes;
    bytes.reserve(length + 16);
    while (bytes.size() < length) bytes.append(kWords[pick(random)]).append(' ');
    bytes.truncate(length);
    return bytes;
}

QByteArray NoiseContent(qsizetype length, std::uint32_t seed) {
    // mt19937 is fully specified, so the same seed gives the same bytes on every platform.
    std::mt19937 random(seed);
    QByteArray bytes(length, Qt::Uninitialized);
    for (qsizetype i = 0; i < length; ++i) bytes[i] = static_cast<char>(random() & 0xff);
    return bytes;
}

CountingDevice::CountingDevice(QByteArray bytes) : bytes_(std::move(bytes)) {
    // Unbuffered makes each read reach readData directly, so pos() and delivered_ reflect what the
    // reader asked for.
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

qint64 CountingDevice::readData(char* data, qint64 maxSize) {
    const qint64 at = pos();
    // The count is clamped to 0 when the position is at or past the end, so memcpy then copies
    // nothing.
    const qint64 count = std::max<qint64>(0, std::min(maxSize, bytes_.size() - at));
    std::memcpy(data, bytes_.constData() + at, static_cast<std::size_t>(count));
    // delivered_ keeps the furthest byte handed out, so seeking back never lowers it.
    delivered_ = std::max(delivered_, at + count);
    return count;
}

}  // namespace kelvane::test
