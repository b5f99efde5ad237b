/*
 * Checks IniFile and the IniContent snapshot that its Read() returns. Each read re-reads the file.
 * Section and key names compare without ASCII case, and the first of any duplicate section or key
 * wins. Values lose surrounding blanks and one pair of matching quotes, and are cut at 2047 UTF-16
 * units. A write rewrites only its own value, or inserts one line or section, and keeps every
 * other byte, the permission bits and a symlink. Values and names that cannot stand in a line are
 * refused with an Error naming the file, and that file is left as it was.
 */
#include "platform/IniFile.h"

#include "base/Error.h"
#include "platform/FileSystem.h"
#include "support/TempTree.h"
#include "support/CaseNames.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace kelvane {
namespace {

using test::TempTree;

// Each test gets its own TempTree. Ini() writes the content first and then builds the IniFile on
// it, so reads see exactly those bytes. OnDisk() reads the bytes back after a write.
class IniFileTest : public ::testing::Test {
protected:
    QString Path() const { return tree.Path(u"Kelvane.ini"_qs); }
    IniFile Ini(const QByteArray& content) const {
        tree.Write(u"Kelvane.ini"_qs, content);
        return IniFile(Path());
    }
    QByteArray OnDisk() const { return tree.Read(u"Kelvane.ini"_qs); }

