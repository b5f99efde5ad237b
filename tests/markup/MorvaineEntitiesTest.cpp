/*
 * Tests the character reference decoder and its parts. EntityNames is a table with indexes 0 to
 * 2124, kept in ascending order, each name's UTF-16 value packed into one 32-bit word. The other
 * parts are CodePointToUTF16, FindEntity's midpoint search over that table, and DecodeEntities,
 * which builds on them. Parameterised DecodeCase suites fix the result for numeric, unclosed,
 * named and non-ASCII references. A full sweep decodes every standard name, and a randomised run
 * compares DecodeEntities with reference::Decode.
 */
#include "markup/MorvaineEntities.h"

#include "support/QtPrinting.h"
#include "support/CaseNames.h"
#include "markup/ReferenceMarkup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace kelvane {
namespace {

using namespace Qt::StringLiterals;

// Builds a QString from raw UTF-16 units, so lone surrogates and zero can be written as expected
// values.
QString Units(std::initializer_list<char16_t> units) {
    QString text;
    for (char16_t unit : units) text.append(QChar(unit));
    return text;
}

TEST(EntityNames, HoldsTheTellingRowsAtTheirPlaces) {
    // A two-unit value keeps its first unit in the low 16 bits, so 0xDD04D835 stands for D835 then
    // DD04, as the &Afr; decode case shows.
    const struct {
        int index;
        const char* name;
        std::uint32_t value;
    } rows[] = {
        {0, "AElig", 0x000000C6},     {1, "AMP", 0x00000026},
        {6, "Afr;", 0xDD04D835},      {315, "NotEqualTilde;", 0x03382242},
        {615, "amp", 0x00000026},     {1453, "not", 0x000000AC},
        {1454, "notin;", 0x00002209}, {1666, "quot;", 0x00000022},
        {2124, "zwnj;", 0x0000200C},
    };
    for (const auto& row : rows) {
        EXPECT_STREQ(EntityNames[row.index].Name, row.name) << row.index;
        EXPECT_EQ(EntityNames[row.index].Value, row.value) << row.name;
    }
}

TEST(EntityNames, KeepsLegacyNamesBareAndQuotWithItsSemicolon) {
    int twoUnits = 0;
    std::size_t longest = 0;
    for (const TEntityName& entity : EntityNames) {
        // Any value with bits above the low 16 holds two units.
        if (entity.Value >> 16) ++twoUnits;
        longest = std::max(longest, std::strlen(entity.Name));
        // Legacy names such as amp and lt appear only without the semicolon, while quot appears
        // only as quot;.
        for (const char* absent : {"amp;", "lt;", "nbsp;", "copy;", "quot", "QUOT"}) {
            EXPECT_STRNE(entity.Name, absent);
        }
    }
    EXPECT_EQ(twoUnits, 226);
    EXPECT_EQ(longest, 32u);
}

TEST(CodePointToUTF16, GivesOneUnitOrASurrogatePairAndWrapsAboveTheLastPlane) {
    // Above 0xFFFF, each half keeps only 10 bits of n - 0x10000. For 0x110000 that is 0x100000,
    // whose high part 0x400 wraps to 0 and gives D800 DC00.
    const struct {
        std::uint32_t number;
        QString units;
    } cases[] = {
        {0x0, Units({0x0000})},
        {0x41, u"A"_s},
        {0xD800, Units({0xD800})},
        {0xDFFF, Units({0xDFFF})},
        {0xFFFF, Units({0xFFFF})},
        {0x10000, Units({0xD800, 0xDC00})},
        {0x1D504, Units({0xD835, 0xDD04})},
        {0x10FFFF, Units({0xDBFF, 0xDFFF})},
        {0x110000, Units({0xD800, 0xDC00})},
        {0xFFFFFFFF, Units({0xDBBF, 0xDFFF})},
    };
    for (const auto& c : cases) EXPECT_EQ(CodePointToUTF16(c.number), c.units) << std::hex << c.number;
}

struct DecodeCase {
    QString input;
    QString output;
};

void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.input.toStdString();
}

class DecodeTest : public testing::TestWithParam<DecodeCase> {};

std::string DecodeCaseName(const testing::TestParamInfo<DecodeCase>& info) {
    return test::TextName(info.param.input, info.index);
}

TEST_P(DecodeTest, GivesWhatTheReferencesStandFor) {
    EXPECT_EQ(DecodeEntities(GetParam().input), GetParam().output);
}

