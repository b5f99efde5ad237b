#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>

#include "base/Error.h"
#include "core/source/Manifest.h"
#include "core/source/ManifestCopy.h"
#include "platform/FileSystem.h"
#include "support/TempTree.h"

namespace kelvane {
namespace {

struct SplitCase {
    QString value;
    QStringList fields;
};

TEST(ManifestFields, SplitOnEveryDoubleColon) {
    const SplitCase cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"m1::10::m2::20::x/y.dat", {"m1", "10", "m2", "20", "x/y.dat"}},
        {"m1::10::m2::20::", {"m1", "10", "m2", "20"}},  // an empty fifth field is lost
        {"m1::10::m2::20::x::extra", {"m1", "10", "m2", "20", "x", "extra"}},
        {"m1::::m2::20::x/y.dat", {"m1", "", "m2", "20", "x/y.dat"}},  // empty middle field stays
        {"::a", {"", "a"}},
        {"a::::", {"a", ""}},  // only the last empty piece goes
        {":::", {"", ":"}},    // cut from the left
        {"a:b::c", {"a:b", "c"}},
        {"a:::b", {"a", ":b"}},  // the first two of three colons cut
        {"a::::b", {"a", "", "b"}},
        {":", {":"}},
        {"a:", {"a:"}},
        {"a::b:", {"a", "b:"}},
        {"a:b:c::d:e", {"a:b:c", "d:e"}},
        {QStringLiteral("\u00e4::\U0001F600::x"), {QStringLiteral("\u00e4"), QStringLiteral("\U0001F600"), "x"}},
    };
    for (const auto& c : cases) EXPECT_EQ(SplitManifestFields(c.value), c.fields) << c.value.toStdString();
}

TEST(ManifestFields, RowFromEntry) {
    const auto row = ManifestRowFromEntry(u"x\\y.dat.gz", u"m1::10::m2::20::x/y.dat");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->installedPath, "x/y.dat");
    EXPECT_EQ(row->targetSize, "20");
    EXPECT_EQ(row->targetMd5, "m2");
    EXPECT_EQ(row->imageSize, "10");
    EXPECT_EQ(row->imageMd5, "m1");
    EXPECT_EQ(row->imagePath, "x/y.dat.gz");
}

TEST(ManifestFields, EntriesWithFewerThanFiveFieldsGiveNoRow) {
    EXPECT_FALSE(ManifestRowFromEntry(u"k", u"m1::10::m2::20"));
    EXPECT_FALSE(ManifestRowFromEntry(u"k", u"m1::10::m2::20::"));
    EXPECT_FALSE(ManifestRowFromEntry(u"k", u""));
    const auto six = ManifestRowFromEntry(u"k", u"m1::10::m2::20::p::q");
    ASSERT_TRUE(six);
    EXPECT_EQ(six->installedPath, "p");
    const auto emptyMiddle = ManifestRowFromEntry(u"k", u"m1::::m2::20::x/y.dat");
    ASSERT_TRUE(emptyMiddle);
    EXPECT_EQ(emptyMiddle->imageSize, "");
}

// The copy is written as CR LF lines, and what the caller reads is the copy as it wrote it: another process
// replacing Kelvane.tmp right after changes neither the rows nor their order.
TEST(ManifestCopy, ReadsWhatThisProcessWroteWhateverReplacesTheFileAfter) {
    const test::TempTree tree;
    const QString path = tree.Path(QStringLiteral("sub/Kelvane.tmp"));
    const IniFile copy = WriteManifestCopy(path, QStringLiteral("[common_client]\na.gz=m1::10::m2::20::a.txt\r"
                                                                "b.gz=m3::30::m4::40::b.txt"));
    EXPECT_EQ(tree.Read(QStringLiteral("sub/Kelvane.tmp")),
              "[common_client]\r\na.gz=m1::10::m2::20::a.txt\r\nb.gz=m3::30::m4::40::b.txt\r\n");

    tree.Write(QStringLiteral("sub/Kelvane.tmp"), "[common_client]\r\nother.gz=x::1::y::2::other.txt\r\n");
    const std::vector<ManifestRow> rows = ReadManifestSection(copy, QStringLiteral("common_client"));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].installedPath, QStringLiteral("a.txt"));
    EXPECT_EQ(rows[1].installedPath, QStringLiteral("b.txt"));
    EXPECT_EQ(ReadManifestSection(IniFile(path), QStringLiteral("common_client")).size(), 1u);
}

