/*
 * Computes MD5 digests. Md5Init sets the chaining values, and Md5Update gathers bytes into a
 * 64-byte buffer and folds whole blocks into the state through TransformBlocks. Md5Final pads the
 * message, appends its bit count and writes the state out as the digest. Md5UpdateLarge cuts
 * 64-bit lengths into pieces for the 32-bit Md5Update, and the hex helpers format or compare a
 * digest. RunningMd5 feeds written pieces in offset order into one context and finalises a copy on
 * request, so feeding can go on afterwards.
 */
#include "digest/md5.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

namespace kelvane {

namespace {

// Byte 0x80 followed by zeros, so Md5Final can take any padding length up to 64 from this one
// table.
const std::uint8_t kPadding[64] = {0x80};
const char16_t kHexDigits[] = u"0123456789abcdef";

// memcpy places no alignment demand on bytes, so a block may start at any address of the caller's
// input.
inline std::uint32_t LoadLittleEndian(const std::uint8_t* bytes) {
    std::uint32_t word;
    std::memcpy(&word, bytes, sizeof word);
    // Little-endian hosts use the loaded word as it is; big-endian hosts reverse its bytes so both
    // read the same word.
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
    return word;
}

inline void StoreLittleEndian(std::uint32_t word, std::uint8_t* bytes) {
    // Writes the least significant byte first whatever the host's byte order, matching
    // LoadLittleEndian.
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(word >> (8 * i));
}

// The four auxiliary functions, each folded into one step. F and I are written so that b, the value the previous
// step has just produced, enters as late as possible; G adds its two disjoint halves separately for the same reason.
template <int S>
inline void StepF(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t x,
                  std::uint32_t t) {
    a += x + t + (d ^ (b & (c ^ d)));
    a = std::rotl(a, S) + b;
}

template <int S>
inline void StepG(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t x,
                  std::uint32_t t) {
    a += x + t + (c & ~d);
    a += b & d;
    a = std::rotl(a, S) + b;
}

template <int S>
inline void StepH(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t x,
                  std::uint32_t t) {
    a += x + t + (b ^ c ^ d);
    a = std::rotl(a, S) + b;
}

template <int S>
inline void StepI(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t x,
                  std::uint32_t t) {
    a += x + t + (c ^ (b | ~d));
    a = std::rotl(a, S) + b;
}

// Folds count consecutive blocks into state, keeping the chaining values in registers between blocks.
void TransformBlocks(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) {
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (; count > 0; --count, blocks += 64) {
        const std::uint8_t* p = blocks;
        const auto x = [p](int k) { return LoadLittleEndian(p + 4 * k); };
        // Kept so the block's result can be added to the values it started from, after the
        // sixty-four steps.
        const std::uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

        // The four variables take turns as the one updated, so every four steps each of a, b, c
        // and d changes once.
        StepF<7>(a, b, c, d, x(0), 0xd76aa478);
        StepF<12>(d, a, b, c, x(1), 0xe8c7b756);
        StepF<17>(c, d, a, b, x(2), 0x242070db);
        StepF<22>(b, c, d, a, x(3), 0xc1bdceee);
        StepF<7>(a, b, c, d, x(4), 0xf57c0faf);
        StepF<12>(d, a, b, c, x(5), 0x4787c62a);
        StepF<17>(c, d, a, b, x(6), 0xa8304613);
        StepF<22>(b, c, d, a, x(7), 0xfd469501);
        StepF<7>(a, b, c, d, x(8), 0x698098d8);
        StepF<12>(d, a, b, c, x(9), 0x8b44f7af);
        StepF<17>(c, d, a, b, x(10), 0xffff5bb1);
        StepF<22>(b, c, d, a, x(11), 0x895cd7be);
        StepF<7>(a, b, c, d, x(12), 0x6b901122);
        StepF<12>(d, a, b, c, x(13), 0xfd987193);
        StepF<17>(c, d, a, b, x(14), 0xa679438e);
        StepF<22>(b, c, d, a, x(15), 0x49b40821);

        StepG<5>(a, b, c, d, x(1), 0xf61e2562);
        StepG<9>(d, a, b, c, x(6), 0xc040b340);
        StepG<14>(c, d, a, b, x(11), 0x265e5a51);
        StepG<20>(b, c, d, a, x(0), 0xe9b6c7aa);
        StepG<5>(a, b, c, d, x(5), 0xd62f105d);
        StepG<9>(d, a, b, c, x(10), 0x02441453);
        StepG<14>(c, d, a, b, x(15), 0xd8a1e681);
        StepG<20>(b, c, d, a, x(4), 0xe7d3fbc8);
        StepG<5>(a, b, c, d, x(9), 0x21e1cde6);
        StepG<9>(d, a, b, c, x(14), 0xc33707d6);
        StepG<14>(c, d, a, b, x(3), 0xf4d50d87);
        StepG<20>(b, c, d, a, x(8), 0x455a14ed);
        StepG<5>(a, b, c, d, x(13), 0xa9e3e905);
        StepG<9>(d, a, b, c, x(2), 0xfcefa3f8);
        StepG<14>(c, d, a, b, x(7), 0x676f02d9);
        StepG<20>(b, c, d, a, x(12), 0x8d2a4c8a);

        StepH<4>(a, b, c, d, x(5), 0xfffa3942);
        StepH<11>(d, a, b, c, x(8), 0x8771f681);
        StepH<16>(c, d, a, b, x(11), 0x6d9d6122);
        StepH<23>(b, c, d, a, x(14), 0xfde5380c);
        StepH<4>(a, b, c, d, x(1), 0xa4beea44);
        StepH<11>(d, a, b, c, x(4), 0x4bdecfa9);
        StepH<16>(c, d, a, b, x(7), 0xf6bb4b60);
        StepH<23>(b, c, d, a, x(10), 0xbebfbc70);
        StepH<4>(a, b, c, d, x(13), 0x289b7ec6);
        StepH<11>(d, a, b, c, x(0), 0xeaa127fa);
        StepH<16>(c, d, a, b, x(3), 0xd4ef3085);
        StepH<23>(b, c, d, a, x(6), 0x04881d05);
        StepH<4>(a, b, c, d, x(9), 0xd9d4d039);
        StepH<11>(d, a, b, c, x(12), 0xe6db99e5);
        StepH<16>(c, d, a, b, x(15), 0x1fa27cf8);
        StepH<23>(b, c, d, a, x(2), 0xc4ac5665);

        StepI<6>(a, b, c, d, x(0), 0xf4292244);
        StepI<10>(d, a, b, c, x(7), 0x432aff97);
        StepI<15>(c, d, a, b, x(14), 0xab9423a7);
        StepI<21>(b, c, d, a, x(5), 0xfc93a039);
        StepI<6>(a, b, c, d, x(12), 0x655b59c3);
        StepI<10>(d, a, b, c, x(3), 0x8f0ccc92);
        StepI<15>(c, d, a, b, x(10), 0xffeff47d);
        StepI<21>(b, c, d, a, x(1), 0x85845dd1);
        StepI<6>(a, b, c, d, x(8), 0x6fa87e4f);
        StepI<10>(d, a, b, c, x(15), 0xfe2ce6e0);
        StepI<15>(c, d, a, b, x(6), 0xa3014314);
        StepI<21>(b, c, d, a, x(13), 0x4e0811a1);
        StepI<6>(a, b, c, d, x(4), 0xf7537e82);
        StepI<10>(d, a, b, c, x(11), 0xbd3af235);
        StepI<15>(c, d, a, b, x(2), 0x2ad7d2bb);
        StepI<21>(b, c, d, a, x(9), 0xeb86d391);

        a += a0;
        b += b0;
        c += c0;
        d += d0;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

}  // namespace

void Md5Init(TMd5Context& Context) {
    Context.State[0] = 0x67452301;
    Context.State[1] = 0xefcdab89;
    Context.State[2] = 0x98badcfe;
    Context.State[3] = 0x10325476;
    Context.Count[0] = 0;
    Context.Count[1] = 0;
    std::memset(Context.Buffer, 0, sizeof Context.Buffer);
}

void Md5Transform(const std::uint8_t* Block, TMd5Context& Context) {
    TransformBlocks(Context.State, Block, 1);
}

void Md5Update(TMd5Context& Context, const void* Input, std::uint32_t Length) {
    if (Length == 0) return;
    const auto* input = static_cast<const std::uint8_t*>(Input);
    // Bytes already waiting in Buffer, from the bit count: after 70 bytes Count[0] is 560, 560 >>
    // 3 is 70, and 70 & 63 is 6.
    std::uint32_t index = (Context.Count[0] >> 3) & 63;
    // The shift drops Length's top three bits; the line that adds Length >> 29 carries them into
    // the high word.
    const std::uint32_t bits = Length << 3;
    Context.Count[0] += bits;
    // An unsigned sum that wraps comes out smaller than what was added, which is how the carry
    // into Count[1] is seen.
    if (Context.Count[0] < bits) ++Context.Count[1];
    Context.Count[1] += Length >> 29;

    std::uint32_t done = 0;
    const std::uint32_t part = 64 - index;
    // With index 6 and Length 200, part is 58: the buffer is filled and hashed, (200 - 58) / 64
    // gives 2 blocks hashed in place, done becomes 186, and the last 14 bytes go to Buffer[0].
    if (Length >= part) {
        std::memcpy(Context.Buffer + index, input, part);
        TransformBlocks(Context.State, Context.Buffer, 1);
        done = part;
        // Whole blocks are hashed where they lie; only a trailing partial block is copied.
        const std::uint32_t blocks = (Length - done) / 64;
        // A count of zero leaves the state untouched, since the loop in TransformBlocks never
        // runs.
        TransformBlocks(Context.State, input + done, blocks);
        done += blocks * 64;
        index = 0;
    }
    std::memcpy(Context.Buffer + index, input + done, Length - done);
}

void Md5Final(TMd5Context& Context, TMd5Digest& Digest) {
    // The count is captured before padding, because the padding and length calls below raise Count
    // again.
    std::uint8_t bits[8];
    StoreLittleEndian(Context.Count[0], bits);
    StoreLittleEndian(Context.Count[1], bits + 4);
    const std::uint32_t index = (Context.Count[0] >> 3) & 63;
    // The padding brings the data to 56 modulo 64, so the 8 count bytes close a block. Index 0
    // takes 56 bytes; index 60 takes 60, giving 120, plus 8 makes 128.
    const std::uint32_t padLength = index < 56 ? 56 - index : 120 - index;
    Md5Update(Context, kPadding, padLength);
    Md5Update(Context, bits, sizeof bits);
    for (int i = 0; i < 4; ++i) StoreLittleEndian(Context.State[i], Digest.data() + 4 * i);
    std::memset(&Context, 0, sizeof Context);
}

void Md5UpdateLarge(TMd5Context& Context, const void* Input, std::uint64_t Length, std::uint32_t PieceSize) {
    // A piece size of zero would never shrink Length, so it falls back to the default.
    if (PieceSize == 0) PieceSize = kMd5LargestPiece;
    const auto* input = static_cast<const std::uint8_t*>(Input);
    while (Length > 0) {
        const auto piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(Length, PieceSize));
        Md5Update(Context, input, piece);
        input += piece;
        Length -= piece;
    }
}

QString Md5ToHex(TMd5Digest Digest) {
    // Two characters per byte, 32 for a 16-byte digest, each written below, so no character is
    // left uninitialised.
    QString text(2 * static_cast<qsizetype>(Digest.size()), Qt::Uninitialized);
    QChar* out = text.data();
    for (const std::uint8_t byte : Digest) {
        *out++ = QChar(kHexDigits[byte >> 4]);
        *out++ = QChar(kHexDigits[byte & 0x0f]);
    }
    return text;
}

bool Md5HexEquals(const TMd5Digest& Digest, QStringView Hex) {
    // The length is checked first so the loop reads no further than Hex holds.
    if (Hex.size() != 2 * static_cast<qsizetype>(Digest.size())) return false;
    const char16_t* at = Hex.utf16();
    for (const std::uint8_t byte : Digest) {
        // Only the lowercase digits match, so uppercase hex for the same digest gives false.
        if (*at++ != kHexDigits[byte >> 4] || *at++ != kHexDigits[byte & 0x0f]) return false;
    }
    return true;
}

RunningMd5::RunningMd5() {
    Md5Init(context_);
}

void RunningMd5::Written(std::int64_t offset, const void* data, std::uint64_t size) {
    // A piece at offset 0 restarts the digest even after it became unknown, which is the only way
    // back from -1.
    if (offset == 0) {
        Md5Init(context_);
        fed_ = 0;
    }
    // A piece at offset 150 after bytes 0 to 99 were fed leaves a gap, so the digest turns unknown
    // and stays so until offset 0 comes again.
    if (fed_ < 0 || offset != fed_) {
        fed_ = -1;
        return;
    }
    Md5UpdateLarge(context_, data, size);
    fed_ += static_cast<std::int64_t>(size);
}

std::optional<TMd5Digest> RunningMd5::DigestOf(std::int64_t length) const {
    if (fed_ != length) return std::nullopt;
    // Md5Final zeroes the context it finalises, so it works on a copy and context_ can keep taking
    // pieces.
    TMd5Context copy = context_;
    TMd5Digest digest;
    Md5Final(copy, digest);
    return digest;
}

}  // namespace kelvane
