/*
 * Tests TMorvaineGzipDecompressionAdapter, which reads one gzip member from a QIODevice in its
 * constructor. It parses the header into public fields: flag booleans, time, operating system,
 * extra field, Latin-1 name and comment, and header CRC. It puts kZlibHeader plus everything
 * between the header and the source's last 8 bytes into Stream, a buffer open for reading at
 * position 0. It stores those last 8 bytes as Crc32 and InputSize without checking them. A source
 * that is no member makes it throw Error with "Data error.", and a CountingDevice shows how far it
 * read before that.
 */
#include "gzip/MorvaineGzip.h"

#include "support/CaseNames.h"
#include "support/GzipMembers.h"
#include "base/Error.h"

#include <gtest/gtest.h>

#include <QBuffer>

#include <string>
#include <vector>

namespace kelvane {
namespace {

using test::CountingDevice;
using test::MemberParts;

// The two bytes that Stream must begin with, ahead of the deflate data.
const QByteArray kZlibHeader("\x78\x9c", 2);

// A member with all five flag bits from FTEXT to FCOMMENT set, and every header field holding a
// recognisable value.
MemberParts FullMember() {
    MemberParts parts = test::PlainMember("the content of an installed file\n");
    parts.flags = 0x1f;  // FTEXT, FHCRC, FEXTRA, FNAME, FCOMMENT
    parts.modificationTime = 0x5f3e2d1c;
    parts.extraFlags = 2;
    parts.operatingSystem = 11;
    parts.extra = QByteArray("AP\x04\x00wxyz", 8);
    parts.name = "client.dll";
    parts.comment = "built for the update";
    parts.headerCrc = 0xbeef;
    return parts;
}

TEST(MorvaineGzipAdapter, FramesTheDeflateDataOfAPlainMember) {
    const MemberParts parts = test::PlainMember("hello, hello, hello");
    QBuffer source;
    source.setData(parts.Bytes());
    source.open(QIODevice::ReadOnly);

    const TMorvaineGzipDecompressionAdapter adapter(source);

    EXPECT_EQ(adapter.Stream.data(), kZlibHeader + parts.deflate);
    EXPECT_EQ(adapter.Stream.size(), parts.deflate.size() + 2);
    EXPECT_EQ(adapter.Stream.pos(), 0);
    EXPECT_TRUE(adapter.Stream.isReadable());
    // The constructor has read the source to its end.
    EXPECT_EQ(source.pos(), source.size());
    EXPECT_FALSE(adapter.IsText || adapter.HasHeaderCrc || adapter.HasExtra || adapter.HasName || adapter.HasComment);
    EXPECT_EQ(adapter.ExtraLength, 0);
    EXPECT_TRUE(adapter.Extra.isEmpty());
    EXPECT_TRUE(adapter.FileName.isEmpty());
    EXPECT_TRUE(adapter.Comment.isEmpty());
    EXPECT_EQ(adapter.HeaderCrc, 0);
    // 3 is the operating system byte that PlainMember writes.
    EXPECT_EQ(adapter.OperatingSystem, 3);
    EXPECT_EQ(adapter.Crc32, parts.crc32);
    EXPECT_EQ(adapter.InputSize, parts.inputSize);
}

TEST(MorvaineGzipAdapter, ReadsExtraNameCommentAndHeaderCrcInThatOrder) {
    const MemberParts parts = FullMember();
    CountingDevice source(parts.Bytes());

    const TMorvaineGzipDecompressionAdapter adapter(source);

    EXPECT_TRUE(adapter.IsText);
    EXPECT_TRUE(adapter.HasHeaderCrc);
    EXPECT_TRUE(adapter.HasExtra);
    EXPECT_TRUE(adapter.HasName);
    EXPECT_TRUE(adapter.HasComment);
    EXPECT_EQ(adapter.ModificationTime, 0x5f3e2d1cu);
    EXPECT_EQ(adapter.ExtraFlags, 2);
    EXPECT_EQ(adapter.OperatingSystem, 11);
    EXPECT_EQ(adapter.ExtraLength, 8);
    EXPECT_EQ(adapter.Extra, parts.extra);
    EXPECT_EQ(adapter.FileName, QStringLiteral("client.dll"));
    EXPECT_EQ(adapter.Comment, QStringLiteral("built for the update"));
    EXPECT_EQ(adapter.HeaderCrc, 0xbeef);
    EXPECT_EQ(adapter.Stream.data(), kZlibHeader + parts.deflate);  // starts right after the header CRC
    EXPECT_EQ(source.pos(), source.size());
}

TEST(MorvaineGzipAdapter, ReadsNameAndCommentAsLatin1) {
    MemberParts parts = test::PlainMember("x");
    // 0x18 sets only FNAME and FCOMMENT.
    parts.flags = 0x18;
    parts.name = "a\xe9\x62";  // a, e acute, b
    parts.comment = "\xff\x80";
    QBuffer source;
    source.setData(parts.Bytes());
    source.open(QIODevice::ReadOnly);

    const TMorvaineGzipDecompressionAdapter adapter(source);

    // Each byte becomes the code point of the same value, so 0xe9 is é, and 0xff and 0x80 become
    // U+00FF and U+0080.
    EXPECT_EQ(adapter.FileName, QString::fromUtf16(u"a\u00e9b"));
    EXPECT_EQ(adapter.Comment, QString::fromUtf16(u"\u00ff\u0080"));
}

TEST(MorvaineGzipAdapter, AcceptsReservedFlagBits) {
    // Bits 0x20, 0x40 and 0x80 are ignored; 0xe8 also carries FNAME, so only that case yields a
    // name.
    for (const std::uint8_t flags : {0x20, 0x40, 0x80, 0xe0, 0xe8}) {
        MemberParts parts = test::PlainMember("reserved bits");
        parts.flags = flags;
        parts.name = "n";
        QBuffer source;
        source.setData(parts.Bytes());
        source.open(QIODevice::ReadOnly);

        const TMorvaineGzipDecompressionAdapter adapter(source);

        EXPECT_EQ(adapter.Stream.data(), kZlibHeader + parts.deflate) << int{flags};
        EXPECT_EQ(adapter.HasName, (flags & 0x08) != 0);
    }
}

TEST(MorvaineGzipAdapter, StoresAWrongTrailerAsRead) {
    MemberParts parts = test::PlainMember("content");
    parts.crc32 = 0xdeadbeef;
    parts.inputSize = 123456789;
    QBuffer source;
    source.setData(parts.Bytes());
    source.open(QIODevice::ReadOnly);

    const TMorvaineGzipDecompressionAdapter adapter(source);

    // The trailer is stored as read; checking it is left to CheckGzipTrailer.
    EXPECT_EQ(adapter.Crc32, 0xdeadbeefu);
    EXPECT_EQ(adapter.InputSize, 123456789u);
}

TEST(MorvaineGzipAdapter, StartsAtTheSourcesPositionAndTakesTheLastEightBytesAsTrailer) {
    const MemberParts parts = test::PlainMember("after a prefix");
    QBuffer source;
    source.setData("prefix" + parts.Bytes());
    source.open(QIODevice::ReadOnly);
    // Skips the 6-byte prefix: the adapter starts at the source's current position, not at 0.
    source.seek(6);

    const TMorvaineGzipDecompressionAdapter adapter(source);

    EXPECT_EQ(adapter.Stream.data(), kZlibHeader + parts.deflate);
    EXPECT_EQ(adapter.Crc32, parts.crc32);
}

// Whatever follows a member is taken for deflate data, and the source's last 8 bytes for the trailer.
TEST(MorvaineGzipAdapter, TakesBytesAfterTheMemberForDeflateData) {
    const MemberParts parts = test::PlainMember("one member");
    const QByteArray tail("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    QBuffer source;
    source.setData(parts.Bytes() + tail);
    source.open(QIODevice::ReadOnly);

    const TMorvaineGzipDecompressionAdapter adapter(source);

    // The member's own trailer and the tail both become deflate data: 2 header bytes, the deflate
    // data, then 8 more bytes.
    EXPECT_EQ(adapter.Stream.size(), 2 + parts.deflate.size() + 8);
    // The trailer fields are read little-endian, so tail bytes 01 02 03 04 give 0x04030201.
    EXPECT_EQ(adapter.Crc32, 0x04030201u);
    EXPECT_EQ(adapter.InputSize, 0x08070605u);
}

// A source the adapter must refuse, with the label that becomes its test name.
struct RefusedSource {
    std::string what;
    QByteArray bytes;
    qint64 bytesRead;  // how far the adapter may read before it fails; -1 when any amount is fine
};

void PrintTo(const RefusedSource& c, std::ostream* out) {
    *out << c.what;
}

std::vector<RefusedSource> RefusedSources() {
    const MemberParts full = FullMember();
    const QByteArray header = full.Header();
    // The magic and CM bytes are checked one at a time, so a bad first byte stops after 1 byte
    // read, a bad second byte after 2, and a bad CM after 3.
    std::vector<RefusedSource> cases = {
        {"bad ID1", QByteArray("\x1e\x8b\x08\x00", 4) + QByteArray(20, 'x'), 1},
        {"bad ID2", QByteArray("\x1f\x8c\x08\x00", 4) + QByteArray(20, 'x'), 2},
        {"bad CM", QByteArray("\x1f\x8b\x07\x00", 4) + QByteArray(20, 'x'), 3},
        {"HTML page", "<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head></html>\n", 1},
        {"empty source", QByteArray(), 0},
    };
    // Cut inside the header, including inside the extra field, the name and the comment.
    for (qsizetype length = 1; length < header.size(); ++length)
        cases.push_back({"header cut after " + std::to_string(length) + " bytes", header.left(length), -1});
    // A header followed by nothing, or by fewer than one deflate byte and the 8-byte trailer.
    for (qsizetype after = 0; after < 9; ++after)
        cases.push_back({std::to_string(after) + " bytes after the header", header + QByteArray(after, '\x03'), -1});
    // A name whose terminating zero never comes.
    MemberParts endlessName = test::PlainMember("x");
    endlessName.flags = 0x08;
    // Chopping the header's last byte removes the name's terminating zero, and none of the 40
    // bytes after it is zero.
    cases.push_back({"unterminated name", endlessName.Header().chopped(1) + QByteArray(40, 'n'), -1});
    return cases;
}

class MorvaineGzipRefusal : public ::testing::TestWithParam<RefusedSource> {};

TEST_P(MorvaineGzipRefusal, FailsWithDataError) {
    const RefusedSource& c = GetParam();
    CountingDevice source(c.bytes);
    // Construction must throw; reaching FAIL means the source was adapted.
    try {
        TMorvaineGzipDecompressionAdapter adapter(source);
        FAIL() << "adapted " << c.what;
    } catch (const Error& error) {
        EXPECT_EQ(error.message(), QStringLiteral("Data error."));
    }
    // Both the position and the count of bytes the device delivered must equal the limit, so the
    // refusal comes without reading past the failing byte.
    if (c.bytesRead >= 0) {
        EXPECT_EQ(source.pos(), c.bytesRead);
        EXPECT_EQ(source.Delivered(), c.bytesRead);
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, MorvaineGzipRefusal, ::testing::ValuesIn(RefusedSources()),
                         [](const ::testing::TestParamInfo<RefusedSource>& info) {
                             return test::DescriptionName(info.param.what);
                         });

TEST(MorvaineGzipAdapter, AdaptsTheShortestTailItAccepts) {
    // One deflate byte and a trailer: not valid deflate, but that shows only when inflating.
    const QByteArray header = FullMember().Header();
    QBuffer source;
    source.setData(header + QByteArray(9, '\x03'));
    source.open(QIODevice::ReadOnly);

    const TMorvaineGzipDecompressionAdapter adapter(source);

    // One byte is taken as deflate data and the last 8 as trailer, so Stream holds the zlib header
    // and a single 0x03.
    EXPECT_EQ(adapter.Stream.data(), kZlibHeader + QByteArray(1, '\x03'));
    EXPECT_EQ(source.pos(), source.size());
}

}  // namespace
}  // namespace kelvane
