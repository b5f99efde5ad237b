#include <QDir>

#include "CliFixture.h"
#include "support/ReadWatch.h"

namespace kelvane::test {
namespace {

const QString kVersion = QStringLiteral("1234");

class CliDiff : public CliFixture {
protected:
    const SourceFile same{QStringLiteral("common_client"), QStringLiteral("bin\\tool.exe.gz"),
                          QStringLiteral("bin/tool.exe"), "tool 2"};
    const SourceFile sameSizeOtherBytes{QStringLiteral("common_client"), QStringLiteral("data/a.dat.gz"),
                                        QStringLiteral("data/a.dat"), "aaaa"};
    const SourceFile missing{QStringLiteral("common_client"), QStringLiteral("data/b.dat.gz"),
                             QStringLiteral("data/b.dat"), "bbbb"};
    const SourceFile otherSize{QStringLiteral("bin_win64"), QStringLiteral("lib/x.so.gz"), QStringLiteral("lib/x.so"),
                               "x library 2"};
    const SourceFile directoryInstead{QStringLiteral("bin_win64"), QStringLiteral("lib/y.so.gz"),
                                      QStringLiteral("lib/y.so"), "y"};
    const SourceFile empty{QStringLiteral("bin_win64"), QStringLiteral("empty.gz"), QStringLiteral("empty.txt"), ""};

    void SetUp() override {
        CliFixture::SetUp();
        Install().Write(QStringLiteral("bin/tool.exe"), "tool 2");
        Install().Write(QStringLiteral("data/a.dat"), "AAAA");
        Install().Write(QStringLiteral("lib/x.so"), "x library 1.9");
        Install().Write(QStringLiteral("lib/y.so/inside"), "y");
        Install().Write(QStringLiteral("empty.txt"), "");
    }

    QList<SourceFile> Files() const { return {same, sameSizeOtherBytes, missing, otherSize, directoryInstead, empty}; }

    CliRun Diff(const QStringList& extra = {}) {
        return Cli(QStringList{QStringLiteral("diff"), QStringLiteral("--source"), QStringLiteral("1"),
                               QStringLiteral("--version"), kVersion} +
                   extra);
    }

    // The line the command prints for a file, local columns as given.
    static QString Line(const SourceFile& file, bool checked, const QString& localSize, const QString& localMd5) {
        const QStringList fields = ManifestValue(file).split(QStringLiteral("::"));
        return QStringList{checked ? QStringLiteral("x") : QStringLiteral("-"),
                           file.section,
                           file.installedPath,
                           localSize,
                           localMd5,
                           fields[3],
                           fields[2],
                           fields[1],
                           fields[0],
                           QString(file.key).replace(u'\\', u'/')}
            .join(u'\t');
    }
};

// Rows in list order (common section first, then the platform's), the local columns filled only where a file
// exists, and "x" where the file is missing or differs in size or digest text.
TEST_F(CliDiff, PrintsEveryRowInListOrderWithItsMark) {
    WriteSettings(QStringLiteral("Platform=4\r\n"));
    ServeVersion(kVersion, QStringLiteral("win64"), Files());

    const CliRun run = Diff({QStringLiteral("--target"), InstallDir()});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(
        run.OutLines(),
        (QStringList{Line(same, false, QStringLiteral("6"), Md5Text("tool 2")),
                     Line(sameSizeOtherBytes, true, QStringLiteral("4"), Md5Text("AAAA")),
                     Line(missing, true, QString(), QString()),
                     Line(otherSize, true, QStringLiteral("13"), Md5Text("x library 1.9")),
                     Line(directoryInstead, true, QString(), QString()),
                     Line(empty, false, QStringLiteral("0"), QStringLiteral("d41d8cd98f00b204e9800998ecf8427e"))}));
}

TEST_F(CliDiff, NothingCheckedEndsWithStatusZero) {
    WriteSettings(QStringLiteral("Platform=4\r\nClient=%1\r\n").arg(InstallDir()));
    ServeVersion(kVersion, QStringLiteral("win64"), {same, empty});
    const CliRun run = Diff();
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(run.OutLines().size(), 2);
}

// Sizes and digests are compared as text: a digest in capitals or a size with a leading zero never matches.
TEST_F(CliDiff, ComparesSizesAndDigestsAsText) {
    WriteSettings(QStringLiteral("Platform=4\r\n"));
    const QString upper = ManifestValue(same).toUpper().replace(QStringLiteral("BIN/TOOL.EXE"), same.installedPath);
    const QString zeroSize =
        QString(ManifestValue(empty)).replace(QStringLiteral("::0::empty.txt"), QStringLiteral("::00::empty.txt"));
    const QByteArray manifest = QStringLiteral(
                                    "[common_client]\nt=%1\n[bin_win64]\ne=%2\nshort=a::b::c::d\n"
                                    "noname=a::b::c::d::\n")
                                    .arg(upper, zeroSize)
                                    .toUtf8();
    Server().Serve(BasePath(1) + kVersion + QStringLiteral("/client_win64.ini"),
                   TestHttpServer::Response{.body = manifest});

    const CliRun run = Diff({QStringLiteral("--target"), InstallDir()});
    EXPECT_EQ(run.exitCode, 1);
    const QStringList lines = run.OutLines();
    ASSERT_EQ(lines.size(), 2) << run.out.toStdString();  // entries with fewer than five fields add no row
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("x\tcommon_client\tbin/tool.exe\t6\t"))) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("x\tbin_win64\tempty.txt\t0\t"))) << lines[1].toStdString();
}