    TempTree tree;
};

// ---- Reading ----

TEST_F(IniFileTest, MissingFileGivesDefaultsAndIsNotCreated) {
    // Building an IniFile and reading from it must not create the file; every read returns its
    // default.
    const IniFile ini(Path());
    EXPECT_EQ(ini.FileName(), Path());
    EXPECT_EQ(ini.ReadString(u"Kelvane"_qs, u"Client"_qs, u"default"_qs), u"default"_qs);
    EXPECT_EQ(ini.ReadInteger(u"Kelvane"_qs, u"Platform"_qs, 3), 3);
    EXPECT_TRUE(ini.ReadSectionKeys(u"Kelvane"_qs).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(Path()));
}

TEST_F(IniFileTest, DirectoryInPlaceOfTheFileReadsAsEmpty) {
    // A directory standing where the file should be reads like a missing file rather than
    // throwing.
    QDir(tree.Root()).mkdir(u"Kelvane.ini"_qs);
    const IniFile ini(Path());
    EXPECT_EQ(ini.ReadString(u"Kelvane"_qs, u"Client"_qs, u"d"_qs), u"d"_qs);
}

TEST_F(IniFileTest, KeysAreListedOnceInFileOrderAsFirstWritten) {
    // Trace: "alpha" folds onto "Alpha" and "ZETA" onto "zeta", so only three keys remain. Each
    // keeps the spelling and the value of its first line.
    const IniFile ini = Ini("[S]\nzeta=1\nAlpha=2\nalpha=3\nmid=4\nZETA=5\n");
    EXPECT_EQ(ini.ReadSectionKeys(u"S"_qs), (QStringList{u"zeta"_qs, u"Alpha"_qs, u"mid"_qs}));
    EXPECT_EQ(ini.ReadString(u"S"_qs, u"alpha"_qs, {}), u"2"_qs);
    EXPECT_EQ(ini.ReadString(u"S"_qs, u"Zeta"_qs, {}), u"1"_qs);
}

TEST_F(IniFileTest, NamesCompareWithoutAsciiCase) {
    const IniFile ini = Ini("[Kelvane]\nClient=/opt/client\n[Ä]\nk=umlaut\n");
    EXPECT_EQ(ini.ReadString(u"KELVANE"_qs, u"client"_qs, {}), u"/opt/client"_qs);
    EXPECT_EQ(ini.ReadSectionKeys(u"kelvane"_qs), QStringList{u"Client"_qs});
    EXPECT_EQ(ini.ReadString(u"Ä"_qs, u"K"_qs, {}), u"umlaut"_qs);
    // "Ä" still finds its own section, but "ä" does not match it, because only A to Z fold.
    EXPECT_EQ(ini.ReadString(u"ä"_qs, u"k"_qs, u"none"_qs), u"none"_qs) << "only ASCII letters fold";
}

// Names of every length up to a long path: a letter in another case anywhere still names the first key, while
// characters that differ by the case bit without being letters ("@" and "`", "[" and "{") name other keys.
TEST_F(IniFileTest, NamesOfAnyLengthCompareWithoutAsciiCaseAtEveryPlace) {
    for (const int length : {1, 3, 4, 7, 8, 9, 15, 16, 17, 23, 41}) {
        SCOPED_TRACE(length);
        QString key;
        // The key is the alphabet repeated, cut to length; length 3 gives "abc".
        for (int i = 0; i < length; ++i) key += QChar(u'a' + i % 26);
        QByteArray text = "[S]\n" + key.toUtf8() + "=first\n";
        // Each position adds three lines. The first is a case variant, which is a duplicate and is
        // ignored. The other two are keys that differ from each other only in bit 0x20 but are not
        // letters: '@' and '`' at even positions, '[' and '{' at odd ones. Example for length 3 at
        // 1: "aBc=later", "a[c=1a", "a{c=1b".
        for (int at = 0; at < length; ++at) {
            QString other = key;
            other[at] = other[at].toUpper();
            text += other.toUtf8() + "=later\n";
            QString unlike = key;
            unlike[at] = at % 2 == 0 ? u'@' : u'[';
            QString unlikeOther = key;
            unlikeOther[at] = at % 2 == 0 ? u'`' : u'{';
            text += unlike.toUtf8() + "=" + QByteArray::number(at) + "a\n" + unlikeOther.toUtf8() + "=" +
                    QByteArray::number(at) + "b\n";
        }
        const IniFile ini = Ini(text);
        EXPECT_EQ(ini.ReadString(u"S"_qs, key.toUpper(), {}), u"first"_qs);
        const QStringList keys = ini.ReadSectionKeys(u"S"_qs);
        // The original key plus two unlike keys per position; no case variant adds a key.
        ASSERT_EQ(keys.size(), 1 + 2 * length);
        EXPECT_EQ(keys.front(), key);
        for (int at = 0; at < length; ++at) {
            QString unlike = key;
            unlike[at] = at % 2 == 0 ? u'@' : u'[';
            QString unlikeOther = key;
            unlikeOther[at] = at % 2 == 0 ? u'`' : u'{';
            EXPECT_EQ(ini.ReadString(u"S"_qs, unlike, {}), QString::number(at) + u'a');
            // toUpper raises the letters but leaves '`' and '{' as they are, so the lookup depends
            // on letters folding while '{' stays apart from '['.
            EXPECT_EQ(ini.ReadString(u"S"_qs, unlikeOther.toUpper(), {}), QString::number(at) + u'b');
        }
    }
}

TEST_F(IniFileTest, LaterDuplicateSectionIsIgnoredWhole) {
    // "[s]" folds to "S", so the whole second S section, including b=3, is ignored. The same
    // happens to the second [T] and its u=2.
    const IniFile ini = Ini("[S]\na=1\n[T]\nt=1\n[s]\na=2\nb=3\n[T]\nu=2\n");
    EXPECT_EQ(ini.ReadString(u"S"_qs, u"a"_qs, {}), u"1"_qs);
    EXPECT_EQ(ini.ReadString(u"S"_qs, u"b"_qs, u"none"_qs), u"none"_qs);
    EXPECT_EQ(ini.ReadSectionKeys(u"S"_qs), QStringList{u"a"_qs});
    EXPECT_EQ(ini.ReadSectionKeys(u"T"_qs), QStringList{u"t"_qs});
}

TEST_F(IniFileTest, CommentsAndOtherLinesAreNotEntries) {
    // Trace: the line before any section, lines starting with ';' or '#' even after blanks, the
    // line without '=', and the line with an empty key are all skipped. A ';' or '#' inside a
    // value stays part of the value.
    const IniFile ini =
        Ini("top=outside any section\n"
            "[S]\n"
            ";a=1\n"
            "#b=2\n"
            " \t;c=3\n"
            "no equals sign\n"
            "=empty key\n"
            "d=4 ;not a comment\n"
            "e=#5\n");
    EXPECT_EQ(ini.ReadSectionKeys(u"S"_qs), (QStringList{u"d"_qs, u"e"_qs}));
    EXPECT_EQ(ini.ReadString(u"S"_qs, u"d"_qs, {}), u"4 ;not a comment"_qs);
    EXPECT_EQ(ini.ReadString(u"S"_qs, u"e"_qs, {}), u"#5"_qs);
}

TEST_F(IniFileTest, BlanksAroundNamesAndValuesAreDropped) {
    // Blanks inside the brackets are trimmed, and text after ']' is ignored. The key and value
    // lose only their outer spaces and tabs, so the inner double blank stays.
    const IniFile ini = Ini("  [ \tS\t ]  trailing text\n \t key one \t = \t value  two \t \n");
    EXPECT_EQ(ini.ReadString(u"S"_qs, u"key one"_qs, {}), u"value  two"_qs);
}

// name becomes the test name; raw is the bytes after "k="; value is what ReadString must give.
struct ValueCase {
    const char* name;
    QByteArray raw;
    QString value;
};

class IniValueTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(IniValueTest, ValueIsReadAsTheRoutinesDo) {
    TempTree tree;
    const QString path = tree.Write(u"v.ini"_qs, "[S]\nk=" + GetParam().raw + "\n");
    // The default "default" never appears as an expected value, so the Empty case shows that a key
    // that is present but empty reads as empty, not as the default.
    EXPECT_EQ(IniFile(path).ReadString(u"S"_qs, u"k"_qs, u"default"_qs), GetParam().value);
}

// Quotes go only as one pair of the same kind at both ends of at least two characters. Mismatched
// quotes, a lone quote, and quotes inside the value stay. Only the first '=' splits key from
// value.
INSTANTIATE_TEST_SUITE_P(
    Values, IniValueTest,
    ::testing::Values(ValueCase{"Empty", "", u""_qs}, ValueCase{"Plain", "C:\\Client\\", u"C:\\Client\\"_qs},
                      ValueCase{"DoubleQuotes", "\"abc\"", u"abc"_qs}, ValueCase{"SingleQuotes", "'abc'", u"abc"_qs},
                      ValueCase{"QuotesKeepInnerBlanks", "\" a b \"", u" a b "_qs},
                      ValueCase{"BlanksOutsideQuotes", " \t\"x\" ", u"x"_qs}, ValueCase{"EmptyQuotes", "\"\"", u""_qs},
                      ValueCase{"OnlyOnePairGoes", "\"\"x\"\"", u"\"x\""_qs},
                      ValueCase{"MismatchedQuotesStay", "\"abc'", u"\"abc'"_qs},
                      ValueCase{"LoneQuoteStays", "\"", u"\""_qs}, ValueCase{"InnerQuotesStay", "a\"b\"", u"a\"b\""_qs},
                      ValueCase{"EqualsInValue", "m1::10::a=b", u"m1::10::a=b"_qs},
                      ValueCase{"Utf8", "Größe", u"Größe"_qs}),
    [](const auto& info) { return std::string(info.param.name); });

// The cut is applied after quotes are stripped, so the quoted 3000-character value also gives
// 2047.
TEST_F(IniFileTest, ValueIsCutAt2047Characters) {
    const QByteArray longValue(3000, 'x');
    const IniFile ini = Ini("[S]\nplain=" + longValue + "\nquoted=\"" + longValue + "\"\n");
    EXPECT_EQ(ini.ReadString(u"S"_qs, u"plain"_qs, {}), QString(2047, u'x'));
    EXPECT_EQ(ini.ReadString(u"S"_qs, u"quoted"_qs, {}), QString(2047, u'x'));
}

TEST_F(IniFileTest, CutDoesNotSplitASurrogatePair) {
    // 2046 x's plus a four-byte UTF-8 character make 2048 UTF-16 units. A cut at 2047 would leave
    // half a surrogate pair, so the whole pair goes and 2046 remain.
    const IniFile ini = Ini("[S]\nk=" + QByteArray(2046, 'x') + "\xF0\x9F\x98\x80" + "tail\n");
    EXPECT_EQ(ini.ReadString(u"S"_qs, u"k"_qs, {}), QString(2046, u'x'));
}

TEST_F(IniFileTest, ByteOrderMarkIsSkipped) {
    // A byte-order mark at the start of the file does not become part of the first section name,
    // and CRLF line ends work.
    const IniFile ini = Ini("\xEF\xBB\xBF[Kelvane]\r\nClient=x\r\n");
    EXPECT_EQ(ini.ReadString(u"Kelvane"_qs, u"Client"_qs, {}), u"x"_qs);
}

class IniLineEndingTest : public ::testing::TestWithParam<const char*> {};

TEST_P(IniLineEndingTest, EveryLineEndingReadsTheSame) {
    TempTree tree;
    const QByteArray eol = GetParam();
    // The last line has no break, so the final key must still be read without a line ending.
    const QString path = tree.Write(
        u"m.ini"_qs, "[common_client]" + eol + "a.dll=1" + eol + "b.dll=2" + eol + "[bin_win64]" + eol + "c.dll=3");
    const IniFile ini(path);
    EXPECT_EQ(ini.ReadSectionKeys(u"common_client"_qs), (QStringList{u"a.dll"_qs, u"b.dll"_qs}));
    EXPECT_EQ(ini.ReadString(u"common_client"_qs, u"b.dll"_qs, {}), u"2"_qs);
    EXPECT_EQ(ini.ReadString(u"bin_win64"_qs, u"c.dll"_qs, {}), u"3"_qs);
}

INSTANTIATE_TEST_SUITE_P(Endings, IniLineEndingTest, ::testing::Values("\n", "\r\n", "\r"), [](const auto& info) {
    return std::string(info.index == 0 ? "Lf" : info.index == 1 ? "CrLf" : "Cr");
});

struct IntegerCase {
    const char* raw;
    std::int32_t value;
};

class IniIntegerTest : public ::testing::TestWithParam<IntegerCase> {};

// The default of 3 is what must come back from every case that does not parse.
TEST_P(IniIntegerTest, IntegerIsReadAsIntegerTextWithDefault3) {
    TempTree tree;
    const QString path = tree.Write(u"i.ini"_qs, QByteArray("[Kelvane]\nPlatform=") + GetParam().raw + "\n");
    EXPECT_EQ(IniFile(path).ReadInteger(u"Kelvane"_qs, u"Platform"_qs, 3), GetParam().value);
}

// 0x and $ both mark hexadecimal. Blanks and quotes are stripped as for strings. Trailing junk,
// empty text, and 2147483648 (one above the int32 maximum) fall back to the default of 3.
INSTANTIATE_TEST_SUITE_P(Platforms, IniIntegerTest,
                         ::testing::Values(IntegerCase{"4", 4}, IntegerCase{"0x2", 2}, IntegerCase{"$2", 2},
                                           IntegerCase{"abc", 3}, IntegerCase{"-1", -1}, IntegerCase{"5", 5},
                                           IntegerCase{"", 3}, IntegerCase{" 4 ", 4}, IntegerCase{"\"1\"", 1},
                                           IntegerCase{"4x", 3}, IntegerCase{"2147483648", 3}),
                         [](const ::testing::TestParamInfo<IntegerCase>& info) {
                             return test::TextName(info.param.raw, info.index);
                         });

TEST_F(IniFileTest, ReadsSeeTheFileAsItIsNow) {
    const IniFile ini = Ini("[Kelvane]\nUpdateHost=first.example\n");
    EXPECT_EQ(ini.ReadString(u"Kelvane"_qs, u"UpdateHost"_qs, {}), u"first.example"_qs);

    // The same IniFile object sees the rewrite, so no read answers from an earlier reading.
    tree.Write(u"Kelvane.ini"_qs, "[Kelvane]\nUpdateHost=second.example:8080\n");
    EXPECT_EQ(ini.ReadString(u"Kelvane"_qs, u"UpdateHost"_qs, {}), u"second.example:8080"_qs);

    // An editor that saves through a new file of the same size.
    tree.Write(u"new.ini"_qs, "[Kelvane]\nUpdateHost=third.example:8080\n");
    ASSERT_TRUE(QFile::remove(Path()));
    ASSERT_TRUE(QFile::rename(tree.Path(u"new.ini"_qs), Path()));
    EXPECT_EQ(ini.ReadString(u"Kelvane"_qs, u"UpdateHost"_qs, {}), u"third.example:8080"_qs);

    ASSERT_TRUE(QFile::remove(Path()));
    // Once the file is removed, reads fall back to their defaults instead of keeping the old
    // value.
    EXPECT_EQ(ini.ReadString(u"Kelvane"_qs, u"UpdateHost"_qs, u"gone"_qs), u"gone"_qs);
}

TEST_F(IniFileTest, ManifestSizedSectionReadsKeyByKey) {
    constexpr int kEntries = 5000;
    QByteArray content = "[common_client]\r\n";
    // Keys contain backslashes and values contain "::". Entry 7, for example, reads
    // "m1::7::m2::20::dir/file7.dat".
    for (int i = 0; i < kEntries; ++i) {
        content += "dir\\file" + QByteArray::number(i) + ".dat.gz=m1::" + QByteArray::number(i) + "::m2::20::dir/file" +
                   QByteArray::number(i) + ".dat\r\n";
    }
    const IniFile ini = Ini(content);
    const QStringList keys = ini.ReadSectionKeys(u"common_client"_qs);
    // All 5000 keys come back in file order, and each one reads back its own value.
    ASSERT_EQ(keys.size(), kEntries);
    for (int i = 0; i < kEntries; ++i) {
        const QString value = ini.ReadString(u"common_client"_qs, keys[i], {});
        ASSERT_EQ(value, u"m1::%1::m2::20::dir/file%1.dat"_qs.arg(i)) << "entry " << i;
    }
}

// One Read() is one reading of the file: what it gives stays as it was, the IniFile and the next Read() see the disk.
TEST_F(IniFileTest, ContentIsOneReadingOfTheFile) {
    const IniFile ini = Ini("[Kelvane]\nUpdateHost=first.example\n");
    // before is a snapshot: the rewrite below must not change it.
    const IniContent before = ini.Read();
    tree.Write(u"Kelvane.ini"_qs, "[Kelvane]\nUpdateHost=second.example:8080\nExtra=1\n");
    EXPECT_EQ(before.ReadString(u"Kelvane"_qs, u"UpdateHost"_qs, {}), u"first.example"_qs);
    EXPECT_FALSE(before.HasKey(u"Kelvane"_qs, u"Extra"_qs));
    EXPECT_EQ(ini.ReadString(u"Kelvane"_qs, u"UpdateHost"_qs, {}), u"second.example:8080"_qs);
    EXPECT_TRUE(ini.Read().HasKey(u"Kelvane"_qs, u"Extra"_qs));

    ASSERT_TRUE(QFile::remove(Path()));
    EXPECT_EQ(ini.Read().ReadString(u"Kelvane"_qs, u"UpdateHost"_qs, u"gone"_qs), u"gone"_qs);
    // A default-constructed IniContent reads like an empty file and gives defaults.
    EXPECT_EQ(IniContent().ReadInteger(u"Kelvane"_qs, u"Platform"_qs, 3), 3);
}

// The batch reads give what the key-by-key reads give, whatever the file holds.
struct SectionCase {
    const char* content;
    const char* section;
};

// Combines the fixture's TempTree and Ini() with a SectionCase parameter.
class IniSectionTest : public IniFileTest, public ::testing::WithParamInterface<SectionCase> {};

TEST_P(IniSectionTest, SectionReadsAsKeyByKey) {
    const IniFile ini = Ini(GetParam().content);
    const QString section = QString::fromUtf8(GetParam().section);
    const IniContent content = ini.Read();
    const QStringList keys = ini.ReadSectionKeys(section);
    const std::vector<IniContent::Entry> entries = content.ReadSection(section);
    // ReadSection must give the same keys as ReadSectionKeys, in the same order, and each value as
    // ReadString reads it.
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(keys.size()));
    EXPECT_EQ(content.ReadSectionKeys(section), keys);
    for (qsizetype i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(entries[i].key, keys[i]);
        EXPECT_EQ(entries[i].value, ini.ReadString(section, keys[i], u"none"_qs)) << keys[i].toStdString();
        // HasKey folds case on both the section and the key.
        EXPECT_TRUE(content.HasKey(section, keys[i].toUpper())) << keys[i].toStdString();
        EXPECT_TRUE(content.HasKey(section.toLower(), keys[i].toLower())) << keys[i].toStdString();
    }
    EXPECT_FALSE(content.HasKey(section, u"absent"_qs));
}

