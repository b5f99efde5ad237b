/*
 * Checks that MakeGzipMember builds gzip members that ReadGzipHeader and InflateSingleMember read
 * back. The header fields must match the GzipHeaderFields that were given, the body must inflate
 * to the content, and the trailer must hold CRC-32 and length. Fields the format cannot store must
 * make MakeGzipMember throw Error.
 */
#include <gtest/gtest.h>

#include "DemoGzipMember.h"
#include "DemoTestSupport.h"
#include "base/Error.h"

using namespace kelvane;
using namespace kelvane::demo;
using namespace kelvane::demo::test;

// Every combination of the optional fields reads back in the order extra, name, comment, header CRC,
// and the rest is one member that inflates to the content.
TEST(DemoGzipMember, EveryCombinationOfHeaderFieldsReadsBack) {
    const QByteArray content = QByteArray("line of text\n").repeated(500) + QByteArray(300, '\0');
    // The five bits of combination turn on text, header CRC, extra, name and comment. The test
    // expects header->flags to equal combination, so these bits are the gzip FLG bits FTEXT,
    // FHCRC, FEXTRA, FNAME and FCOMMENT in that order. All 32 mixes are tried.
    for (int combination = 0; combination < 32; ++combination) {
        GzipHeaderFields fields;
        fields.text = combination & 1;
        fields.headerCrc = combination & 2;
        if (combination & 4)
            fields.extra = QByteArray(
                "XY\x03\x00"
                "abc",
                7);
        if (combination & 8)
            fields.name = QByteArray(
                "a\xe9"
                "b.txt");
        if (combination & 16) fields.comment = QByteArray("Kommentar");
        fields.modificationTime = 0x01020304;
        fields.operatingSystem = 3;

        const QByteArray member = MakeGzipMember(content, fields);
        const auto header = ReadGzipHeader(member);
        ASSERT_TRUE(header) << combination;
        EXPECT_EQ(header->flags, combination) << combination;
        EXPECT_EQ(header->modificationTime, 0x01020304u);
        EXPECT_EQ(header->operatingSystem, 3);
        EXPECT_EQ(header->extra, fields.extra) << combination;
        EXPECT_EQ(header->name, fields.name) << combination;
        EXPECT_EQ(header->comment, fields.comment) << combination;
        // When FHCRC is off this must still be true, so the reader treats a missing header CRC as
        // matching.
        EXPECT_TRUE(header->headerCrcMatches) << combination;
        EXPECT_EQ(InflateSingleMember(member), content) << combination;
    }
}

// Empty content with default fields must still be a complete member that inflates to nothing.
TEST(DemoGzipMember, EmptyContentIsAValidMember) {
    const QByteArray member = MakeGzipMember({}, {});
    EXPECT_EQ(InflateSingleMember(member), QByteArray());
    EXPECT_EQ(member.right(8), QByteArray(8, '\0'));  // CRC-32 and ISIZE of nothing
}

TEST(DemoGzipMember, TrailerHoldsCrcAndLength) {
    const QByteArray content("123456789");
    const QByteArray member = MakeGzipMember(content, {});
    // 0xCBF43926 is the CRC-32 check value of "123456789".
    EXPECT_EQ(member.right(8), QByteArray("\x26\x39\xf4\xcb\x09\x00\x00\x00", 8));
}

// The extra field has a 16-bit length, so 65536 bytes cannot fit. Name and comment end at a zero
// byte, so a zero inside either is refused.
TEST(DemoGzipMember, RefusesFieldsTheFormatCannotHold) {
    GzipHeaderFields longExtra;
    longExtra.extra = QByteArray(65536, 'x');
    EXPECT_THROW(MakeGzipMember("x", longExtra), Error);
    GzipHeaderFields zeroInName;
    zeroInName.name = QByteArray("a\0b", 3);
    EXPECT_THROW(MakeGzipMember("x", zeroInName), Error);
    GzipHeaderFields zeroInComment;
    zeroInComment.comment = QByteArray("\0", 1);
    EXPECT_THROW(MakeGzipMember("x", zeroInComment), Error);
}