// A long list is read in parts at once: the rows still come in list order across both sections, entries with
// fewer than five fields (anywhere in the list) still add none, and a matching file shows its own size and digest.
TEST_F(CliDiff, ALongListKeepsItsOrderAndDropsEveryShortEntry) {
    WriteSettings(QStringLiteral("Platform=4\r\n"));
    QByteArray manifest = "[common_client]\n";
    QStringList expected;
    const auto addRows = [&](const QString& section, int first, int count) {
        for (int i = first; i < first + count; ++i) {
            const SourceFile file{section, QStringLiteral("d\\f%1.gz").arg(i), QStringLiteral("d/f%1.txt").arg(i),
                                  QByteArray::number(i)};
            if (i % 97 == 5) manifest += QStringLiteral("short%1=a::b::c::d\n").arg(i).toUtf8();
            manifest += (file.key + u'=' + ManifestValue(file) + u'\n').toUtf8();
            const bool installed = i % 3 != 0;
            if (installed) Install().Write(file.installedPath, file.content);
            expected << (installed ? Line(file, false, QString::number(file.content.size()), Md5Text(file.content))
                                   : Line(file, true, QString(), QString()));
        }
    };
    addRows(QStringLiteral("common_client"), 0, 1500);
    manifest += "[bin_win64]\n";
    addRows(QStringLiteral("bin_win64"), 1500, 1700);
    Server().Serve(BasePath(1) + kVersion + QStringLiteral("/client_win64.ini"),
                   TestHttpServer::Response{.body = manifest});

    const CliRun run = Diff({QStringLiteral("--target"), InstallDir()});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.OutLines(), expected);
}

// The copy beside the program holds the manifest's lines, each ended by CR LF, whatever the server sent.
TEST_F(CliDiff, KeepsTheManifestAsKelvaneTmp) {
    WriteSettings();
    Server().Serve(BasePath(1) + kVersion + QStringLiteral("/client_win32.ini"),
                   TestHttpServer::Response{.body = "[common_client]\nk=a::1::b::2::f.txt\r\n\n[x]\rq=1"});
    const CliRun run = Diff({QStringLiteral("--target"), InstallDir()});
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
    EXPECT_EQ(Exe().Read(QStringLiteral("Kelvane.tmp")),
              "[common_client]\r\nk=a::1::b::2::f.txt\r\n\r\n[x]\r\nq=1\r\n");
}

// Without options the platform and the installation come from Kelvane.ini, as the main window restores them.
TEST_F(CliDiff, PlatformAndTargetComeFromTheSettingsUnlessGiven) {
    TempTree other;
    WriteSettings(QStringLiteral("Client=%1\r\nPlatform=4\r\n").arg(InstallDir()));
    ServeVersion(kVersion, QStringLiteral("win64"), {same});
    ServeVersion(kVersion, QStringLiteral("macosx"), {same});

    const CliRun fromSettings = Diff();
    EXPECT_EQ(fromSettings.exitCode, 0) << fromSettings.err.toStdString();
    const CliRun fromOptions =
        Diff({QStringLiteral("--platform"), QStringLiteral("macosx"), QStringLiteral("--target"), other.Root()});
    EXPECT_EQ(fromOptions.exitCode, 1) << fromOptions.err.toStdString();

    const auto requests = Server().Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, (BasePath(1) + kVersion + QStringLiteral("/client_win64.ini")).toUtf8());
    EXPECT_EQ(requests[1].path, (BasePath(1) + kVersion + QStringLiteral("/client_macosx.ini")).toUtf8());
}