// The cases cover: keys that differ only in case, an empty value with a quoted blank value,
// comments with a later duplicate section, CRLF with non-ASCII text looked up as "VERSIONS", an
// absent section, and an empty file. The last two must give empty lists from both reads.
INSTANTIATE_TEST_SUITE_P(
    Shapes, IniSectionTest,
    ::testing::Values(SectionCase{"[S]\nb=2\na=1\nB=3\n", "S"}, SectionCase{"[S]\nempty=\n q = ' x ' \n", "s"},
                      SectionCase{"[S]\n;c=1\nno equals\n=v\nk=v=w\n[T]\nt=1\n[S]\nlater=1\n", "S"},
                      SectionCase{"[Versions]\r\nx1F=Eins\r\n0099=\r\n1234=Zw\xC3\xB6lf\r\n", "VERSIONS"},
                      SectionCase{"[S]\na=1\n", "absent"}, SectionCase{"", "S"}),
    [](const ::testing::TestParamInfo<SectionCase>& info) { return "Case" + std::to_string(info.index); });

// Texts at the edges of the reading rules, each read with the value it must give (nullptr: the key is not there).
// A line is decoded on its own: it loses one byte-order mark at its start, keeps one anywhere else, and a line with
// a byte that is not UTF-8 keeps that byte as DecodeName does.
struct OddTextCase {
    // name becomes the test name; section and key are the lookup; value is the expected text.
    const char* name;
    QByteArray content;
    const char* section;
    const char16_t* key;
    const char16_t* value;
};

