#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>

#include "base/Error.h"
#include "core/Manifest.h"
#include "core/ManifestCopy.h"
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
