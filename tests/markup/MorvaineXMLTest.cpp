/*
 * Tests for TMorvaineXML, a pull reader that first folds whitespace in its input into Text() and
 * then, on each NextTag() call, moves to the next "<" and exposes that tag through TagName(),
 * SelfClosing(), Attributes(), GetAttribute() and TryGetAttribute(). A reader must be constructed
 * and then advanced with NextTag(); before the first call no tag is set, and after the last true
 * call the final tag stays readable. The fixed cases run through Walk() and Describe() and cover
 * names, attributes, quotes, comments and unfinished markup. The randomised cases walk
 * TMorvaineXML side by side with reference::Reader, and TMorvaineBytesXML side by side with a
 * TMorvaineXML built over the decoded bytes.
 */
#include "markup/MorvaineXML.h"

#include "base/EncodedText.h"

#include "support/QtPrinting.h"
#include "support/CaseNames.h"
#include "markup/ReferenceMarkup.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <optional>
#include <random>

namespace kelvane {
namespace {

using namespace Qt::StringLiterals;

// One line per tag: the name, "(self-closing)" when it closes itself, then every attribute as [key]=[value].
QString Describe(const TMorvaineXML& reader) {
    // The name is rendered with toString() and the attributes follow in the order Attributes()
    // yields them; the expected strings below list keys in sorted order, for example "href" before
    // "title".
    QString line = reader.TagName().toString();
    if (reader.SelfClosing()) line += u" (self-closing)"_s;
    for (const auto& [key, value] : reader.Attributes()) line += u" ["_s + key + u"]=["_s + value + u"]"_s;
    return line;
}

// Stops at the first false from NextTag(), so an unclosed comment ends the list even though
// Finished() is still false: "<!--<a>" gives no tags.
QStringList Walk(const QString& text) {
    TMorvaineXML reader(text);
    QStringList tags;
    while (reader.NextTag()) tags << Describe(reader);
    return tags;
}

struct WalkCase {
    const char16_t* text;
    QStringList tags;
};

// gtest calls this overload to print a failing parameter, so the case is shown as its text.
void PrintTo(const WalkCase& c, std::ostream* os) {
    *os << QString::fromUtf16(c.text).toStdString();
}

class WalkTest : public testing::TestWithParam<WalkCase> {};

std::string WalkCaseName(const testing::TestParamInfo<WalkCase>& info) {
    return test::TextName(info.param.text, info.index);
}

TEST_P(WalkTest, YieldsTheTagsTheRulesGive) {
    EXPECT_EQ(Walk(QString::fromUtf16(GetParam().text)), GetParam().tags);
}

// The name runs from just after "<" to the first ">" or space, is lowercased only in A-Z, and is
// never decoded, so "<br/>" gives "br/" and "<a&amp;>" gives "a&amp;". Text always ends in a
// space, so the name is empty only when no ">" follows. "< a>" gives an empty name, and the scan
// then reads "a" as an attribute.
INSTANTIATE_TEST_SUITE_P(
    TagNames, WalkTest,
    testing::Values(WalkCase{u"", {}}, WalkCase{u" \t\r\n ", {}}, WalkCase{u"no markup at all", {}},
                    WalkCase{u"<a href=\"1/\"><a href=\"2/\">", {"a [href]=[1/]", "a [href]=[2/]"}},
                    WalkCase{u"</a>", {"/a"}}, WalkCase{u"<!DOCTYPE html>", {"!doctype [html]=[]"}},
                    WalkCase{u"<?xml version=\"1.0\"?>", {"?xml [version]=[1.0]"}},
                    WalkCase{u"<br/>", {"br/ (self-closing)"}}, WalkCase{u"<A HREF=x>", {"a [href]=[x]"}},
                    WalkCase{u"<a\r\n\thref=\"x\">", {"a [href]=[x]"}},
                    WalkCase{u"<\u00C4B\u00DF \u00DCX=1>", {u"\u00C4b\u00DF [\u00DCx]=[1]"_s}},
                    WalkCase{u"< a>", {" [a]=[]"}}, WalkCase{u"<>", {""}}, WalkCase{u"<a&amp;>", {"a&amp;"}}),
    WalkCaseName);

// At each space, a name runs to the earlier of the next ">" or "=". "<a href = \"x\">" therefore
// gives the key "href " with an empty unquoted value (that value stops at the space), and then the
// key "\"x\"". The first occurrence of a key wins, even when the names differ in case. Values are
// entity-decoded but names are not. Text after a closing quote that has no space before it is
// skipped up to ">", which is how title is lost. A "/" met during the scan, or "/>" ending the
// tag, makes the tag self-closing.
INSTANTIATE_TEST_SUITE_P(
    Attributes, WalkTest,
    testing::Values(
        WalkCase{u"<A HREF=\"X\">", {"a [href]=[X]"}}, WalkCase{u"<a href='x'>", {"a [href]=[x]"}},
        WalkCase{u"<a href=x>", {"a [href]=[x]"}}, WalkCase{u"<a href=x/>", {"a (self-closing) [href]=[x/]"}},
        WalkCase{u"<a href=\"x\"/>", {"a (self-closing) [href]=[x]"}}, WalkCase{u"<a b c>", {"a [b c]=[]"}},
        WalkCase{u"<a href = \"x\">", {"a [\"x\"]=[] [href ]=[]"}},
        WalkCase{u"<a href=\"x\"title=\"y\">", {"a [href]=[x]"}},
        WalkCase{u"<a href=\"x\" href=\"y\">", {"a [href]=[x]"}},
        WalkCase{u"<a HREF=\"x\" href=\"y\">", {"a [href]=[x]"}}, WalkCase{u"<br />", {"br (self-closing) [/]=[]"}},
        WalkCase{u"<a download href=\"x\">", {"a [download href]=[x]"}},
        WalkCase{u"<option selected>", {"option [selected]=[]"}},
        WalkCase{u"<option selected value=1>", {"option [selected value]=[1]"}}, WalkCase{u"<a =x>", {"a []=[x]"}},
        WalkCase{u"<a = x>", {"a []=[] [x]=[]"}}, WalkCase{u"<a href=>", {"a [href]=[]"}},
        WalkCase{u"<a href=\"\">", {"a [href]=[]"}},
        WalkCase{u"<a title='say \"hi\"' x=\"it's\">", {"a [title]=[say \"hi\"] [x]=[it's]"}},
        WalkCase{u"<a b=\"1\"/c>", {"a (self-closing) [b]=[1]"}}, WalkCase{u"<a b=\"1\" / c>", {"a [/ c]=[] [b]=[1]"}},
        WalkCase{u"<a b&amp;=1>", {"a [b&amp;]=[1]"}}, WalkCase{u"<a href=\"a&amp;b\">", {"a [href]=[a&b]"}},
        WalkCase{u"<a href=\"&#x41;&#66;\">", {"a [href]=[AB]"}}, WalkCase{u"<a href=\"&#65;B\">", {"a [href]=[AB]"}},
        WalkCase{u"<a href=\"x\n\n  y\">", {"a [href]=[x y]"}}),
    WalkCaseName);

// SelfClosing looks at the first ">" after "<", even when that ">" lies inside a quote, so "b/>c"
// makes the tag self-closing. The next search starts just past the current "<", so a "<" inside a
// quoted value is walked again as a tag of its own: "<a title=\"<b>\"" also yields "b".
INSTANTIATE_TEST_SUITE_P(
    QuotesAndNestedLessThan, WalkTest,
    testing::Values(WalkCase{u"<a title=\"b>c\" href=\"d\">", {"a [href]=[d] [title]=[b>c]"}},
                    WalkCase{u"<a title=\"b/>c\" href=\"d\">", {"a (self-closing) [href]=[d] [title]=[b/>c]"}},
                    WalkCase{u"<a title=\"<b>\" href=\"d\">", {"a [href]=[d] [title]=[<b>]", "b"}},
                    WalkCase{u"<a href=\"x>y\">z</a>", {"a [href]=[x>y]", "/a"}},
                    WalkCase{u"<a href=\"x>text</a> <b c=\"d\">", {"a [href]=[x>text</a> <b c=]", "/a", "b [c]=[d]"}},
                    WalkCase{u"<a <b>", {"a [<b]=[]", "b"}}),
    WalkCaseName);

// "<!--" directly after "<" skips to the first "-->" searched from that "<". "<!-->" and "<!--->"
// therefore close themselves, because the "-->" overlaps the opening. In "<!-->--><a>" the second
// "-->" is plain text. "<!-" is not a comment and reads as a tag named "!-".
INSTANTIATE_TEST_SUITE_P(Comments, WalkTest,
                         testing::Values(WalkCase{u"<!-- <a href=\"x\"> -->", {}}, WalkCase{u"<!----><a>", {"a"}},
                                         WalkCase{u"<!--><a>", {"a"}}, WalkCase{u"<!---><a>", {"a"}},
                                         WalkCase{u"<!-- x --><b c=1>", {"b [c]=[1]"}},
                                         WalkCase{u"<a><!-- one --><!-- two --><b>", {"a", "b"}},
                                         WalkCase{u"<!-->--><a>", {"a"}},
                                         WalkCase{u"<!- x -><a>", {"!- [x -]=[]", "a"}}, WalkCase{u"<!--<a>", {}},
                                         WalkCase{u"<a><!-- never closed <b>", {"a"}}),
                         WalkCaseName);

// Where the markup never ends, each call still returns, reads only the text and moves on; nothing after the
// broken spot is lost.
INSTANTIATE_TEST_SUITE_P(Unfinished, WalkTest,
                         testing::Values(WalkCase{u"<a href=\"x", {""}}, WalkCase{u"<a", {""}}, WalkCase{u"<", {""}},
                                         WalkCase{u"<<<", {"", "", ""}}, WalkCase{u"<a href=\"<a href=\"", {"", ""}},
                                         WalkCase{u"/> <a/", {""}}, WalkCase{u"<a><b", {"a", ""}},
                                         WalkCase{u"<a title=\"x>", {"a [title]=[x>]"}},
                                         WalkCase{u"<a title=\"x>\n", {"a [title]=[x> ]"}},
                                         WalkCase{u"<a title='x><b>", {"a [title]=[x><b>]", "b"}},
                                         WalkCase{u"<a b=\"1> c\"", {"a [b]=[1> c]"}},
                                         WalkCase{u"<a b=\"1>\" / d", {"a [b]=[1>]"}},
                                         WalkCase{u"<a b=\"1>\"c=2", {"a [b]=[1>]"}}),
                         WalkCaseName);

// Only tab, LF, CR and space are folded. Leading runs vanish, inner runs become one space, and a
// trailing run becomes one space: "  a  b\t\tc\r\n" gives "a b c ". Vertical tab, form feed,
// U+00A0 and U+2028 pass through unchanged.
TEST(NormalizeWhitespace, FoldsTabLineFeedCarriageReturnAndSpaceOnly) {
    const struct {
        const char16_t* input;
        const char16_t* expected;
    } cases[] = {
        {u"", u""},
        {u" \t\r\n", u""},
        {u"a", u"a"},
        {u"  a  b\t\tc\r\n", u"a b c "},
        {u"x\n", u"x "},
        {u"a\vb\fc\u00A0d\u2028e", u"a\vb\fc\u00A0d\u2028e"},
        {u"\u00A0 x", u"\u00A0 x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TMorvaineXML::NormalizeWhitespace(QString::fromUtf16(c.input)), QString::fromUtf16(c.expected))
            << QString::fromUtf16(c.input).toStdString();
    }
}

// The extra space is appended after folding, so "x\n" becomes "x " and then "x  ", and empty input
// gives " ". This trailing space is why a name scan always finds a space.
TEST(MorvaineXML, TextIsTheNormalisedInputWithOneSpaceMore) {
    const struct {
        const char16_t* input;
        const char16_t* text;
    } cases[] = {{u"", u" "}, {u" \n\t ", u" "}, {u"x\n", u"x  "}, {u"<a>", u"<a> "}};
    for (const auto& c : cases) {
        const TMorvaineXML reader(QString::fromUtf16(c.input));
        EXPECT_EQ(reader.Text(), QString::fromUtf16(c.text));
        EXPECT_EQ(reader.TextLength(), reader.Text().size());
    }
}

// A missing attribute gives a null QString from GetAttribute().
TEST(MorvaineXML, StartsBeforeTheFirstTag) {
    TMorvaineXML reader(u"<a href=\"x\">"_s);
    EXPECT_EQ(reader.Position(), 0);
    EXPECT_FALSE(reader.Finished());
    EXPECT_TRUE(reader.TagName().isEmpty());
    EXPECT_FALSE(reader.SelfClosing());
    EXPECT_TRUE(reader.Attributes().empty());
    EXPECT_EQ(reader.GetAttribute(u"href"_s), QString());
}

// The first false call sets Finished() and sets Position() to 0, because the search for "<" found
// nothing.
TEST(MorvaineXML, LastTagStaysReadableAfterTheEnd) {
    TMorvaineXML reader(u"<br/> text <A HREF=\"X\">"_s);
    ASSERT_TRUE(reader.NextTag());
    ASSERT_TRUE(reader.NextTag());
    EXPECT_FALSE(reader.NextTag());
    EXPECT_TRUE(reader.Finished());
    EXPECT_EQ(reader.Position(), 0);
    // Further calls stay false. By the reference rules each of them repeats the search for "<"
    // from the start, so Position() is not checked here.
    for (int again = 0; again < 3; ++again) EXPECT_FALSE(reader.NextTag());
    EXPECT_TRUE(reader.Finished());
    EXPECT_EQ(reader.TagName(), u"a"_s);
    EXPECT_EQ(reader.GetAttribute(u"href"_s), u"X"_s);
}

// Positions are 1-based indexes into Text(). "<c>" sits at 4 after "ab ", and "<d>" sits at 19,
// after the 11 characters of "<!-- x -->" and a space. The comment is skipped within the same
// call.
TEST(MorvaineXML, PositionIsTheLessThanOfTheCurrentTag) {
    TMorvaineXML reader(u"ab <c> <!-- x --> <d>"_s);
    ASSERT_TRUE(reader.NextTag());
    EXPECT_EQ(reader.Position(), 4);
    ASSERT_TRUE(reader.NextTag());
    EXPECT_EQ(reader.Position(), 19);
    EXPECT_EQ(reader.TagName(), u"d"_s);
}

// The false call leaves Position() on the comment's "<" (index 5 in "<a> <!--") and keeps the tag
// name "a". The next call searches from just past that "<", which is why "<b>" is reached.
TEST(MorvaineXML, UnclosedCommentStopsWithoutFinishing) {
    TMorvaineXML reader(u"<a> <!-- <b>"_s);
    ASSERT_TRUE(reader.NextTag());
    EXPECT_FALSE(reader.NextTag());
    EXPECT_FALSE(reader.Finished());
    EXPECT_EQ(reader.Position(), 5);
    EXPECT_EQ(reader.TagName(), u"a"_s);
    // Asked again, the walk goes on from inside the comment and reads its content as markup.
    ASSERT_TRUE(reader.NextTag());
    EXPECT_EQ(reader.TagName(), u"b"_s);
    EXPECT_FALSE(reader.NextTag());
    EXPECT_TRUE(reader.Finished());
}

TEST(MorvaineXML, AttributeLookupIgnoresTheCaseOfAsciiLettersOnly) {
    TMorvaineXML reader(u"<a HREF=\"X\" \u00C4=1>"_s);
    ASSERT_TRUE(reader.NextTag());
    for (const QString& name : {u"HREF"_s, u"href"_s, u"Href"_s}) EXPECT_EQ(reader.GetAttribute(name), u"X"_s);
    EXPECT_EQ(reader.GetAttribute(u"\u00C4"_s), u"1"_s);
    EXPECT_EQ(reader.GetAttribute(u"\u00E4"_s), QString());

    QString value = u"untouched"_s;
    EXPECT_FALSE(reader.TryGetAttribute(u"title"_s, value));
    EXPECT_EQ(value, u"untouched"_s);
    EXPECT_TRUE(reader.TryGetAttribute(u"hReF"_s, value));
    EXPECT_EQ(value, u"X"_s);
}

// The attributes are cleared for each tag, so a lookup on the bare "<a>" finds nothing left over
// from the first tag.
TEST(MorvaineXML, EachTagStartsWithNoAttributes) {
    TMorvaineXML reader(u"<a href=1 title=t><a><a/>"_s);
    ASSERT_TRUE(reader.NextTag());
    EXPECT_EQ(reader.Attributes().size(), 2u);
    ASSERT_TRUE(reader.NextTag());
    EXPECT_TRUE(reader.Attributes().empty());
    EXPECT_EQ(reader.GetAttribute(u"href"_s), QString());
    ASSERT_TRUE(reader.NextTag());
    EXPECT_TRUE(reader.SelfClosing());
}

// The link inside the HTML comment is skipped. The single-quoted upper-case HREF is found because
// names are lowercased. Closing tags are named "/a" and so do not match "a".
TEST(MorvaineXML, ReadsADirectoryListing) {
    const QString listing =
        uR"(<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 3.2 Final//EN">
<html>
 <head>
  <title>Index of /updater-images/client</title>
 </head>
 <body>
<h1>Index of /updater-images/client</h1>
<table>
   <tr><th valign="top"><img src="/icons/blank.gif" alt="[ICO]"></th><th><a href="?C=N;O=D">Name</a></th></tr>
   <tr><td valign="top"><img src="/icons/back.gif" alt="[PARENTDIR]"></td><td><a href="/updater-images/">Parent Directory</a></td></tr>
<!-- <a href="9999/"> -->
   <tr><td valign="top"><img src="/icons/folder.gif" alt="[DIR]"></td><td><a href="1234/">1234/</a></td></tr>
   <tr><td valign="top"><img src="/icons/folder.gif" alt="[DIR]"></td><td><A HREF='1235/'>1235/</A></td></tr>
</table>
</body></html>
)"_s;
    TMorvaineXML reader(listing);
    QStringList links;
    while (reader.NextTag()) {
        if (reader.TagName() == u"a") links << reader.GetAttribute(u"href"_s);
    }
    EXPECT_EQ(links, (QStringList{u"?C=N;O=D"_s, u"/updater-images/"_s, u"1234/"_s, u"1235/"_s}));
}

// "<" and the unclosed quote pieces yield one tag per "<", each with a value that runs to the end.
// Repeated "<!--" never finds "-->", so the first call returns false and no tag is counted.
TEST(MorvaineXML, ManyUnendedTagsEachReturn) {
    for (const QString& piece : {u"<"_s, u"<a href=\""_s, u"<!--"_s, u"<a b='"_s}) {
        TMorvaineXML reader(piece.repeated(2000));
        int tags = 0;
        while (reader.NextTag()) ++tags;
        EXPECT_EQ(tags, piece == u"<!--" ? 0 : 2000) << piece.toStdString();
    }
}

// Walks text with the reader and with the literal rules side by side and compares every field after every
// call, a few calls past the end and past an unclosed comment too. The reader works attributes out only when
// asked and shares them between tags, so the order of the questions varies: some tags are asked for a name
// first (one they have or not), some for the whole map first, some for nothing at all.
void ExpectSameWalk(const QString& text, std::mt19937& random) {
    // Besides real keys, the list holds names that only odd markup produces, such as the empty
    // name, "b c" and "\"x\"", and names that are absent, so misses get checked too.
    static const QString kAskedNames[] = {u"href"_s, u"HREF"_s, u"a"_s, u""_s, u"b c"_s, u"\"x\""_s};
    TMorvaineXML reader(text);
    reference::Reader expected(text);
    ASSERT_EQ(reader.Text(), expected.Text);
    // Before the end, at most one call per "<" returns true or stops at an unclosed comment, so
    // this count always leaves several calls past the end.
    const qsizetype calls = text.count(u'<') * 2 + 4;
    for (qsizetype call = 0; call < calls; ++call) {
        const bool got = reader.NextTag();
        ASSERT_EQ(got, expected.NextTag()) << text.toStdString() << " call " << call;
        ASSERT_EQ(reader.Position(), expected.Position) << text.toStdString();
        ASSERT_EQ(reader.Finished(), expected.Finished) << text.toStdString();
        ASSERT_EQ(reader.TagName(), expected.TagName) << text.toStdString();
        // Reference keys are already lowercased, so the asked name is lowered the same way before
        // it is looked up.
        const auto expectedValue = [&](const QString& name) {
            const auto found = expected.Attributes.find(reference::Lower(name));
            return found == expected.Attributes.end() ? std::optional<QString>() : found->second;
        };
        const auto expectLookup = [&](const QString& name) {
            QString value;
            const bool found = reader.TryGetAttribute(name, value);
            ASSERT_EQ(found ? std::optional<QString>(value) : std::nullopt, expectedValue(name))
                << text.toStdString() << " asked " << name.toStdString();
            ASSERT_EQ(reader.GetAttribute(name), expectedValue(name).value_or(QString()));
        };
        // A random choice decides what is asked first about this tag: one lookup, SelfClosing,
        // nothing at all with every check skipped, or nothing before the full checks below.
        switch (random() % 4) {
            case 0:
                expectLookup(kAskedNames[random() % std::size(kAskedNames)]);
                break;
            case 1:
                ASSERT_EQ(reader.SelfClosing(), expected.SelfClosing) << text.toStdString();
                break;
            case 2:
                continue;  // nothing asked: the next tag must not depend on this one's scan
            default:
                break;
        }
        ASSERT_EQ(reader.SelfClosing(), expected.SelfClosing) << text.toStdString();
        ASSERT_EQ(reader.Attributes(), expected.Attributes) << text.toStdString();
        // Every expected key is looked up through both TryGetAttribute and GetAttribute.
        for (const auto& [key, value] : expected.Attributes) expectLookup(key);
    }
}

// On random markup the reader must give exactly what the rules give when every search starts from scratch.
TEST(MorvaineXML, MatchesTheRulesOnRandomMarkup) {
    // Characters appear several times in the alphabet to raise their odds, so that "<", ">", "/",
    // "=" and the quotes dominate.
    const QString alphabet = u"<<<>>>//==\"\"''  \n\tAab!--&#;x1\u00E9"_s;
    // A fixed seed makes every round reproducible.
    std::mt19937 random(20240601);
    for (int round = 0; round < 20000; ++round) {
        QString text;
        const int length = static_cast<int>(random() % 48);
        for (int i = 0; i < length; ++i) text.append(alphabet[random() % alphabet.size()]);
        ASSERT_NO_FATAL_FAILURE(ExpectSameWalk(text, random));
    }
}

// The same from the pieces that hostile markup is made of: runs of "<", quotes that open and never close, long
// chains of attributes, values that span many tags, and names that tags share with the text they run over.
TEST(MorvaineXML, MatchesTheRulesOnHostileMarkup) {
    const QString pieces[] = {u"<"_s,           u"<<<<"_s,     u"<a "_s,  u"<a href=\""_s, u"<a href='"_s,
                              u"\""_s,          u"'"_s,        u">"_s,    u"/"_s,          u" "_s,
                              u"="_s,           u"=\""_s,      u"='"_s,   u" x=1"_s,       u" href=x/"_s,
                              u" HREF=\"y\""_s, u"\"=\"z\""_s, u"<!--"_s, u"-->"_s,        u"&amp;"_s,
                              u"&#65;"_s,       u"b c"_s,      u" / "_s,  u"\n\t"_s,       u"a=\"1\"=\"2\"/"_s};
    std::mt19937 random(20261215);
    for (int round = 0; round < 5000; ++round) {
        QString text;
        const int count = static_cast<int>(random() % 40);
        for (int i = 0; i < count; ++i) {
            const QString& piece = pieces[random() % std::size(pieces)];
            // One piece in eight is repeated 1 to 12 times, which builds long runs such as "<<<<"
            // chains or stacked quotes.
            text += random() % 8 == 0 ? piece.repeated(1 + random() % 12) : piece;
        }
        ASSERT_NO_FATAL_FAILURE(ExpectSameWalk(text, random));
    }
}

// A reader of a document's bytes must find exactly what a reader of the decoded text finds: every tag's name,
// whether it closes itself, all its attributes, and the answers to lookups by ASCII and by other names. Both walk
// side by side; after every call each field is compared in characters.
void ExpectSameWalkOfBytes(const QByteArray& bytes, TextEncoding encoding, std::mt19937& random) {
    static const QString kAskedNames[] = {u"href"_s,   u"HREF"_s,   u"a"_s,      u""_s,
                                          u"\u00E4"_s, u"\u00C4"_s, u"\uFFFD"_s, u"x\u20AC"_s};
    // The oracle here is TMorvaineXML itself, run over the decoded text, rather than
    // reference::Reader.
    const QString text = DecodeText(bytes, encoding);
    // Failure messages show at most the first 200 bytes as hex, plus the encoding.
    const std::string shown =
        bytes.left(200).toHex(' ').toStdString() + (encoding == TextEncoding::Utf8 ? " utf-8" : " latin-1");
    TMorvaineXML expected(text);
    TMorvaineBytesXML reader(bytes, encoding);
    // The byte reader's Text() holds bytes, so it is decoded before it is compared with the
    // characters.
    ASSERT_EQ(DecodeText(reader.Text(), encoding), expected.Text()) << shown;
    const qsizetype calls = bytes.count('<') * 2 + 4;
    for (qsizetype call = 0; call < calls; ++call) {
        ASSERT_EQ(reader.NextTag(), expected.NextTag()) << shown << " call " << call;
        ASSERT_EQ(reader.Finished(), expected.Finished()) << shown;
        // Past the end a search for "<" runs over the text again, which a reader of bytes may have given back.
        if (!expected.Finished()) {
            // Byte and character indexes differ once bytes outside ASCII appear, so only whether
            // Position() is zero is compared.
            ASSERT_EQ(reader.Position() == 0, expected.Position() == 0) << shown << " call " << call;
        }
        ASSERT_EQ(DecodeText(reader.TagName(), encoding), expected.TagName()) << shown;
        if (random() % 2 == 0) {
            ASSERT_EQ(reader.SelfClosing(), expected.SelfClosing()) << shown;
        }
        // From zero to two lookups are made. The names include non-ASCII ones and U+FFFD, which
        // must match only after decoding, in the same way as in the text reader.
        for (int ask = static_cast<int>(random() % 3); ask > 0; --ask) {
            const QString& name = kAskedNames[random() % std::size(kAskedNames)];
            QString got;
            QString want;
            ASSERT_EQ(reader.TryGetAttribute(name, got), expected.TryGetAttribute(name, want)) << shown;
            ASSERT_EQ(got, want) << shown << " asked " << name.toStdString();
        }
        ASSERT_EQ(reader.Attributes(), expected.Attributes()) << shown;
        ASSERT_EQ(reader.SelfClosing(), expected.SelfClosing()) << shown;
    }
}

// Where a shortcut over the bytes could go wrong: references, line ends, names and values outside ASCII, bytes
// that are no UTF-8, a byte order mark inside the text, and bytes of 0x80 and above next to every character the
// walk looks for.
TEST(MorvaineBytesXML, FindsWhatTheDecodedTextGives) {
    // Each case runs under both UTF-8 and Latin-1, so the same bytes are read once as invalid or
    // multi-byte sequences and once as single characters.
    const QByteArray cases[] = {
        "",
        "<a href=\"1000/\">1000/</a>",
        "<A HREF=\"x&amp;y&#228;&auml;&#x20AC;\">",
        "<a\r\n\thref=\"a\r\n\r\n b\">\r\n<b c=1\r>",
        "<\xC3\x84"
        "B\xC3\x9F \xC3\x9CX=\"\xE2\x82\xAC\">",
        "<a \xC3\xA4=1 \xC3\x84=2 href=\"\xF0\x9F\x98\x80/\">",
        "<a href=\"\xC3\">\xC3<b \xE2\x82=\"\xFF\xFE\">",
        "<a href='\xE2\x82'\xAC>",
        "\xEF\xBB\xBF<a href=\"\xEF\xBB\xBFx\">",
        "<a title=\"\xC3\xA4>\xC3\xA4\" href=\"d\xC3\x9F\">",
        "<!-- \xC3\xA4 --><a x\xC3\xA4=\"1\"/>",
        "<a b=\"1\"/\xC3\xA4>",
        "<a href=\"x",
        "<a x\xED\xA0\x80=\"\xED\xA0\x80\" \xF4\x90\x80\x80=1 \xEF\xBF\xBD=2>",
    };
    // One generator serves all cases, so the questions asked depend on the order of the cases.
    std::mt19937 random(20261216);
    for (const QByteArray& bytes : cases) {
        for (const TextEncoding encoding : {TextEncoding::Utf8, TextEncoding::Latin1})
            ASSERT_NO_FATAL_FAILURE(ExpectSameWalkOfBytes(bytes, encoding, random));
    }
}

TEST(MorvaineBytesXML, FindsWhatTheDecodedTextGivesOnRandomBytes) {
    const QByteArray pieces[] = {"<",
                                 "<a ",
                                 " href=",
                                 "\"",
                                 "'",
                                 ">",
                                 "/",
                                 " ",
                                 "=",
                                 "\r\n",
                                 "&amp;",
                                 "&#228;",
                                 "&auml",
                                 "\xC3\xA4",
                                 "\xC3",
                                 "\xA4",
                                 "\xE2\x82\xAC",
                                 "\xE2\x82",
                                 "\xF0\x9F\x98\x80",
                                 "\xFF",
                                 "\xEF\xBB\xBF",
                                 "\xC3\x84",
                                 "<!--",
                                 "-->",
                                 "x",
                                 "A",
                                 "\xED\xA0\x80"};
    std::mt19937 random(20261217);
    for (int round = 0; round < 20000; ++round) {
        QByteArray bytes;
        // Up to 23 pieces are drawn, and one document in four is read as Latin-1.
        const int count = static_cast<int>(random() % 24);
        for (int i = 0; i < count; ++i) bytes += pieces[random() % std::size(pieces)];
        const TextEncoding encoding = random() % 4 == 0 ? TextEncoding::Latin1 : TextEncoding::Utf8;
        ASSERT_NO_FATAL_FAILURE(ExpectSameWalkOfBytes(bytes, encoding, random));
    }
}

// A long document's bytes are given back behind the walk as it moves on; whatever a later tag needs (a value or a
// name that started long before, the character index made only late in the walk, the last tag read after the end)
// must still be what the decoded text gives.
TEST(MorvaineBytesXML, FindsWhatTheDecodedTextGivesInALongDocument) {
    QByteArray row =
        "<tr><td><a href=\"1000/\">1000/</a></td><td>&nbsp;Gr\xC3\xB6\xC3\x9F"
        "e</td></tr>\r\n";
    // 9000 rows of about 66 bytes each.
    const QByteArray ordinary = row.repeated(9000);  // about 600 KB, given back in pieces
    // A quoted value of 300000 bytes full of ">" and "=", which spans the ordinary rows that come
    // after it.
    const QByteArray longValue = "<a title=\"" + QByteArray("x> y=").repeated(60000) + "\" href=\"far/\">";
    // A name of 300000 bytes, whose key a lookup needs long after the name began.
    const QByteArray longName = "<a " + QByteArray("b").repeated(300000) + "=1 href=\"\xC3\xA4\">";
    // 30000 "a1=\"1\"=" links: after the first insert, each later "=" reads a quoted value under
    // the same name, and the first one is kept.
    const QByteArray chain = "<a " + QByteArray("a1=\"1\"=").repeated(30000) + " href=2>";
    const QByteArray documents[] = {
        ordinary,
        ordinary + longValue + ordinary + "<b>",
        longName + ordinary + longName,
        ordinary + chain + ordinary + chain,
        ordinary + "<a href=\"never closed " + ordinary,
    };
    std::mt19937 random(20261218);
    for (const QByteArray& bytes : documents) {
        ASSERT_NO_FATAL_FAILURE(ExpectSameWalkOfBytes(bytes, TextEncoding::Utf8, random));
    }
}

}  // namespace
}  // namespace kelvane