class IniOddTextTest : public ::testing::TestWithParam<OddTextCase> {};

TEST_P(IniOddTextTest, ReadsAsTheRulesSay) {
    const OddTextCase& c = GetParam();
    for (const bool fromContent : {false, true}) {
        SCOPED_TRACE(fromContent ? "from content" : "from the file");
        TempTree tree;
        const QString path = tree.Write(u"odd.ini"_qs, c.content);
        // Each case runs twice: once through IniFile::FromContent given the same bytes, and once
        // reading the file at path. Both must answer alike.
        const IniFile ini = fromContent ? IniFile::FromContent(path, c.content) : IniFile(path);
        const QString section = QString::fromUtf8(c.section);
        const QString key = QStringView(c.key).toString();  // fromUtf16 would take a leading U+FEFF for a mark
        // HasKey must agree with whether the case expects a value at all.
        EXPECT_EQ(ini.Read().HasKey(section, key), c.value != nullptr);
        if (c.value) {
            EXPECT_EQ(ini.ReadString(section, key, u"none"_qs), QStringView(c.value).toString());
        }
    }
}

// Traces: with two marks, the file's start drops one and the line's start drops the other. With
// three, one stays, so the line no longer starts with '[' and S is hidden. A mark before a key
// loses one and keeps the second as U+FEFF in the key. The byte 0xFF reads as U+DCFF, and in that
// line the mark is dropped.
INSTANTIATE_TEST_SUITE_P(
    Texts, IniOddTextTest,
    ::testing::Values(
        OddTextCase{"MarkStartingALaterLine", "[S]\n\xEF\xBB\xBFk=v\n", "S", u"k", u"v"},
        OddTextCase{"TwoMarksAtTheStart", "\xEF\xBB\xBF\xEF\xBB\xBF[S]\nk=v", "S", u"k", u"v"},
        OddTextCase{"ThreeMarksHideTheSection", "\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBF[S]\nk=v", "S", u"k", nullptr},
        OddTextCase{"MarkInsideAValueStays",
                    "[S]\nk=a\xEF\xBB\xBF"
                    "b\n",
                    "S", u"k", u"a\ufeffb"},
        OddTextCase{"MarkBeforeTheKeyOfAValueOnlyLine", "[S]\n\xEF\xBB\xBF\xEF\xBB\xBFk=v\n", "S", u"\ufeffk", u"v"},
        OddTextCase{"ByteNotUtf8KeptAsItsEscape", "[S]\nk=\xFFv\nj=w\n", "S", u"k", u"\xdcffv"},
        OddTextCase{"OtherLinesOfAFileNotUtf8", "[S]\nk=\xFFv\n\xEF\xBB\xBFj=w\n", "S", u"j", u"w"},
        OddTextCase{"MarkInsideALineNotUtf8Goes",
                    "[S]\nk=a\xEF\xBB\xBF"
                    "b\xFF\n",
                    "S", u"k", u"ab\xdcff"},
        OddTextCase{"TruncatedSequenceBeforeABreak", "[S]\nk=a\xC3\r\nj=\xC3\xA4\n", "S", u"j", u"\u00e4"},
        OddTextCase{"CrCrLf", "[S]\r\r\nk=v\r\r\n", "S", u"k", u"v"},
        OddTextCase{"LastLineWithoutBreak", "[S]\rk=v", "S", u"K", u"v"},
        OddTextCase{"NulInsideALine", QByteArray("[S]\nk=a\0b\nj=c\n", 14), "S", u"j", u"c"},
        OddTextCase{"EmptySectionName", "[]\nk=v\n", "", u"k", u"v"},
        OddTextCase{"CaseFoldsAsciiOnly", "[S]\n\xC3\x84=upper\n", "S", u"\u00e4", nullptr},
        OddTextCase{"LongNamesFoldEvenly", "[S]\nABCDEFGHIJ=v\n", "S", u"abcdefghiJ", u"v"},
        // '@' and '`' differ only in the bit that folds letters: they are two keys all the same.
        OddTextCase{"AtSignIsNotGrave", "[S]\na@=1\na`=2\n", "S", u"a`", u"2"},
        OddTextCase{"BracketIsNotBrace", "[S]\nx[=1\n", "S", u"x{", nullptr},
        OddTextCase{"CharacterBeyondTheBmpInAKey", "[S]\n\xF0\x9F\x98\x80k=v\n", "S", u"\U0001F600k", u"v"},
        OddTextCase{"FirstOfKeysDifferingInCaseWins", "[S]\nKey=1\nKEY=2\n", "S", u"key", u"1"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Writing ----

// A write changes only its own line, also in a file whose lines the reading had to decode one by one.
TEST_F(IniFileTest, WriteKeepsEveryOtherByteOfAnOddFile) {
    // The file mixes byte-order marks, CRLF, LF and a lone CR, a byte that is not UTF-8, and a
    // final line without a break.
    const QByteArray odd =
        "\xEF\xBB\xBF[S]\r\n\xEF\xBB\xBFk=\xFFold\rj=a\xEF\xBB\xBF"
        "b\n[T]\r\nt=1";
    IniFile ini = Ini(odd);
    // Only j's value changes; its LF line end and every other byte stay.
    ini.WriteString(u"S"_qs, u"j"_qs, u"new"_qs);
    EXPECT_EQ(OnDisk(), "\xEF\xBB\xBF[S]\r\n\xEF\xBB\xBFk=\xFFold\rj=new\n[T]\r\nt=1");
    // n=2 goes right after j's line. It ends in CRLF like the section header's line, not in the LF
    // of j's line.
    ini.WriteString(u"S"_qs, u"n"_qs, u"2"_qs);
    EXPECT_EQ(OnDisk(), "\xEF\xBB\xBF[S]\r\n\xEF\xBB\xBFk=\xFFold\rj=new\nn=2\r\n[T]\r\nt=1");
    // t=1 had no break, so it gains CRLF before u=3 is appended.
    ini.WriteString(u"T"_qs, u"u"_qs, u"3"_qs);
    EXPECT_EQ(OnDisk(), "\xEF\xBB\xBF[S]\r\n\xEF\xBB\xBFk=\xFFold\rj=new\nn=2\r\n[T]\r\nt=1\r\nu=3\r\n");
    ini.WriteString(u"U"_qs, u"k"_qs, u"4"_qs);
    // After four writes, k's untouched line still decodes its 0xFF to U+DCFF.
    EXPECT_EQ(ini.ReadString(u"S"_qs, u"k"_qs, {}), u"\xdcffold"_qs);
    EXPECT_TRUE(OnDisk().endsWith("u=3\r\n[U]\r\nk=4\r\n"));
}

TEST_F(IniFileTest, WriteCreatesAMissingFileWithCrLf) {
    IniFile ini(Path());
    ini.WriteString(u"Kelvane"_qs, u"Client"_qs, u"/opt/client/"_qs);
    ini.WriteInteger(u"Kelvane"_qs, u"Platform"_qs, -1);
    // A new file gets a header and entries all ending in CRLF.
    EXPECT_EQ(OnDisk(), QByteArray("[Kelvane]\r\nClient=/opt/client/\r\nPlatform=-1\r\n"));
    EXPECT_EQ(ini.ReadString(u"Kelvane"_qs, u"Client"_qs, {}), u"/opt/client/"_qs);
    EXPECT_EQ(ini.ReadInteger(u"Kelvane"_qs, u"Platform"_qs, 3), -1);
    EXPECT_EQ(tree.Mode(u"Kelvane.ini"_qs), 0644u);
}

TEST_F(IniFileTest, WriteChangesOnlyItsOwnValueAndKeepsEveryOtherByte) {
    const QByteArray before =
        "\xEF\xBB\xBF; settings\r\n"
        "[Other]\n"
        "Client=not this one\r"
        "[kelvane]\r\n"
        "  client = \"C:\\old\"  \r\n"
        "\r\n"
        "# the platform\n"
        "Platform=3\r\n"
        "UpdateHost=updates.example:8080";
    IniFile ini = Ini(before);
    // The key keeps its spelling and the blanks around '='. The old quotes and trailing blanks go,
    // the CRLF stays, and the Client line of [Other] is untouched.
    ini.WriteString(u"Kelvane"_qs, u"Client"_qs, u"/opt/new client/"_qs);
    EXPECT_EQ(OnDisk(), QByteArray("\xEF\xBB\xBF; settings\r\n"
                                   "[Other]\n"
                                   "Client=not this one\r"
                                   "[kelvane]\r\n"
                                   "  client = /opt/new client/\r\n"
                                   "\r\n"
                                   "# the platform\n"
                                   "Platform=3\r\n"
                                   "UpdateHost=updates.example:8080"));
    // Platform sits between other lines, and the last line still has no break after the write.
    ini.WriteInteger(u"Kelvane"_qs, u"Platform"_qs, 4);
    EXPECT_EQ(ini.ReadInteger(u"Kelvane"_qs, u"Platform"_qs, 3), 4);
    EXPECT_TRUE(OnDisk().endsWith("Platform=4\r\nUpdateHost=updates.example:8080"));
}

TEST_F(IniFileTest, NewKeyGoesAfterTheLastEntryOfItsSection) {
    IniFile ini = Ini("[Kelvane]\nClient=a\n\n; next section\n[Other]\nx=1\n");
    ini.WriteInteger(u"Kelvane"_qs, u"Platform"_qs, 2);
    // The new key goes right after Client=a, before the blank line and the comment that precede
    // [Other].
    EXPECT_EQ(OnDisk(), QByteArray("[Kelvane]\nClient=a\nPlatform=2\n\n; next section\n[Other]\nx=1\n"));
    EXPECT_EQ(ini.ReadSectionKeys(u"Kelvane"_qs), (QStringList{u"Client"_qs, u"Platform"_qs}));
}

TEST_F(IniFileTest, NewKeyOfAnEmptySectionGoesBelowItsHeader) {
    IniFile ini = Ini("[Kelvane]\r\n\r\n[Other]\r\nx=1\r\n");
    ini.WriteString(u"Kelvane"_qs, u"Client"_qs, u"c"_qs);
    // With no entries, the new key goes directly below the header, ahead of the blank line.
    EXPECT_EQ(OnDisk(), QByteArray("[Kelvane]\r\nClient=c\r\n\r\n[Other]\r\nx=1\r\n"));
}

TEST_F(IniFileTest, NewKeyAfterALastLineWithoutBreak) {
    IniFile ini = Ini("[Kelvane]\rClient=a");
    ini.WriteInteger(u"Kelvane"_qs, u"Platform"_qs, 0);
    // A file using lone CR: Client=a gains a CR, and the new line ends in CR too.
    EXPECT_EQ(OnDisk(), QByteArray("[Kelvane]\rClient=a\rPlatform=0\r"));
}

TEST_F(IniFileTest, NewSectionIsAppendedInTheFileOwnLineEnding) {
    IniFile ini = Ini("[Other]\nx=1");
    ini.WriteString(u"Kelvane"_qs, u"Client"_qs, u"c"_qs);
    // The final line gains the file's LF before the new section is appended.
    EXPECT_EQ(OnDisk(), QByteArray("[Other]\nx=1\n[Kelvane]\nClient=c\n"));
}

TEST_F(IniFileTest, WriteGoesToTheFirstOfDuplicateSectionsAndKeys) {
    IniFile ini = Ini("[K]\na=1\na=2\n[k]\nb=1\n");
    ini.WriteString(u"k"_qs, u"A"_qs, u"x"_qs);
    ini.WriteString(u"k"_qs, u"b"_qs, u"y"_qs);
    // Both writes go to the first [K]. b is not in it, so b is added there even though the later
    // [k] has its own b.
    EXPECT_EQ(OnDisk(), QByteArray("[K]\na=x\na=2\nb=y\n[k]\nb=1\n"));
}

class IniRoundTripTest : public ::testing::TestWithParam<QString> {};

// A fresh IniFile reads the value back. Blanks, quotes and comment-like text that reading would
// otherwise trim or unquote must come back exactly as written.
TEST_P(IniRoundTripTest, WrittenValueReadsBackUnchanged) {
    TempTree tree;
    IniFile ini(tree.Path(u"Kelvane.ini"_qs));
    ini.WriteString(u"Kelvane"_qs, u"Client"_qs, GetParam());
    EXPECT_EQ(IniFile(ini.FileName()).ReadString(u"Kelvane"_qs, u"Client"_qs, u"default"_qs), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Values, IniRoundTripTest,
                         ::testing::Values(u""_qs, u"C:\\Client\\"_qs, u"/opt/client dir/"_qs, u" leading"_qs,
                                           u"trailing\t"_qs, u"\"quoted\""_qs, u"'single'"_qs, u"\""_qs, u"a=b;c#d"_qs,
                                           u"; looks like a comment"_qs, u"[not a section]"_qs, u"Größe ✓ 😀"_qs,
                                           QString(2047, u'x')),
                         [](const ::testing::TestParamInfo<QString>& info) {
                             return test::TextName(info.param, info.index);
                         });

TEST_F(IniFileTest, LongValueIsStoredWholeAndReadCut) {
    IniFile ini(Path());
    ini.WriteString(u"Kelvane"_qs, u"Client"_qs, QString(3000, u'c'));
    // The file holds all 3000 characters; only the read cuts to 2047.
    EXPECT_EQ(OnDisk().size(), QByteArray("[Kelvane]\r\nClient=\r\n").size() + 3000);
    EXPECT_EQ(ini.ReadString(u"Kelvane"_qs, u"Client"_qs, {}), QString(2047, u'c'));
}

TEST_F(IniFileTest, ValueWithALineBreakIsRefusedAndTheFileKept) {
    IniFile ini = Ini("[Kelvane]\nClient=old\n");
    // Each value with a CR or LF throws an Error naming the path, and the file bytes stay as they
    // were.
    for (const QString& value : {u"a\nb"_qs, u"a\rb"_qs, u"a\r\n"_qs}) {
        try {
            ini.WriteString(u"Kelvane"_qs, u"Client"_qs, value);
            ADD_FAILURE() << "no error raised";
        } catch (const Error& error) {
            EXPECT_TRUE(error.message().contains(Path())) << error.message().toStdString();
            EXPECT_TRUE(error.message().contains(u"Zeilenumbruch"_qs)) << error.message().toStdString();
        }
    }
    EXPECT_EQ(OnDisk(), QByteArray("[Kelvane]\nClient=old\n"));
}

TEST_F(IniFileTest, NamesThatCannotStandInAnIniLineAreRefused) {
    IniFile ini = Ini("[Kelvane]\n");
    // A key with '=', an empty key, a key starting with ';' or a blank, a section with ']', an
    // empty section, and a section with a line break are all refused. An empty section name reads,
    // but cannot be written.
    const std::pair<QString, QString> names[] = {
        {u"Kelvane"_qs, u"a=b"_qs}, {u"Kelvane"_qs, u""_qs}, {u"Kelvane"_qs, u";key"_qs}, {u"Kelvane"_qs, u" key"_qs},
        {u"Kel]vane"_qs, u"k"_qs},  {u""_qs, u"k"_qs},       {u"Kel\nvane"_qs, u"k"_qs}};
    for (const auto& [section, key] : names) {
        EXPECT_THROW(ini.WriteString(section, key, u"v"_qs), Error)
            << section.toStdString() << "/" << key.toStdString();
    }
    EXPECT_EQ(OnDisk(), QByteArray("[Kelvane]\n"));
}

TEST_F(IniFileTest, FailedWriteNamesTheFileAndKeepsItWhole) {
    IniFile ini = Ini("[Kelvane]\r\nClient=old\r\n");
    QString message;
    {
        // The limit lasts only for this block, so the checks below run without it.
        const test::FileSizeLimit limit(4096);
        try {
            ini.WriteString(u"Kelvane"_qs, u"Client"_qs, QString(100000, u'n'));
        } catch (const Error& error) {
            message = error.message();
        }
    }
    // The failed write's message is exact: the path, then the system text for EFBIG.
    EXPECT_EQ(message,
              u"Die Datei "_qs + Path() + u" kann nicht geschrieben werden. "_qs + FileSystem::ErrorText(EFBIG));
    EXPECT_EQ(OnDisk(), QByteArray("[Kelvane]\r\nClient=old\r\n"));
    // The failed write leaves no temporary file beside the settings file, and a later read still
    // sees the old value.
    EXPECT_EQ(tree.Entries(), QStringList{u"Kelvane.ini"_qs}) << "a temporary file was left behind";
    EXPECT_EQ(ini.ReadString(u"Kelvane"_qs, u"Client"_qs, {}), u"old"_qs);
}

TEST_F(IniFileTest, WriteBesideAFileInPlaceOfTheDirectoryFails) {
    tree.Write(u"app"_qs, "a file");
    const QString path = tree.Path(u"app/Kelvane.ini"_qs);
    IniFile ini(path);
    try {
        ini.WriteString(u"Kelvane"_qs, u"Client"_qs, u"x"_qs);
        ADD_FAILURE() << "no error raised";
    } catch (const Error& error) {
        // The parent path is a file, so the write fails with the system text for ENOTDIR.
        EXPECT_EQ(error.message(),
                  u"Die Datei "_qs + path + u" kann nicht geschrieben werden. "_qs + FileSystem::ErrorText(ENOTDIR));
    }
}

TEST_F(IniFileTest, WriteKeepsThePermissionBitsOfTheSettingsFile) {
    IniFile ini = Ini("[Kelvane]\nClient=a\n");
    // The file is made 0600, and the write must keep that mode rather than fall back to the 0644
    // of a new file.
    ASSERT_EQ(::chmod(QFile::encodeName(Path()).constData(), 0600), 0);
    ini.WriteString(u"Kelvane"_qs, u"Client"_qs, u"b"_qs);
    EXPECT_EQ(tree.Mode(u"Kelvane.ini"_qs), 0600u);
}

TEST_F(IniFileTest, LinkedSettingsFileIsWrittenWhereTheLinkPoints) {
    const QString kept = tree.Write(u"config/kelvane.ini"_qs, "[Kelvane]\nClient=a\n");
    ASSERT_TRUE(QFile::link(kept, Path()));
    IniFile ini(Path());
    // After the write the path is still a symlink, and the new value lands in the file it points
    // to.
    ini.WriteString(u"Kelvane"_qs, u"Client"_qs, u"b"_qs);
    EXPECT_TRUE(QFileInfo(Path()).isSymLink());
    EXPECT_EQ(tree.Read(u"config/kelvane.ini"_qs), QByteArray("[Kelvane]\nClient=b\n"));
}

}  // namespace
}  // namespace kelvane
