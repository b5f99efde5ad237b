/*
 * Tests three ways of unpacking gzip and checks that they agree. UnpackGzipImage works on a whole
 * image, InflateGzipMember streams to a sink through Streamed, and InflateWholeMember is the
 * in-memory path that gives std::nullopt instead of failing. Members are either assembled from
 * MemberParts with a chosen deflate payload and trailer, or written by zlib itself.
 * InflateAdaptedStream is driven directly with kZlibHeader in front of raw deflate data, and
 * CheckGzipTrailer is driven with an adapter built over a QBuffer. Two error texts are expected:
 * lowercase "data error" where inflating rejects the data, and "Data error." for cut data, a bad
 * trailer or bytes that are no member at all.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <QBuffer>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "base/Error.h"
#include "gzip/Inflate.h"
#include "gzip/MorvaineGzip.h"
#include "support/CaseNames.h"
#include "support/ErrorMessageOf.h"
#include "support/GzipMembers.h"

namespace kelvane {
namespace {

// The two-byte zlib header put in front of raw deflate data so InflateAdaptedStream can read it;
// the adapter builds its Stream the same way.
const QByteArray kZlibHeader("\x78\x9c", 2);

// One round-trip case: what labels it in test output, bytes is the content, and level is the
// deflate level it is compressed at (0 gives stored blocks).
struct Content {
    std::string what;
    QByteArray bytes;
    int level;
};

// Lets gtest print a case by its label instead of dumping megabytes of content.
void PrintTo(const Content& c, std::ostream* out) {
    *out << c.what;
}

// The streamed unpack of an image in memory: the whole content its sink received, and the largest piece.
QByteArray Streamed(const QByteArray& image, qsizetype* largestPiece = nullptr) {
    // InflateGzipMember reads from a QIODevice, so the image is wrapped in a read-only QBuffer.
    QBuffer device;
    device.setData(image);
    device.open(QIODevice::ReadOnly);
    QByteArray content;
    // Pieces are appended in the order the sink gets them; largestPiece keeps the maximum of its
    // old value and each piece size, so the caller must start it at 0.
    InflateGzipMember(device, [&](const char* data, qsizetype size) {
        content.append(data, size);
        if (largestPiece != nullptr) *largestPiece = std::max(*largestPiece, size);
    });
    return content;
}

class InflateRoundTrip : public ::testing::TestWithParam<Content> {};

TEST_P(InflateRoundTrip, GivesBackEveryByteOfAMemberWeBuilt) {
    const Content& c = GetParam();
    // PlainMember gives a member whose trailer matches the content, so replacing only the deflate
    // data with data at the case's level keeps CRC-32 and size correct.
    test::MemberParts parts = test::PlainMember(c.bytes);
    parts.deflate = test::RawDeflate(c.bytes, c.level);
    EXPECT_EQ(UnpackGzipImage(parts.Bytes()), c.bytes);
    EXPECT_EQ(Streamed(parts.Bytes()), c.bytes);
    // A whole member in memory takes the quick inflate, unless its content is too large to hold.
    const std::optional<QByteArray> quick = InflateWholeMember(parts.Bytes(), c.bytes.size());
    // 8 << 20 is 8 MiB; every listed case is at most 4 MiB, so the quick path is compared for each
    // of them.
    if (c.bytes.size() <= (8 << 20)) {
        EXPECT_EQ(quick, c.bytes);
    }
    // The second argument is the expected content size: one byte more than the member really holds
    // makes the quick path give nothing rather than throw.
    EXPECT_EQ(InflateWholeMember(parts.Bytes(), c.bytes.size() + 1), std::nullopt);
}

TEST_P(InflateRoundTrip, GivesBackEveryByteOfAMemberZlibWrote) {
    const Content& c = GetParam();
    // Header and trailer here come from zlib rather than from MemberParts, so both ways must
    // accept what a standard writer produces.
    EXPECT_EQ(UnpackGzipImage(test::ZlibGzipMember(c.bytes, c.level)), c.bytes);
    EXPECT_EQ(Streamed(test::ZlibGzipMember(c.bytes, c.level)), c.bytes);
    EXPECT_EQ(InflateWholeMember(test::ZlibGzipMember(c.bytes, c.level), c.bytes.size()), c.bytes);
}

// Sizes run from empty to 4 MiB, and DescriptionName turns each label into a test name.
INSTANTIATE_TEST_SUITE_P(Contents, InflateRoundTrip,
                         ::testing::Values(Content{"empty", QByteArray(), 6}, Content{"one byte", "x", 6},
                                           Content{"small text", "Herunterladen von 3 Dateien mit ca. 2 MiB", 9},
                                           Content{"stored blocks", test::NoiseContent(200000, 7), 0},
                                           Content{"3 MiB text", test::TextLikeContent(3 << 20, 3), 6},
                                           Content{"2 MiB noise", test::NoiseContent(2 << 20, 5), 6},
                                           Content{"4 MiB of zeros", QByteArray(4 << 20, '\0'), 9}),
                         [](const ::testing::TestParamInfo<Content>& info) {
                             return test::DescriptionName(info.param.what);
                         });

// ISIZE only sizes the first allocation: too small, absent or absurd, the content comes out the same.
TEST(InflateAdaptedStream, ReadsTheSameContentWhateverTheSizeHint) {
    const QByteArray content = test::TextLikeContent(300000, 11);
    const QByteArray stream = kZlibHeader + test::RawDeflate(content);
    // The hints are zero, one, below, exactly at and one above the 300000-byte content, and the
    // largest 32-bit value.
    for (const std::uint32_t hint : {0u, 1u, 65536u, 300000u, 300001u, 0xffffffffu})
        EXPECT_EQ(InflateAdaptedStream(stream, hint), content) << "hint " << hint;
}

TEST(InflateAdaptedStream, NeedsNoAdler32AfterTheDeflateData) {
    const QByteArray content = "no check value follows";
    // RawDeflate output stops at the end of the final block, with no Adler-32 behind it, and the
    // stream is still accepted.
    EXPECT_EQ(InflateAdaptedStream(kZlibHeader + test::RawDeflate(content)), content);
}

// After the final block only what zlib itself would take for the end of a stream may follow.
TEST(InflateAdaptedStream, ReadsWhatFollowsTheFinalBlockAsACheckValue) {
    const QByteArray content = "the final block ends here";
    const QByteArray stream = kZlibHeader + test::RawDeflate(content);
    // The Adler-32 of the content, written most significant byte first, as a zlib stream ends.
    const uLong adler = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(content.constData()),
                                static_cast<uInt>(content.size()));
    QByteArray check;
    for (int shift = 24; shift >= 0; shift -= 8) check.append(static_cast<char>((adler >> shift) & 0xff));

    // The exact check value passes, and so does one with bytes after it. Three stray bytes are too
    // few to be read as a check value and are passed over. Four wrong bytes are read as one and
    // fail, and so do the first four bytes of a gzip member placed after the stream.
    EXPECT_EQ(InflateAdaptedStream(stream + check), content);
    EXPECT_EQ(InflateAdaptedStream(stream + check + "ignored"), content);
    EXPECT_EQ(InflateAdaptedStream(stream + "\x01\x02\x03"), content);
    EXPECT_EQ(test::ErrorMessageOf([&] { InflateAdaptedStream(stream + "\x01\x02\x03\x04"); }),
              QStringLiteral("data error"));
    EXPECT_EQ(test::ErrorMessageOf([&] { InflateAdaptedStream(stream + test::ZlibGzipMember(content)); }),
              QStringLiteral("data error"));
}

TEST(InflateAdaptedStream, FailsWithZlibsTextForDamagedData) {
    struct Damage {
        const char* what;
        QByteArray stream;
    };
    const QByteArray good = test::RawDeflate(test::TextLikeContent(5000, 2));
    const Damage damages[] = {
        {"reserved block type", kZlibHeader + QByteArray("\x07\x00\x00\x00", 4)},
        {"stored length check", kZlibHeader + QByteArray("\x01\x05\x00\x05\x00hello", 10)},
        {"distance before the start", kZlibHeader + QByteArray("\x03\x02\x00", 3)},
        {"wrong zlib header", QByteArray("\x78\x9d", 2) + good},
    };
    // Each damaged stream must make inflating fail with the lowercase text; the label names the
    // flaw it carries and is printed on failure.
    for (const Damage& damage : damages)
        EXPECT_EQ(test::ErrorMessageOf([&] { InflateAdaptedStream(damage.stream); }), QStringLiteral("data error"))
            << damage.what;
}

// Cut anywhere before the end of its final block, deflate data must not pass for a whole image.
TEST(InflateAdaptedStream, FailsWithDataErrorForDataThatEndsBeforeItsFinalBlock) {
    // Every cut length from 0 to one byte short of the whole deflate data is tried, once for
    // compressible text and once for noise.
    for (const QByteArray& content : {test::TextLikeContent(2000, 4), test::NoiseContent(300, 4)}) {
        const QByteArray deflate = test::RawDeflate(content);
        for (qsizetype length = 0; length < deflate.size(); ++length) {
            EXPECT_EQ(test::ErrorMessageOf([&] { InflateAdaptedStream(kZlibHeader + deflate.left(length)); }),
                      QStringLiteral("Data error."))
                << "cut after " << length << " of " << deflate.size() << " bytes";
        }
    }
}

TEST(InflateAdaptedStream, FailsWithDataErrorForDataCutBetweenOrInsideLaterBlocks) {
    // About 500000 bytes of mixed content at level 1 give a long stream, so cuts at every 211th
    // length fall between and inside later blocks.
    const QByteArray deflate = test::RawDeflate(test::TextLikeContent(400000, 6) + test::NoiseContent(100000, 6), 1);
    for (qsizetype length = 0; length < deflate.size(); length += 211) {
        EXPECT_EQ(test::ErrorMessageOf([&] { InflateAdaptedStream(kZlibHeader + deflate.left(length)); }),
                  QStringLiteral("Data error."))
            << "cut after " << length << " of " << deflate.size() << " bytes";
    }
}

TEST(InflateAdaptedStream, FailsWithDataErrorForAStreamWithoutDeflateData) {
    // A zlib header with nothing after it, and an empty stream, count as cut data rather than
    // damaged data.
    EXPECT_EQ(test::ErrorMessageOf([] { InflateAdaptedStream(kZlibHeader); }), QStringLiteral("Data error."));
    EXPECT_EQ(test::ErrorMessageOf([] { InflateAdaptedStream(QByteArray()); }), QStringLiteral("Data error."));
}

// Fixture that builds an adapter over a member made from MemberParts, so CheckGzipTrailer can be
// run against a chosen trailer.
class GzipTrailerCheck : public ::testing::Test {
protected:
    // Fills and opens source_ before the adapter is made, because the adapter reads the whole
    // member in its constructor; emplace replaces any earlier adapter.
    void Adapt(const test::MemberParts& parts) {
        source_.setData(parts.Bytes());
        source_.open(QIODevice::ReadOnly);
        adapter_.emplace(source_);
    }

    const QByteArray content_ = test::TextLikeContent(10000, 9);
    QBuffer source_;
    // Declared after source_, so it is destroyed before the buffer it was built on.
    std::optional<TMorvaineGzipDecompressionAdapter> adapter_;
};

TEST_F(GzipTrailerCheck, PassesWhenCrcAndLengthMatch) {
    Adapt(test::PlainMember(content_));
    EXPECT_NO_THROW(CheckGzipTrailer(*adapter_, content_));
}

TEST_F(GzipTrailerCheck, FailsWithDataErrorForAWrongCrc) {
    test::MemberParts parts = test::PlainMember(content_);
    // Flipping the lowest bit makes the stored CRC-32 differ from the content's.
    parts.crc32 ^= 1;
    Adapt(parts);
    EXPECT_EQ(test::ErrorMessageOf([&] { CheckGzipTrailer(*adapter_, content_); }), QStringLiteral("Data error."));
}

TEST_F(GzipTrailerCheck, FailsWithDataErrorForAWrongLength) {
    test::MemberParts parts = test::PlainMember(content_);
    // The stored length is one more than the content holds.
    parts.inputSize += 1;
    Adapt(parts);
    EXPECT_EQ(test::ErrorMessageOf([&] { CheckGzipTrailer(*adapter_, content_); }), QStringLiteral("Data error."));
}

TEST(UnpackGzipImage, RewindsTheDownloadBufferFirst) {
    const QByteArray content = "downloaded and read to its end";
    QBuffer image;
    image.setData(test::ZlibGzipMember(content));
    image.open(QIODevice::ReadOnly);
    // The buffer is left at its end, as after a download. The unpack must still read it from the
    // start, and afterwards it is at its end again.
    image.seek(image.size());
    EXPECT_EQ(UnpackGzipImage(image), content);
    EXPECT_EQ(image.pos(), image.size());
}

TEST(UnpackGzipImage, FailsWithDataErrorForWhatIsNoIntactMember) {
    const QByteArray content = test::TextLikeContent(4000, 1);
    test::MemberParts wrongCrc = test::PlainMember(content);
    wrongCrc.crc32 = ~wrongCrc.crc32;
    test::MemberParts wrongSize = test::PlainMember(content);
    // 3999 is one byte short of the 4000-byte content.
    wrongSize.inputSize = 3999;
    const QByteArray member = test::ZlibGzipMember(content);
    const QByteArray html = "<html><body><h1>Index of /updater-images/client/</h1></body></html>";

    // Each image goes through both the in-memory and the streamed unpack, and both must give the
    // same error.
    for (const QByteArray& image :
         {html, wrongCrc.Bytes(), wrongSize.Bytes(), member.left(member.size() - 20), QByteArray()}) {
        EXPECT_EQ(test::ErrorMessageOf([&] { UnpackGzipImage(image); }), QStringLiteral("Data error."));
        EXPECT_EQ(test::ErrorMessageOf([&] { Streamed(image); }), QStringLiteral("Data error."));
    }
}

// However large the content, the streamed unpack hands it out in pieces of bounded size.
TEST(InflateGzipMember, HandsOutTheContentInBoundedPieces) {
    // 16 MiB of zeros at level 9 compresses to little data, yet it must come out in pieces of at
    // most 256 << 10, which is 256 KiB.
    const QByteArray content(16 << 20, '\0');
    qsizetype largest = 0;
    EXPECT_EQ(Streamed(test::ZlibGzipMember(content, 9), &largest), content);
    EXPECT_LE(largest, 256 << 10);
}

// A sink that throws stops the inflate at once: nothing more is read or handed out.
TEST(InflateGzipMember, AThrowingSinkStopsTheInflate) {
    const QByteArray image = test::ZlibGzipMember(QByteArray(8 << 20, 'a'), 9);
    QBuffer device;
    device.setData(image);
    device.open(QIODevice::ReadOnly);
    qsizetype received = 0;
    EXPECT_EQ(test::ErrorMessageOf([&] {
                  InflateGzipMember(device, [&](const char*, qsizetype size) {
                      received += size;
                      // The sink throws once more than 1,000,000 bytes have arrived, and that
                      // Error must reach the caller unchanged.
                      if (received > 1000000) throw Error(QStringLiteral("enough"));
                  });
              }),
              QStringLiteral("enough"));
    // At most one piece beyond the limit may have arrived, and a piece holds at most 256 KiB.
    EXPECT_LE(received, 1000000 + (256 << 10));
}

// The streamed way reads what follows the final block as the in-memory one does; the content's Adler-32 is made
// only then, by a second inflate, also for content of several pieces.
TEST(InflateGzipMember, ReadsWhatFollowsTheFinalBlockAsACheckValue) {
    // A short content that fits in one piece, and 700000 bytes that need several 256 KiB pieces,
    // so the check value must cover every piece.
    for (const QByteArray& content : {QByteArray("the final block ends here"), test::TextLikeContent(700000, 9)}) {
        SCOPED_TRACE(content.size());
        const uLong adler = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(content.constData()),
                                    static_cast<uInt>(content.size()));
        QByteArray check;
        for (int shift = 24; shift >= 0; shift -= 8) check.append(static_cast<char>((adler >> shift) & 0xff));
        // Builds a member with the given bytes between the deflate data and a trailer that still
        // matches the content.
        const auto member = [&](const QByteArray& behind) {
            test::MemberParts parts = test::PlainMember(content);
            parts.deflate += behind;
            return parts.Bytes();
        };
        EXPECT_EQ(Streamed(member(check)), content);
        EXPECT_EQ(Streamed(member(check + "ignored")), content);
        EXPECT_EQ(Streamed(member("\x01\x02\x03")), content);
        QByteArray wrong = check;
        // Flipping the low bit of the last check byte must make the check fail.
        wrong[3] = static_cast<char>(wrong[3] ^ 1);
        EXPECT_EQ(test::ErrorMessageOf([&] { Streamed(member(wrong)); }), QStringLiteral("data error"));
    }
}

// Two members in one image: the first member's trailer is no Adler-32, so the inflater refuses it.
TEST(UnpackGzipImage, RefusesAnImageOfTwoMembers) {
    const QByteArray member = test::ZlibGzipMember("the same member twice");
    // Both ways give the lowercase text, as for any other wrong check value.
    EXPECT_EQ(test::ErrorMessageOf([&] { UnpackGzipImage(member + member); }), QStringLiteral("data error"));
    EXPECT_EQ(test::ErrorMessageOf([&] { Streamed(member + member); }), QStringLiteral("data error"));
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

// What follows the final block: up to three bytes are passed over by both ways; four or more are left to the
// streaming way, which reads them as a check value.
TEST(InflateWholeMember, TakesOnlyMembersWhoseFinalBlockEndsWithinThreeBytesOfTheTrailer) {
    const QByteArray content = test::TextLikeContent(5000, 11);
    for (int extra = 0; extra <= 6; ++extra) {
        SCOPED_TRACE(extra);
        test::MemberParts parts = test::PlainMember(content);
        // From zero to six bytes of 0x5a are placed between the final block and the trailer.
        parts.deflate += QByteArray(extra, '\x5a');
        const std::optional<QByteArray> quick = InflateWholeMember(parts.Bytes(), content.size());
        // With up to three extra bytes, both ways return the content. From four on, the quick path
        // gives nothing and leaves the member to the streaming way.
        if (extra <= 3) {
            EXPECT_EQ(quick, content);
            EXPECT_EQ(Streamed(parts.Bytes()), content);
        } else {
            EXPECT_EQ(quick, std::nullopt);
        }
    }
}

// Header fields of every kind are read as the adapter reads them; a wrong CRC-32, a broken header or a cut
// member gives nothing.
TEST(InflateWholeMember, ReadsEveryHeaderFieldAndGivesNothingForAFlawedMember) {
    const QByteArray content = test::TextLikeContent(3000, 5);
    test::MemberParts full = test::PlainMember(content);
    full.flags = 0x1e;  // FEXTRA, FNAME, FCOMMENT, FHCRC
    full.extra = "xy";
    full.name = "file.bin";
    full.comment = "a comment";
    // With every optional field present, the quick path must skip all of them to reach the deflate
    // data.
    EXPECT_EQ(InflateWholeMember(full.Bytes(), content.size()), content);

    test::MemberParts wrongCrc = test::PlainMember(content);
    wrongCrc.crc32 ^= 1;
    test::MemberParts wrongSize = test::PlainMember(content);
    wrongSize.inputSize += 1;
    QByteArray badMagic = test::PlainMember(content).Bytes();
    // A zero first byte breaks the gzip magic.
    badMagic[0] = 0;
    // Dropping the last 20 bytes cuts through the 8-byte trailer and into the deflate data.
    const QByteArray cut = test::PlainMember(content).Bytes().chopped(20);
    for (const QByteArray& flawed : {wrongCrc.Bytes(), wrongSize.Bytes(), badMagic, cut, QByteArray()})
        EXPECT_EQ(InflateWholeMember(flawed, content.size()), std::nullopt);
}

}  // namespace
}  // namespace kelvane
