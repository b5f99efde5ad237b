/*
 * Checks the MD5 routines against known digests and against each other. One-shot digests are
 * checked for standard messages and for lengths around the 64-byte block and its padding. Many
 * random or fixed piece splits must give the same digest as one pass, and the bit count must carry
 * into its high word. Md5Final must zero the context, one raw transform and the hex text are
 * checked directly, and RunningMd5 must give a digest only when offset-tagged writes formed one
 * contiguous run of the asked length.
 */
#include <gtest/gtest.h>

#include <QByteArray>
#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "digest/md5.h"
#include "support/CaseNames.h"

namespace kelvane {
namespace {

// Runs the whole Init, Update, Final and hex sequence in one go. The length is cast to 32 bits, so
// this helper covers only messages below 4 GiB.
QString DigestText(const QByteArray& message) {
    TMd5Context context;
    Md5Init(context);
    Md5Update(context, message.constData(), static_cast<std::uint32_t>(message.size()));
    TMd5Digest digest;
    Md5Final(context, digest);
    return Md5ToHex(digest);
}

// Bytes that are not all alike, so a misplaced block or word changes the digest.
QByteArray Pattern(qsizetype length) {
    // Qt::Uninitialized skips the fill because the loop overwrites every byte.
    QByteArray bytes(length, Qt::Uninitialized);
    // For example, i = 0 gives 3, i = 1 gives 10, and i = 37 gives 262 & 0xff = 6. Since 7 is odd,
    // every byte value appears once in each 256 bytes.
    for (qsizetype i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 7 + 3) & 0xff);
    return bytes;
}

// Gives 256000 bytes, the values 0 to 255 repeated 1000 times, which spans 4000 blocks of 64
// bytes.
QByteArray CountingBytes() {
    QByteArray bytes;
    for (int round = 0; round < 1000; ++round)
        for (int value = 0; value < 256; ++value) bytes.append(static_cast<char>(value));
    return bytes;
}
// Both split tests compare against this one value, so every way of feeding CountingBytes must
// agree with it.
const char* const kCountingBytesDigest = "1da708a75e25110b1341d16814feb52d";

struct KnownDigest {
    std::string message;
    const char* digest;
};

class Md5KnownDigestTest : public ::testing::TestWithParam<KnownDigest> {};

// fromStdString takes the message bytes as they are, with no text conversion.
TEST_P(Md5KnownDigestTest, MatchesTheStandardsTestSuite) {
    const KnownDigest& c = GetParam();
    EXPECT_EQ(DigestText(QByteArray::fromStdString(c.message)), QString::fromLatin1(c.digest));
}

INSTANTIATE_TEST_SUITE_P(
    Rfc1321, Md5KnownDigestTest,
    ::testing::Values(KnownDigest{"", "d41d8cd98f00b204e9800998ecf8427e"},
                      KnownDigest{"a", "0cc175b9c0f1b6a831c399e269772661"},
                      KnownDigest{"abc", "900150983cd24fb0d6963f7d28e17f72"},
                      KnownDigest{"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
                      KnownDigest{"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
                      KnownDigest{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
                                  "d174ab98d277d9f5a5611c2c9f419d9f"},
                      KnownDigest{"1234567890123456789012345678901234567890"
                                  "1234567890123456789012345678901234567890",
                                  "57edf4a22be3c955ac49da2e2107b67a"}),
    [](const ::testing::TestParamInfo<KnownDigest>& info) { return test::TextName(info.param.message, info.index); });

struct BoundaryCase {
    qsizetype length;
    const char* digest;
};

class Md5PaddingBoundaryTest : public ::testing::TestWithParam<BoundaryCase> {};

// 55 bytes leave room for the bit count in the last block, 56 to 63 need a second one, 64 and 65 start a new block.
TEST_P(Md5PaddingBoundaryTest, EndsTheMessageLikeAnyOtherMd5) {
    EXPECT_EQ(DigestText(Pattern(GetParam().length)), QString::fromLatin1(GetParam().digest));
}

INSTANTIATE_TEST_SUITE_P(Lengths, Md5PaddingBoundaryTest,
                         ::testing::Values(BoundaryCase{55, "52c0e574e1198de5fe3f8f11440dcb1b"},
                                           BoundaryCase{56, "46c9907fc908ee68b1e7b8e71286a518"},
                                           BoundaryCase{63, "a62f6d59e837867693f042f5b8f5a236"},
                                           BoundaryCase{64, "7160b8fb5e9e4023d549c3971fbaeead"},
                                           BoundaryCase{65, "70bd662e7aefbda85a0f7244167b7897"}),
                         [](const ::testing::TestParamInfo<BoundaryCase>& info) {
                             // Gives names such as "length_55", since the lengths alone would not
                             // be valid test names.
                             return "length_" + std::to_string(info.param.length);
                         });

TEST(Md5Update, PiecesOfAnySizeGiveTheDigestOfTheWholeMessage) {
    const QByteArray message = CountingBytes();
    // A fixed seed makes the random split the same on every run, so a failing trial can be
    // repeated.
    std::mt19937 random(20240611);
    for (int trial = 0; trial < 20; ++trial) {
        // In the first ten trials the pieces run from 0 to 70 bytes, so many of them straddle a
        // block edge and some are empty. The later trials use pieces of up to 5000 bytes that span
        // many blocks.
        std::uniform_int_distribution<int> pieceLength(0, trial < 10 ? 70 : 5000);
        TMd5Context context;
        Md5Init(context);
        for (qsizetype offset = 0; offset < message.size();) {
            // Cuts the last piece down to the bytes that remain, so the pieces together cover the
            // message exactly.
            const auto length = std::min<qsizetype>(pieceLength(random), message.size() - offset);
            Md5Update(context, message.constData() + offset, static_cast<std::uint32_t>(length));
            offset += length;
        }
        TMd5Digest digest;
        Md5Final(context, digest);
        EXPECT_EQ(Md5ToHex(digest), QString::fromLatin1(kCountingBytesDigest)) << "trial " << trial;
    }
}

TEST(Md5Update, CarriesTheBitCountIntoItsHighWord) {
    TMd5Context context;
    Md5Init(context);
    context.Count[0] = 0xfffffe00;  // 2^32 bits less one block: the next block wraps the low word
    const QByteArray block = Pattern(64);
    Md5Update(context, block.constData(), 64);
    // One block adds 512 bits, which is 0x200, and 0xfffffe00 + 0x200 = 0x100000000. The low word
    // therefore wraps to 0 and the carry makes the high word 1.
    EXPECT_EQ(context.Count[0], 0u);
    EXPECT_EQ(context.Count[1], 1u);
}

TEST(Md5UpdateLarge, FeedingInSmallPiecesGivesTheOneShotDigest) {
    const QByteArray message = CountingBytes();
    // The sizes 63, 64 and 65 sit around the block size. A size of 1 gives 256000 calls, and 7 and
    // 4096 do not divide 256000, so the last piece is shorter.
    for (const std::uint32_t pieceSize : {1u, 7u, 63u, 64u, 65u, 1000u, 4096u}) {
        TMd5Context context;
        Md5Init(context);
        Md5UpdateLarge(context, message.constData(), static_cast<std::uint64_t>(message.size()), pieceSize);
        TMd5Digest digest;
        Md5Final(context, digest);
        EXPECT_EQ(Md5ToHex(digest), QString::fromLatin1(kCountingBytesDigest)) << "piece size " << pieceSize;
    }
}

TEST(Md5Final, LeavesEveryByteOfTheContextZero) {
    TMd5Context context;
    Md5Init(context);
    const QByteArray message = Pattern(100);  // leaves 36 bytes waiting in Buffer
    Md5Update(context, message.constData(), 100);
    TMd5Digest digest;
    Md5Final(context, digest);
    // memcmp over the whole struct checks State, Count and the leftover Buffer bytes at once.
    const TMd5Context zero{};
    EXPECT_EQ(std::memcmp(&context, &zero, sizeof context), 0);
}

TEST(Md5Transform, FoldsOnePaddedBlockIntoTheEmptyMessagesDigest) {
    TMd5Context context;
    Md5Init(context);
    std::uint8_t block[64] = {0x80};  // "" padded: 0x80, zeros, a bit count of 0
    Md5Transform(block, context);
    // The state words are the empty message's digest read as little-endian words. The digest bytes
    // d4 1d 8c d9, for example, give the word 0xd98c1dd4.
    EXPECT_EQ(context.State[0], 0xd98c1dd4u);
    EXPECT_EQ(context.State[1], 0x04b2008fu);
    EXPECT_EQ(context.State[2], 0x980980e9u);
    EXPECT_EQ(context.State[3], 0x7e42f8ecu);
}

TEST(Md5ToHex, WritesLowercaseDigitsHighNibbleFirstStartingWithByteZero) {
    // Each byte prints as two digits with the high nibble first, in byte order. The two fill calls
    // below check the extreme values 0xff and 0x00.
    TMd5Digest digest{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
    EXPECT_EQ(Md5ToHex(digest), QStringLiteral("0123456789abcdeffedcba9876543210"));
    digest.fill(0xff);
    EXPECT_EQ(Md5ToHex(digest), QStringLiteral("ffffffffffffffffffffffffffffffff"));
    digest.fill(0x00);
    EXPECT_EQ(Md5ToHex(digest), QStringLiteral("00000000000000000000000000000000"));
}

// A digest fed as a file is written: pieces in order give the content's digest, a piece at offset 0 starts again,
// a piece that does not continue what was fed (a gap, an overlap) leaves it unknown until then.
TEST(RunningMd5Test, FollowsTheFileAsItIsWritten) {
    const QByteArray first = "the first content, which is dropped";
    const QByteArray content = "hello, world: the content that stays";
    // In "an overlap" five bytes and then size - 4 bytes are fed, so size + 1 bytes reach the
    // digest, and even that exact count gives no digest. In "a gap, then offset 0" the late start
    // is forgotten once offset 0 begins again.
    const struct {
        const char* name;
        std::vector<std::pair<std::int64_t, QByteArray>> pieces;  // offset, bytes
        std::int64_t length;
        std::optional<QString> expected;
    } cases[] = {
        {"nothing", {}, 0, DigestText("")},
        {"in order", {{0, content.first(5)}, {5, content.sliced(5)}}, content.size(), DigestText(content)},
        {"started again",
         {{0, first}, {0, content.first(7)}, {7, content.sliced(7)}},
         content.size(),
         DigestText(content)},
        {"a gap", {{0, content.first(5)}, {6, content.sliced(6)}}, content.size(), std::nullopt},
        {"an overlap", {{0, content.first(5)}, {4, content.sliced(4)}}, content.size() + 1, std::nullopt},
        {"a gap, then offset 0", {{3, content}, {0, content}}, content.size(), DigestText(content)},
        {"another length", {{0, content}}, content.size() - 1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh RunningMd5, so nothing fed in one case carries into the
        // next.
        RunningMd5 digest;
        for (const auto& [offset, bytes] : c.pieces)
            digest.Written(offset, bytes.constData(), static_cast<std::uint64_t>(bytes.size()));
        // The asked length must equal what was fed. The "another length" case asks for one byte
        // less than was fed and expects nothing.
        const std::optional<TMd5Digest> got = digest.DigestOf(c.length);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(Md5ToHex(*got), *c.expected);
        }
    }
}

}  // namespace
}  // namespace kelvane