// The copy's directory that cannot be made is reported for what stopped it, not as the missing directory it left.
// A body written straight from the bytes that arrived gives the copy, and the rows, that its decoded text gives.
TEST(ManifestCopy, TheBytesThatArrivedGiveWhatTheirTextGives) {
    const test::TempTree tree;
    const QByteArray row = "a.gz=m1::10::m2::20::a.txt";
    const char withNul[] = "\n\0b.gz=m::3::m::4::b.txt\n";
    const struct {
        const char* name;
        QByteArray bytes;
        TextEncoding encoding;
    } cases[] = {
        {"UTF-8, LF", "[common_client]\n" + row + "\nb.gz=m3::30::m4::40::b.txt\n", TextEncoding::Utf8},
        {"UTF-8, CR LF, CR, no break at the end", "[common_client]\r\n" + row + "\rb.gz=m::3::m::4::\xc3\xa4.txt",
         TextEncoding::Utf8},
        {"UTF-8, a NUL ends the text", "[common_client]\n" + row + QByteArray(withNul, sizeof withNul - 1),
         TextEncoding::Utf8},
        {"UTF-8, a byte order mark inside and beyond the BMP",
         "[common_client]\n\xef\xbb\xbf" + row + "\nc.gz=m::1::m::2::\xf0\x9f\x98\x80.txt\n", TextEncoding::Utf8},
        {"not UTF-8 though named so", "[common_client]\n" + row + "\nd.gz=m::1::m::2::\xe4\xff.txt\r\n",
         TextEncoding::Utf8},
        {"a sequence cut off at the end", "[common_client]\n" + row + "\n\xe2\x82", TextEncoding::Utf8},
        {"Latin-1 in ASCII", "[common_client]\r\n" + row + "\r\n", TextEncoding::Latin1},
        {"Latin-1 with letters beyond ASCII", "[common_client]\n" + row + "\ne.gz=m::1::m::2::\xe4.txt\n",
         TextEncoding::Latin1},
        // The bytes are looked at eight at a time: a letter beyond ASCII in the last few is seen too.
        {"Latin-1, a letter beyond ASCII last", "[common_client]\n" + row + "\nf.gz=m::1::m::2::f\xe9",
         TextEncoding::Latin1},
        {"Latin-1, a letter beyond ASCII first", "\xe9\n[common_client]\n" + row + "\n", TextEncoding::Latin1},
        {"empty", "", TextEncoding::Utf8},
        {"only breaks", "\r\n\n\r", TextEncoding::Utf8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const EncodedText body{c.bytes, c.encoding};
        const QString fromBytes = tree.Path(QStringLiteral("bytes/Kelvane.tmp"));
        const QString fromText = tree.Path(QStringLiteral("text/Kelvane.tmp"));
        const IniFile byBytes = WriteManifestCopy(fromBytes, body);
        const IniFile byText = WriteManifestCopy(fromText, body.ToString());
        EXPECT_EQ(tree.Read(QStringLiteral("bytes/Kelvane.tmp")), tree.Read(QStringLiteral("text/Kelvane.tmp")));
        EXPECT_EQ(ReadManifestWithoutCopy(QStringLiteral("m"), body).Read().ReadSectionKeys(kCommonSection),
                  byText.Read().ReadSectionKeys(kCommonSection));
        const std::vector<ManifestRow> rows = ReadManifestSection(byBytes, kCommonSection);
        const std::vector<ManifestRow> expected = ReadManifestSection(byText, kCommonSection);
        ASSERT_EQ(rows.size(), expected.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].installedPath, expected[i].installedPath);
            EXPECT_EQ(rows[i].imagePath, expected[i].imagePath);
        }
    }
}

TEST(ManifestCopy, ADirectoryThatCannotBeMadeIsReportedWithItsOwnReason) {
    const test::TempTree tree;
    tree.Write(QStringLiteral("file"), "not a directory");
    const QString underFile = tree.Path(QStringLiteral("file/kelvane/Kelvane.tmp"));
    EXPECT_THROW(
        {
            try {
                WriteManifestCopy(underFile, QStringLiteral("[update]"));
            } catch (const Error& error) {
                EXPECT_EQ(error.message(), FileSystem::CreateFileError(underFile, FileSystem::ErrorText(ENOTDIR)));
                throw;
            }
        },
        Error);

    // A cache home the user may not write: "Permission denied". Root may write anywhere, so a child process that
    // has given up root tries it.
    const QByteArray locked = QFile::encodeName(tree.Path(QStringLiteral("locked")));
    ASSERT_EQ(::chmod(QFile::encodeName(tree.Root()).constData(), 0755), 0);
    ASSERT_EQ(::mkdir(locked.constData(), 0755), 0);
    const QString inLocked = tree.Path(QStringLiteral("locked/kelvane/Kelvane.tmp"));
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        QByteArray message;
        try {
            WriteManifestCopy(inLocked, QStringLiteral("[update]"));
        } catch (const Error& error) {
            message = error.message().toUtf8();
        }
        if (::write(pipe[1], message.constData(), static_cast<size_t>(message.size())) != message.size()) ::_exit(4);
        ::_exit(0);
    }
    ::close(pipe[1]);
    QByteArray message;
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipe[0], buffer, sizeof buffer)) > 0;) message.append(buffer, got);
    ::close(pipe[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(QString::fromUtf8(message), FileSystem::CreateFileError(inLocked, FileSystem::ErrorText(EACCES)));
}

}  // namespace
}  // namespace kelvane