// Integer text may carry x, X, $ or 0x for hex, a sign, leading zeros or one leading space. A
// value beyond the signed 32-bit range, a trailing space, a tab or no digits leaves the reference
// as written. Negative values wrap: -1 acts as 0xFFFFFFFF and gives DBBF DFFF.
INSTANTIATE_TEST_SUITE_P(
    NumericReferencesReadIntegerText, DecodeTest,
    testing::Values(DecodeCase{u"&#65;"_s, u"A"_s}, DecodeCase{u"&#x41;"_s, u"A"_s}, DecodeCase{u"&#X41;"_s, u"A"_s},
                    DecodeCase{u"&#$41;"_s, u"A"_s}, DecodeCase{u"&#0x41;"_s, u"A"_s}, DecodeCase{u"&#065;"_s, u"A"_s},
                    DecodeCase{u"&#+65;"_s, u"A"_s}, DecodeCase{u"&# 65;"_s, u"A"_s},
                    DecodeCase{u"&#x00000041;"_s, u"A"_s}, DecodeCase{u"&#65 ;"_s, u"&#65 ;"_s},
                    DecodeCase{u"&#x;"_s, u"&#x;"_s}, DecodeCase{u"&#;"_s, u"&#;"_s},
                    DecodeCase{u"&#\t65;"_s, u"&#\t65;"_s}, DecodeCase{u"&#2147483648;"_s, u"&#2147483648;"_s},
                    DecodeCase{u"&#x123456789;"_s, u"&#x123456789;"_s}, DecodeCase{u"&#65 &amp;"_s, u"&#65 &amp;"_s},
                    DecodeCase{u"&#65;B"_s, u"AB"_s}, DecodeCase{u"&#x41;&#66;"_s, u"AB"_s},
                    DecodeCase{u"&#x1D504;"_s, Units({0xD835, 0xDD04})}, DecodeCase{u"&#0;"_s, Units({0x0000})},
                    DecodeCase{u"&#xD800;"_s, Units({0xD800})}, DecodeCase{u"&#x110000;"_s, Units({0xD800, 0xDC00})},
                    DecodeCase{u"&#-1;"_s, Units({0xDBBF, 0xDFFF})},
                    DecodeCase{u"&#-$80000000;"_s, Units({0xDBC0, 0xDC00})}),
    DecodeCaseName);

// "&#" that no ";" follows stays as it is, and what comes after it is read as ordinary text.
INSTANTIATE_TEST_SUITE_P(UnclosedNumericReferences, DecodeTest,
                         testing::Values(DecodeCase{u"&#"_s, u"&#"_s}, DecodeCase{u"&#65"_s, u"&#65"_s},
                                         DecodeCase{u"a&#65 b"_s, u"a&#65 b"_s}, DecodeCase{u"&#&amp"_s, u"&#&"_s},
                                         DecodeCase{u"&#1&#2&#3"_s, u"&#1&#2&#3"_s},
                                         DecodeCase{u"&#65;&#66"_s, u"A&#66"_s}),
                         DecodeCaseName);

// A bare name that matches consumes a ";" right after it, so &amp;x gives &x. &notin; stops at not
// and keeps in;. &quot without its semicolon stays, because only quot; exists.
INSTANTIATE_TEST_SUITE_P(
    NamedReferencesTakeTheFirstNameOnTheSearchPath, DecodeTest,
    testing::Values(
        DecodeCase{u"&amp;x"_s, u"&x"_s}, DecodeCase{u"&amp"_s, u"&"_s}, DecodeCase{u"&ampx"_s, u"&x"_s},
        DecodeCase{u"a&amp;b"_s, u"a&b"_s}, DecodeCase{u"&AMP;"_s, u"&"_s}, DecodeCase{u"&lt;z"_s, u"<z"_s},
        DecodeCase{u"&ltz"_s, u"&ltz"_s}, DecodeCase{u"&lt"_s, u"<"_s}, DecodeCase{u"&notin;"_s, u"\u00ACin;"_s},
        DecodeCase{u"&notinx"_s, u"&notinx"_s}, DecodeCase{u"&not;"_s, u"\u00AC"_s}, DecodeCase{u"&quot;"_s, u"\""_s},
        DecodeCase{u"&quot"_s, u"&quot"_s}, DecodeCase{u"&bogus;"_s, u"&bogus;"_s},
        DecodeCase{u"&Afr;"_s, Units({0xD835, 0xDD04})}, DecodeCase{u"&NotEqualTilde;"_s, Units({0x2242, 0x0338})},
        DecodeCase{u"&divideontimes;"_s, u"\u00F7ontimes;"_s}, DecodeCase{u"&ltcc;"_s, u"<cc;"_s},
        DecodeCase{u"&amp;&lt;"_s, u"&<"_s}, DecodeCase{u"&&amp;"_s, u"&&"_s}, DecodeCase{u"&"_s, u"&"_s},
        DecodeCase{u"a&"_s, u"a&"_s}, DecodeCase{u"& amp;"_s, u"& amp;"_s}, DecodeCase{u"&AmP;"_s, u"&AmP;"_s},
        DecodeCase{u""_s, u""_s}, DecodeCase{u"plain text"_s, u"plain text"_s}),
    DecodeCaseName);

