#include "gzip/Inflate.h"

#include "base/Error.h"
#include "gzip/MorvaineGzip.h"

#include <QBuffer>

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <memory>

namespace kelvane {

namespace {

[[noreturn]] void FailDataError() {
    throw ContentError(QStringLiteral("Data error."));
}

[[noreturn]] void FailWithZlibText(int code) {
    throw ContentError(QString::fromLatin1(zError(code)));
}

// zlib counts in 32 bits; larger buffers go through it in pieces of this size.
constexpr qsizetype kLargestPiece = qsizetype{1} << 30;
// Deflate cannot expand more than 1032 to 1, so a size hint beyond that is a lie.
constexpr qsizetype kLargestExpansion = 1032;
constexpr qsizetype kSmallestGrowth = qsizetype{64} << 10;
// Streamed images go through zlib in pieces of this size: small in memory, still real work per trip.
constexpr qsizetype kStreamPiece = qsizetype{256} << 10;
// The output piece of a streamed image whose trailer promises less content (a trailer may lie either way).
constexpr qsizetype kSmallestOutput = qsizetype{16} << 10;
// Content held whole in memory by the quick way, at most; larger content streams.
constexpr qsizetype kWholeMemberContent = qsizetype{8} << 20;

class Inflater {
public:
    Inflater() {
        const int result = inflateInit(&stream_);
        if (result != Z_OK) FailWithZlibText(result);
        // No Adler-32 follows the deflate data and the gzip trailer's CRC-32 is checked instead: skip computing one.
        inflateValidate(&stream_, 0);
    }
    ~Inflater() { inflateEnd(&stream_); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    z_stream* operator->() { return &stream_; }
    z_stream* Get() { return &stream_; }

private:
    z_stream stream_{};
};

// Reads the four bytes that zlib took for the Adler-32 after the final block.
std::uint32_t BigEndian32(const unsigned char* bytes) {
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 |
           std::uint32_t{bytes[3]};
}

// The input is used up without the stream's end. Once the final block has ended the inflater waits for nothing but
// the four bytes of a check value, so four more bytes take it to the stream's end. Anywhere before that, four bytes
// cannot both finish a block and hold a check value, so deflate data cut short never passes for a whole image.
void ConfirmTheFinalBlockEnded(Inflater& inflater) {
    static const Bytef kNoCheckValue[4] = {};
    Bytef spare = 0;
    inflater->next_in = const_cast<Bytef*>(kNoCheckValue);
    inflater->avail_in = sizeof kNoCheckValue;
    inflater->next_out = &spare;
    inflater->avail_out = 0;
    if (inflate(inflater.Get(), Z_NO_FLUSH) != Z_STREAM_END) FailDataError();
}

qsizetype FirstAllocation(qsizetype inputSize, std::uint32_t sizeHint) {
    const qsizetype largest = std::min(kLargestPiece, inputSize * kLargestExpansion + kSmallestGrowth);
    const qsizetype wanted = sizeHint > 0 ? qsizetype{sizeHint} : std::max(kSmallestGrowth, inputSize * 4);
    return std::min(wanted, largest);
}

// How one pass of a member's deflate data through zlib ended.
struct MemberPass {
    int result = Z_OK;    // Z_STREAM_END, or Z_BUF_ERROR for data that ended without reaching it
    qint64 consumed = 0;  // the deflate bytes zlib took
};

// Inflates a member's deflate data, read from the image's current position (its first deflate byte) behind the
// adapter's zlib header, piece by piece, and hands each piece of content to take. Damaged data fails with zlib's
// text for the code, a dictionary asked for with "Data error.".
MemberPass InflateMemberData(QIODevice& image, const GzipMemberLayout& layout, Inflater& inflater,
                             const std::function<void(const unsigned char*, qsizetype)>& take) {
    static const Bytef kZlibHeader[2] = {0x78, 0x9c};
    // Sized for this image, and left uninitialised: most images are far smaller than a piece, and clearing two
    // pieces for each of them cost more than inflating it.
    const qsizetype inputSize = std::clamp<qint64>(layout.deflateLength, 1, kStreamPiece);
    const qsizetype outputSize = std::clamp<qint64>(qint64{layout.inputSize} + 1, kSmallestOutput, kStreamPiece);
    const std::unique_ptr<unsigned char[]> input = std::make_unique_for_overwrite<unsigned char[]>(inputSize);
    const std::unique_ptr<unsigned char[]> output = std::make_unique_for_overwrite<unsigned char[]>(outputSize);
    inflater->next_in = const_cast<Bytef*>(kZlibHeader);
    inflater->avail_in = sizeof kZlibHeader;
    qint64 deflateLeft = layout.deflateLength;
    qint64 deflateRead = 0;
    MemberPass pass;
    for (;;) {
        if (inflater->avail_in == 0 && deflateLeft > 0) {
            const qint64 piece =
                image.read(reinterpret_cast<char*>(input.get()), std::min<qint64>(deflateLeft, inputSize));
            if (piece <= 0) FailDataError();
            inflater->next_in = input.get();
            inflater->avail_in = static_cast<uInt>(piece);
            deflateLeft -= piece;
            deflateRead += piece;
        }
        inflater->next_out = output.get();
        inflater->avail_out = static_cast<uInt>(outputSize);
        pass.result = inflate(inflater.Get(), Z_NO_FLUSH);
        const auto size = outputSize - static_cast<qsizetype>(inflater->avail_out);
        if (size > 0) take(output.get(), size);

        if (pass.result == Z_STREAM_END) break;
        if (pass.result == Z_NEED_DICT) FailDataError();  // the fixed header asks for none
        if (pass.result < 0 && pass.result != Z_BUF_ERROR) FailWithZlibText(pass.result);
        if (pass.result == Z_BUF_ERROR) {
            if (inflater->avail_in == 0 && deflateLeft == 0) break;
            if (inflater->avail_out != 0) FailWithZlibText(pass.result);
        }
    }
    pass.consumed = deflateRead - static_cast<qint64>(inflater->avail_in);
    return pass;
}

// The Adler-32 of what a member's deflate data inflates to, by a second pass over the image; only asked once the
// data is known to reach its stream end.
std::uint32_t AdlerOfContent(QIODevice& image, const GzipMemberLayout& layout) {
    if (!image.seek(layout.deflateOffset)) FailDataError();
    Inflater inflater;
    uLong adler = adler32_z(0, nullptr, 0);
    InflateMemberData(image, layout, inflater, [&adler](const unsigned char* data, qsizetype size) {
        adler = adler32_z(adler, data, static_cast<z_size_t>(size));
    });
    return static_cast<std::uint32_t>(adler);
}

// One decompressor per unpacking thread: making one costs more than a small image's inflate.
libdeflate_decompressor* ThreadDecompressor() {
    struct Owner {
        libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
        ~Owner() { libdeflate_free_decompressor(decompressor); }
    };
    thread_local const Owner owner;
    return owner.decompressor;
}

}  // namespace

QByteArray InflateAdaptedStream(const QByteArray& stream, std::uint32_t sizeHint) {
    Inflater inflater;
    // One byte more than the hint: an exact hint then still leaves room, so the end is not taken for a full buffer.
    QByteArray output(FirstAllocation(stream.size(), sizeHint) + 1, Qt::Uninitialized);
    qsizetype produced = 0;
    const char* input = stream.constData();
    qsizetype inputLeft = stream.size();
    int result = Z_OK;

    for (;;) {
        if (inflater->avail_in == 0 && inputLeft > 0) {
            const qsizetype piece = std::min(inputLeft, kLargestPiece);
            inflater->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input));
            inflater->avail_in = static_cast<uInt>(piece);
            input += piece;
            inputLeft -= piece;
        }
        const qsizetype room = std::min(output.size() - produced, kLargestPiece);
        inflater->next_out = reinterpret_cast<Bytef*>(output.data() + produced);
        inflater->avail_out = static_cast<uInt>(room);

