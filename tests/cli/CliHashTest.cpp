#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QFile>

#include <QFile>
#include <cerrno>

#include "CliTestSupport.h"
#include "platform/FileSystem.h"
#include "support/ReadWatch.h"
#include "support/TempTree.h"

namespace kelvane::test {
namespace {

CliRun Hash(const QStringList& arguments) {
    return RunCli(QStringLiteral(KELVANE_CLI_EXECUTABLE), QStringList{QStringLiteral("hash")} + arguments);
}

// Size in decimal and the digest in lowercase hex, as the comparison shows them in "Deine Größe" and "Dein MD5".
TEST(CliHash, PrintsSizeDigestAndPathPerFileInArgumentOrder) {
    TempTree tree;
    const QByteArray large(300'000, 'k');
    const QString empty = tree.Write(QStringLiteral("empty.dat"), QByteArray());
    const QString abc = tree.Write(QStringLiteral("sub dir/abc.txt"), "abc");
    const QString big = tree.Write(QStringLiteral("big.bin"), large);

    const CliRun run = Hash({abc, empty, big});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.OutLines(), (QStringList{QStringLiteral("3\t900150983cd24fb0d6963f7d28e17f72\t") + abc,
                                           QStringLiteral("0\td41d8cd98f00b204e9800998ecf8427e\t") + empty,
                                           QStringLiteral("300000\t%1\t%2").arg(Md5Text(large), big)}));
}

// A file that cannot be opened is reported with the file-open message; the others are still hashed.
TEST(CliHash, UnopenableFilesAreReportedAndTheRestStillHashed) {
    TempTree tree;
    const QString present = tree.Write(QStringLiteral("present.txt"), "abc");
    const QString missing = tree.Path(QStringLiteral("missing.txt"));
    const QString directory = tree.Path(QStringLiteral("folder"));
    tree.Write(QStringLiteral("folder/inner.txt"), "x");

    const CliRun run = Hash({missing, present, directory});
    EXPECT_EQ(run.exitCode, 4);  // the local file system
    EXPECT_EQ(run.OutLines(), QStringList{QStringLiteral("3\t900150983cd24fb0d6963f7d28e17f72\t") + present});
    const QStringList errors = run.err.split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(errors.size(), 2) << run.err.toStdString();
    EXPECT_EQ(errors[0],
              QStringLiteral("kelvane-cli: Datei %1 kann nicht geöffnet werden. Datei oder Verzeichnis nicht gefunden")
                  .arg(missing));
    EXPECT_TRUE(
        errors[1].startsWith(QStringLiteral("kelvane-cli: Datei %1 kann nicht geöffnet werden. ").arg(directory)))
        << errors[1].toStdString();
}

// After "--" every argument is a file, even one that looks like an option.
// The system's reason for a file that cannot be opened is given in German.
struct OpenFailure {
    const char* name;
    int errorNumber;
    QString (*make)(TempTree& tree);  // the path to hash
};

class CliHashReason : public ::testing::TestWithParam<OpenFailure> {};

TEST_P(CliHashReason, IsGerman) {
    TempTree tree;
    const QString path = GetParam().make(tree);
    const CliRun run = Hash({path});
    EXPECT_EQ(run.exitCode, 4);
    EXPECT_EQ(run.err, QStringLiteral("kelvane-cli: Datei %1 kann nicht geöffnet werden. %2\n")
                           .arg(path, FileSystem::ErrorText(GetParam().errorNumber)));
}

INSTANTIATE_TEST_SUITE_P(
    Errors, CliHashReason,
    ::testing::Values(
        OpenFailure{"NoSuchFile", ENOENT, [](TempTree& tree) { return tree.Path(QStringLiteral("missing")); }},
        OpenFailure{"NotADirectory", ENOTDIR,
                    [](TempTree& tree) { return tree.Write(QStringLiteral("file"), "x") + QStringLiteral("/inner"); }},
        OpenFailure{"IsADirectory", EISDIR, [](TempTree& tree) { return tree.Root(); }},
        OpenFailure{"NameTooLong", ENAMETOOLONG, [](TempTree& tree) { return tree.Path(QString(300, u'n')); }},
        OpenFailure{"SymbolicLinkLoop", ELOOP,
                    [](TempTree& tree) {
                        const QString loop = tree.Path(QStringLiteral("loop"));
                        QFile::link(loop, loop);
                        return loop;
                    }}),
    [](const ::testing::TestParamInfo<OpenFailure>& info) { return std::string(info.param.name); });

TEST(CliHash, DoubleDashEndsTheOptions) {
    TempTree tree;
    tree.Write(QStringLiteral("-v"), "abc");
    const CliRun run =
        RunCli(QStringLiteral(KELVANE_CLI_EXECUTABLE),
               {QStringLiteral("hash"), QStringLiteral("--"), QStringLiteral("-v"), QStringLiteral("--help")}, {},
               tree.Root());
    EXPECT_EQ(run.exitCode, 4);  // "--help" is a file here, and there is none of that name
    EXPECT_EQ(run.OutLines(), QStringList{QStringLiteral("3\t900150983cd24fb0d6963f7d28e17f72\t-v")});
    EXPECT_TRUE(run.err.contains(QStringLiteral("--help kann nicht geöffnet werden"))) << run.err.toStdString();
}

// hash shares the comparison's digest cache: a file it knows unchanged is not read again.
TEST(CliHash, UsesTheDigestCacheUnlessTold) {
    TempTree tree;
    const QString file = tree.Write(QStringLiteral("a.txt"), "abc");
    const QString line = QStringLiteral("3\t900150983cd24fb0d6963f7d28e17f72\t") + file;
    WaitForNextSecond();
    ReadWatch reads(tree.Root());
    ASSERT_TRUE(reads.IsValid());

    EXPECT_EQ(Hash({file}).OutLines(), QStringList{line});
    EXPECT_GT(reads.Drain(), 0);
    EXPECT_EQ(Hash({file}).OutLines(), QStringList{line});
    EXPECT_EQ(reads.Drain(), 0);
    EXPECT_EQ(Hash({QStringLiteral("--no-cache"), file}).OutLines(), QStringList{line});
    EXPECT_GT(reads.Drain(), 0);
    // After "--" it is a file name like any other.
    const CliRun named = Hash({QStringLiteral("--"), QStringLiteral("--no-cache")});
    EXPECT_EQ(named.exitCode, 4);
    EXPECT_TRUE(named.err.contains(QStringLiteral("--no-cache kann nicht geöffnet werden"))) << named.err.toStdString();
}

// A name is bytes: a file whose name holds bytes that are not UTF-8 is hashed like any other, and its name prints
// with those bytes escaped, as control characters are.
TEST(CliHash, HashesAFileWhoseNameIsNotUtf8) {
    TempTree tree;
    const QByteArray native = QFile::encodeName(tree.Root()) + "/name_\xff\xfe";
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "abc", 3), 3);
    ::close(fd);
    tree.Write(QStringLiteral("name_\uFFFD\uFFFD"), "another file");  // what a lossy reading of the name would open

    const CliRun run = RunCli(QStringLiteral("/bin/sh"),
                              {QStringLiteral("-c"), QStringLiteral("exec \"$0\" hash \"$1$(printf '\\377\\376')\""),
                               QStringLiteral(KELVANE_CLI_EXECUTABLE), tree.Root() + QStringLiteral("/name_")});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.OutLines(),
              QStringList{QStringLiteral("3\t900150983cd24fb0d6963f7d28e17f72\t%1/name_\\xff\\xfe").arg(tree.Root())});
    ::unlink(native.constData());  // a name Qt's own removal could not reach
}

}  // namespace
}  // namespace kelvane::test