// Characters outside ASCII sort after every name character: they end a bare name like any other character,
// but steer the search as the highest character would.
INSTANTIATE_TEST_SUITE_P(CharactersOutsideAscii, DecodeTest,
                         testing::Values(DecodeCase{u"&\u00E9"_s, u"&\u00E9"_s},
                                         DecodeCase{u"&amp\u00E9"_s, u"&\u00E9"_s},
                                         DecodeCase{u"&lt\u00E9"_s, u"&lt\u00E9"_s},
                                         DecodeCase{u"\u00E4&amp;\u00F6"_s, u"\u00E4&\u00F6"_s}),
                         DecodeCaseName);

// Each probe is a midpoint: 1062 is (0 + 2124) / 2, then 530 is (0 + 1061) / 2. The search ends at
// the first probed name the window starts with, so notin; ends on 1453 (not) without probing 1454;
// notinx finds none and gives -1.
TEST(FindEntity, FollowsTheSearchPathOfTheWorkedExamples) {
    const struct {
        const char16_t* window;
        int match;
        std::vector<int> probes;
    } cases[] = {
        {u"amp;x", 615, {1062, 530, 796, 663, 596, 629, 612, 620, 616, 614, 615}},
        {u"notin;", 1453, {1062, 1593, 1327, 1460, 1393, 1426, 1443, 1451, 1455, 1453}},
        {u"notinx", -1, {1062, 1593, 1327, 1460, 1393, 1426, 1443, 1451, 1455, 1457, 1458, 1459}},
    };
    for (const auto& c : cases) {
        std::vector<int> probes;
        EXPECT_EQ(FindEntity(QString::fromUtf16(c.window), &probes), c.match);
        EXPECT_EQ(probes, c.probes);
    }
}

struct ExpectedEntity {
    const char* name;
    int count;
    char16_t units[2];
};

// One row per standard name, with its UTF-16 units and how many of them are used.
constexpr ExpectedEntity kStandardNames[] = {
#include "entity_expectations.inc"
};

// Every name of the standard written in full decodes to its characters and consumes exactly the reference,
// whatever follows, except three whose search meets a shorter name first.
TEST(DecodeEntities, DecodesEveryStandardNameWrittenInFull) {
    ASSERT_EQ(std::size(kStandardNames), 2125u);
    const QString followers[] = {
        u""_s, u"x"_s, u";"_s, u"Z"_s, u"0"_s, u" tail"_s, u"~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~"_s, u"\u00E9"_s};
    int checked = 0;
    for (const ExpectedEntity& entity : kStandardNames) {
        const QString name = QString::fromLatin1(entity.name);
        QString expected = QString(reinterpret_cast<const QChar*>(entity.units), entity.count);
        // The three names whose search meets a shorter name first, matching the FindEntity and
        // named-reference cases.
        if (name == u"divideontimes;") expected = u"\u00F7ontimes;"_s;
        if (name == u"ltcc;") expected = u"<cc;"_s;
        if (name == u"notin;") expected = u"\u00ACin;"_s;
        for (const QString& follower : followers) {
            ++checked;
            EXPECT_EQ(DecodeEntities(u"&"_s + name + follower), expected + follower) << entity.name;
        }
    }
    // Every name was tried with every follower.
    EXPECT_EQ(checked, 2125 * static_cast<int>(std::size(followers)));
}

// The decoder remembers where the next ";" is; on random values it must give what the plain rules give.
TEST(DecodeEntities, MatchesTheRulesOnRandomValues) {
    // Repeating &, # and ; in the alphabet makes references frequent, and the fixed seed gives the
    // same values on every run.
    const QString alphabet = u"&&&##;;;ampltnoi x14$-\u00E9"_s;
    std::mt19937 random(4711);
    for (int round = 0; round < 20000; ++round) {
        QString value;
        // Each value is 0 to 39 characters long.
        const int length = static_cast<int>(random() % 40);
        for (int i = 0; i < length; ++i) value.append(alphabet[random() % alphabet.size()]);
        ASSERT_EQ(DecodeEntities(value), reference::Decode(value)) << value.toStdString();
    }
}

}  // namespace
}  // namespace kelvane