// -s, -v, -p and -t stand for the long options, with the value apart or attached.
TEST_F(CliDiff, ShortOptionsMeanTheLongOnes) {
    WriteSettings();
    ServeVersion(kVersion, QStringLiteral("macosx"), Files());
    const CliRun longForm =
        Cli({QStringLiteral("diff"), QStringLiteral("--source=1"), QStringLiteral("--version"), kVersion,
             QStringLiteral("--platform"), QStringLiteral("macosx"), QStringLiteral("--target"), InstallDir()});
    const CliRun shortForm = Cli({QStringLiteral("diff"), QStringLiteral("-s1"), QStringLiteral("-v"), kVersion,
                                  QStringLiteral("-pmacosx"), QStringLiteral("-t"), InstallDir()});
    EXPECT_EQ(longForm.exitCode, 1) << longForm.err.toStdString();
    EXPECT_EQ(shortForm.exitCode, 1) << shortForm.err.toStdString();
    EXPECT_EQ(shortForm.out, longForm.out);
    EXPECT_EQ(shortForm.OutLines().size(), 3);  // the common section; the other rows belong to bin_win64
}

TEST_F(CliDiff, StoredPlatformThatNamesNoneNeedsTheOption) {
    WriteSettings(QStringLiteral("Platform=-1\r\n"));
    const CliRun run = Diff();
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(run.err.contains(QStringLiteral("Es ist keine Plattform gewählt"))) << run.err.toStdString();
    EXPECT_TRUE(Server().Requests().empty());
}

// A manifest that cannot be fetched reports the status line after the manifest's URL and leaves the earlier copy
// as it was.
TEST_F(CliDiff, FailedManifestKeepsTheEarlierCopy) {
    WriteSettings();
    Exe().Write(QStringLiteral("Kelvane.tmp"), "earlier\r\n");
    const CliRun run = Diff({QStringLiteral("--target"), InstallDir()});
    EXPECT_EQ(run.exitCode, 3);  // the source
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, QStringLiteral("kelvane-cli: Manifest %1: HTTP/1.1 404 Not Found\n")
                           .arg(Server().Url(BasePath(1) + kVersion + QStringLiteral("/client_win32.ini"))));
    EXPECT_EQ(Exe().Read(QStringLiteral("Kelvane.tmp")), "earlier\r\n");
}

// A manifest path that leaves the installation counts as missing and is never read, even when a file is there.
TEST_F(CliDiff, PathOutsideTheInstallationCountsAsMissing) {
    TempTree outer;
    const QString inner = outer.Path(QStringLiteral("inst"));
    QDir().mkpath(inner);
    outer.Write(QStringLiteral("secret.txt"), "abc");
    WriteSettings();
    const SourceFile escaping{QStringLiteral("common_client"), QStringLiteral("s.gz"), QStringLiteral("../secret.txt"),
                              "abc"};
    ServeVersion(kVersion, QStringLiteral("win32"), {escaping});

    const CliRun run = Diff({QStringLiteral("--target"), inner});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.OutLines(), QStringList{Line(escaping, true, QString(), QString())});
}

// A second diff of an unchanged installation reads no file again; "--no-cache" and "DigestCache=0" read them all.
TEST_F(CliDiff, UnchangedFilesAreReadOnceUnlessTheCacheIsOff) {
    ServeVersion(kVersion, QStringLiteral("win64"), Files());
    WaitForNextSecond();  // the installed files must be older than the look for the cache to record them
    ReadWatch reads(InstallDir() + QStringLiteral("/data"));
    ASSERT_TRUE(reads.IsValid());
    const QStringList target{QStringLiteral("--target"), InstallDir(), QStringLiteral("--platform"),
                             QStringLiteral("win64")};

    WriteSettings();
    const CliRun first = Diff(target);
    EXPECT_EQ(first.exitCode, 1) << first.err.toStdString();
    EXPECT_GT(reads.Drain(), 0);
    const CliRun second = Diff(target);
    EXPECT_EQ(reads.Drain(), 0);
    EXPECT_EQ(second.out, first.out);
    EXPECT_EQ(second.exitCode, 1);

    const CliRun noCache = Diff(target + QStringList{QStringLiteral("--no-cache")});
    EXPECT_GT(reads.Drain(), 0);
    EXPECT_EQ(noCache.out, first.out);

    WriteSettings(QStringLiteral("DigestCache=0\r\n"));
    const CliRun settingOff = Diff(target);
    EXPECT_GT(reads.Drain(), 0);
    EXPECT_EQ(settingOff.out, first.out);
}

}  // namespace
}  // namespace kelvane::test