        result = inflate(inflater.Get(), Z_NO_FLUSH);
        produced += room - static_cast<qsizetype>(inflater->avail_out);

        if (result == Z_STREAM_END) break;
        if (result == Z_NEED_DICT) FailDataError();  // the fixed header asks for none
        if (result < 0 && result != Z_BUF_ERROR) FailWithZlibText(result);
        if (result == Z_BUF_ERROR) {
            if (inflater->avail_out == 0) {
                const qsizetype size = output.size();
                output.resize(size + std::clamp(size, kSmallestGrowth, kLargestPiece));
            } else if (inflater->avail_in == 0 && inputLeft == 0) {
                break;
            } else {
                FailWithZlibText(result);
            }
        }
    }

    if (result == Z_STREAM_END) {
        // Four bytes after the final block were taken for the Adler-32 (unchecked so far): they must match, so
        // that a second gzip member behind the first is refused rather than passed over. Bytes after them are
        // ignored, as zlib ignores whatever follows a stream's end.
        const qsizetype consumed = stream.size() - inputLeft - static_cast<qsizetype>(inflater->avail_in);
        const std::uint32_t stored =
            BigEndian32(reinterpret_cast<const unsigned char*>(stream.constData() + consumed - 4));
        const auto computed = adler32_z(adler32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(output.constData()),
                                        static_cast<z_size_t>(produced));
        if (stored != computed) FailWithZlibText(Z_DATA_ERROR);
    } else {
        ConfirmTheFinalBlockEnded(inflater);
    }

