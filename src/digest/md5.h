#pragma once

#include <QString>
#include <array>
#include <cstdint>
#include <optional>

namespace kelvane {

// The hashing context of plain RFC 1321 MD5. The caller owns it; nothing here allocates.
struct TMd5Context {
    std::uint32_t State[4];   // the chaining values A, B, C, D
    std::uint32_t Count[2];   // message bits fed so far, modulo 2^64, low word first
    std::uint8_t Buffer[64];  // bytes that have not yet filled a whole block
};

// A, B, C, D in this order, each least significant byte first.
using TMd5Digest = std::array<std::uint8_t, 16>;

void Md5Init(TMd5Context& Context);
void Md5Update(TMd5Context& Context, const void* Input, std::uint32_t Length);
// Writes the digest, then zeroes the whole context: it needs Md5Init before it is used again.
void Md5Final(TMd5Context& Context, TMd5Digest& Digest);
// Folds one 64-byte block into State.
void Md5Transform(const std::uint8_t* Block, TMd5Context& Context);

// Md5Update takes a 32-bit length, so longer input (a file of 4 GiB or more) goes through it in pieces of at most
// PieceSize bytes. The default is a multiple of 64, so every whole block is still hashed in place.
inline constexpr std::uint32_t kMd5LargestPiece = 1u << 30;
void Md5UpdateLarge(TMd5Context& Context, const void* Input, std::uint64_t Length,
                    std::uint32_t PieceSize = kMd5LargestPiece);

// 32 lowercase hexadecimal digits, digest byte 0 first, high four bits first.
QString Md5ToHex(TMd5Digest Digest);
// Whether hex is exactly Md5ToHex(Digest), without making that text.
bool Md5HexEquals(const TMd5Digest& Digest, QStringView Hex);

// The digest of a file taken while it is written, so that nobody reads it back for it. Each piece is told with the
// offset it was written at: a piece at offset 0 starts the digest again (the file was emptied), a piece that does
// not continue the bytes fed so far leaves it unknown until one at offset 0 starts it again. The caller asks for the
// digest of the file's true length, so bytes the file held before the first piece leave it unknown too.
class RunningMd5 {
public:
    RunningMd5();
    void Written(std::int64_t offset, const void* data, std::uint64_t size);
    // The digest of the file's first length bytes, when exactly those have been fed in order.
    std::optional<TMd5Digest> DigestOf(std::int64_t length) const;

private:
    TMd5Context context_;
    std::int64_t fed_ = 0;  // -1 once unknown
};

}  // namespace kelvane