    output.resize(produced);
    if (output.capacity() - produced > std::max(kSmallestGrowth, produced / 8)) output.squeeze();
    return output;
}

void CheckGzipTrailer(const TMorvaineGzipDecompressionAdapter& adapter, const QByteArray& inflated) {
    const auto crc =
        crc32_z(0, reinterpret_cast<const Bytef*>(inflated.constData()), static_cast<z_size_t>(inflated.size()));
    const auto length = static_cast<std::uint32_t>(static_cast<std::uint64_t>(inflated.size()));
    if (crc != adapter.Crc32 || length != adapter.InputSize) FailDataError();
}

QByteArray UnpackGzipImage(QIODevice& image) {
    if (!image.seek(0)) FailDataError();
    const TMorvaineGzipDecompressionAdapter adapter(image);
    QByteArray inflated = InflateAdaptedStream(adapter.Stream.data(), adapter.InputSize);
    CheckGzipTrailer(adapter, inflated);
    return inflated;
}

QByteArray UnpackGzipImage(const QByteArray& image) {
    QBuffer buffer;
    buffer.setData(image);  // shares the bytes, copies nothing
    buffer.open(QIODevice::ReadOnly);
    return UnpackGzipImage(buffer);
}

void InflateGzipMember(QIODevice& image, const ContentSink& sink) {
    if (!image.seek(0)) FailDataError();
    const GzipMemberLayout layout = ReadGzipMemberLayout(image);

    Inflater inflater;
    uLong crc = crc32_z(0, nullptr, 0);
    std::uint64_t produced = 0;
    const MemberPass pass = InflateMemberData(image, layout, inflater, [&](const unsigned char* data, qsizetype size) {
        crc = crc32_z(crc, data, static_cast<z_size_t>(size));
        produced += static_cast<std::uint64_t>(size);
        sink(reinterpret_cast<const char*>(data), size);
    });

    if (pass.result == Z_STREAM_END) {
        // The four bytes taken for the Adler-32 must match, as for an image in memory; they may lie across two
        // pieces, so read them again from the image. Only a member with bytes behind its final block gets here,
        // so the content's Adler-32 is made now, by a second inflate, rather than for every image.
        const qint64 consumed = pass.consumed;
        unsigned char check[4] = {};
        if (consumed < 4 || !image.seek(layout.deflateOffset + consumed - 4) ||
            image.read(reinterpret_cast<char*>(check), 4) != 4)
            FailWithZlibText(Z_DATA_ERROR);
        if (BigEndian32(check) != AdlerOfContent(image, layout)) FailWithZlibText(Z_DATA_ERROR);
    } else {
        ConfirmTheFinalBlockEnded(inflater);
    }
    if (crc != layout.crc32 || static_cast<std::uint32_t>(produced) != layout.inputSize) FailDataError();
}

std::optional<QByteArray> InflateWholeMember(const QByteArray& image, qsizetype expectedSize) {
    if (expectedSize < 0 || expectedSize > kWholeMemberContent) return std::nullopt;
    GzipMemberLayout layout;
    try {
        QBuffer source;
        source.setData(image);  // shares the bytes
        source.open(QIODevice::ReadOnly);
        layout = ReadGzipMemberLayout(source);
    } catch (const Error&) {
        return std::nullopt;
    }
    if (layout.inputSize != static_cast<std::uint32_t>(expectedSize)) return std::nullopt;
    libdeflate_decompressor* const decompressor = ThreadDecompressor();
    if (!decompressor) return std::nullopt;
    QByteArray content(expectedSize, Qt::Uninitialized);
    std::size_t used = 0;
    std::size_t produced = 0;
    const libdeflate_result result = libdeflate_deflate_decompress_ex(
        decompressor, image.constData() + layout.deflateOffset, static_cast<std::size_t>(layout.deflateLength),
        content.data(), content.size(), &used, &produced);
    // Up to three bytes behind the final block are what zlib takes as the start of a check value and passes over;
    // four or more it would read as one, which the streaming way judges.
    if (result != LIBDEFLATE_SUCCESS || produced != static_cast<std::size_t>(expectedSize) ||
        static_cast<std::size_t>(layout.deflateLength) - used > 3)
        return std::nullopt;
    if (libdeflate_crc32(0, content.constData(), content.size()) != layout.crc32) return std::nullopt;
    return content;
}

}  // namespace kelvane
