#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <QRegularExpression>
#include <atomic>
#include <thread>

#include "CliFixture.h"
#include "DemoCatalogue.h"
#include "DemoServer.h"

namespace kelvane::test {
namespace {

using demo::DemoCatalogue;
using demo::DemoOptions;
using demo::DemoServer;

const QString kVersion = QStringLiteral("1234");
const QRegularExpression kSummary(
    QStringLiteral(R"(^\d+ Dateien installiert: \d+,\d MiB geladen in \d+,\d s \(\d+,\d MiB/s\)\n$)"));

QStringList InstallArguments(const QString& target, int jobs, int source = 1) {
    return {QStringLiteral("install"),
            QStringLiteral("--source"),
            QString::number(source),
            QStringLiteral("--version"),
            kVersion,
            QStringLiteral("--target"),
            target,
            QStringLiteral("--jobs"),
            QString::number(jobs)};
}

// An update from the oldest to the newest demo version, with files that change, stay, appear and are executable.
class CliInstallFromDemoSource : public ::testing::Test {
protected:
    DemoCatalogue catalogue{DemoOptions{.files = 80, .averageSize = 12 * 1024, .seed = 7, .versions = 3}};
    DemoServer server{catalogue};
    TempTree exe;
    QString program;

    void SetUp() override {
        server.start();
        program = CopyCliInto(exe.Root());
        exe.Write(QStringLiteral("Kelvane.ini"),
                  QStringLiteral("[Kelvane]\r\nMirrorHost=%1\r\nUpdateHost=%1\r\n").arg(server.hostAndPort()).toUtf8());
    }

    CliRun Install(const QString& target, int jobs, const QString& platform) {
        return RunCli(program,
                      {QStringLiteral("install"), QStringLiteral("--source"), QStringLiteral("0"),
                       QStringLiteral("--version"), catalogue.versions().last(), QStringLiteral("--platform"), platform,
                       QStringLiteral("--target"), target, QStringLiteral("--jobs"), QString::number(jobs)});
    }
};

// However many downloads run at once, the images are written in list order with the same bytes and modes, the
// result is what the newest version lays out, and a second comparison finds nothing left to install.
TEST_F(CliInstallFromDemoSource, OneAndEightJobsGiveByteIdenticalInstallations) {
    const QString platform = QStringLiteral("linux_amd64");
    TempTree one, eight, expected;
    for (const TempTree* tree : {&one, &eight, &expected})
        catalogue.writeInstallation(tree->Root(), catalogue.versions().first(), platform);
    catalogue.writeInstallation(expected.Root(), catalogue.versions().last(), platform);

    const CliRun first = Install(one.Root(), 1, platform);
    ASSERT_EQ(first.exitCode, 0) << first.err.toStdString();
    EXPECT_TRUE(kSummary.match(first.err).hasMatch()) << first.err.toStdString();
    const CliRun second = Install(eight.Root(), 8, platform);
    ASSERT_EQ(second.exitCode, 0) << second.err.toStdString();
    EXPECT_TRUE(kSummary.match(second.err).hasMatch()) << second.err.toStdString();

    const auto installedWithOne = ReadTree(one.Root());
    EXPECT_TRUE(installedWithOne == ReadTree(eight.Root()));
    const auto wanted = ReadTree(expected.Root());
    ASSERT_EQ(installedWithOne.size(), wanted.size());
    for (const auto& [path, file] : wanted)
        EXPECT_EQ(installedWithOne.at(path).bytes, file.bytes) << path.toStdString();

    const CliRun again =
        RunCli(program, {QStringLiteral("diff"), QStringLiteral("--source"), QStringLiteral("0"),
                         QStringLiteral("--version"), catalogue.versions().last(), QStringLiteral("--platform"),
                         platform, QStringLiteral("--target"), eight.Root()});
    EXPECT_EQ(again.exitCode, 0) << again.out.toStdString();
}

class CliInstall : public CliFixture {
protected:
    // Four rows that all differ from the installation; the second lands in directories that do not exist yet.
    const QList<SourceFile> files{
        {QStringLiteral("common_client"), QStringLiteral("a.gz"), QStringLiteral("a.txt"), "new a"},
        {QStringLiteral("common_client"), QStringLiteral("fail/b.gz"), QStringLiteral("fail/dir/b.txt"), "new b"},
        {QStringLiteral("bin_win32"), QStringLiteral("c.gz"), QStringLiteral("c.txt"), "new c"},
        {QStringLiteral("bin_win32"), QStringLiteral("later/d.gz"), QStringLiteral("later/dir/d.txt"), "new d"},
    };

    void SetUp() override {
        CliFixture::SetUp();
        WriteSettings();
        Install().Write(QStringLiteral("a.txt"), "old a");
        Install().Write(QStringLiteral("c.txt"), "old c");
        ServeVersion(kVersion, QStringLiteral("win32"), files);
    }

    void ServeImage(int row, TestHttpServer::Response response) {
        Server().Serve(ImagePath(kVersion, files[row]), std::move(response));
    }

    // A failed download names the image's URL and the file it was for.
    QString DownloadFailure(int row, const QString& statusLine) {
        return QStringLiteral("kelvane-cli: Abbild %1 für \u201e%2\u201c: %3\n")
            .arg(Server().Url(ImagePath(kVersion, files[row])), files[row].installedPath, statusLine);
    }
};

class CliInstallJobs : public CliInstall, public ::testing::WithParamInterface<int> {};

// A failed download writes nothing: every file stays as it was, and only the directories of the rows up to the
// failing one exist, as after the window's one-by-one download.
TEST_P(CliInstallJobs, FailedDownloadLeavesTheInstallationUntouched) {
    ServeImage(1, TestHttpServer::Response{.status = 404, .body = "gone"});
    const auto before = ReadTree(InstallDir());

    const CliRun run = Cli(InstallArguments(InstallDir(), GetParam()));
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, DownloadFailure(1, QStringLiteral("HTTP/1.1 404 Not Found")));
    EXPECT_TRUE(ReadTree(InstallDir()) == before);
    EXPECT_EQ(TreeDirectories(InstallDir()), (QStringList{QStringLiteral("fail"), QStringLiteral("fail/dir")}));
}

// The unpack phase runs in list order and stops at the first bad image: the rows before it are written, it and
// the rows after it are left as they were.
TEST_P(CliInstallJobs, BadImageStopsTheUnpackingAtItsRow) {
    ServeImage(2, TestHttpServer::Response{.body = "<html>not an image</html>"});

    const CliRun run = Cli(InstallArguments(InstallDir(), GetParam()));
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err,
              QStringLiteral("kelvane-cli: Datei \u201ec.txt\u201c (LZMA-Pfad \u201ec.gz\u201c): Data error.\n"));
    EXPECT_EQ(Install().Read(QStringLiteral("a.txt")), "new a");
    EXPECT_EQ(Install().Read(QStringLiteral("fail/dir/b.txt")), "new b");
    EXPECT_EQ(Install().Read(QStringLiteral("c.txt")), "old c");
    EXPECT_FALSE(QFile::exists(Install().Path(QStringLiteral("later/dir/d.txt"))));
    EXPECT_EQ(Install().Entries(), (QStringList{QStringLiteral("a.txt"), QStringLiteral("c.txt"),
                                                QStringLiteral("fail"), QStringLiteral("later")}));
}

INSTANTIATE_TEST_SUITE_P(Jobs, CliInstallJobs, ::testing::Values(1, 8),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "jobs_" + std::to_string(info.param);
                         });

// With downloads running side by side, the failure reported is the one a one-by-one download meets first, even
// when a later image fails sooner.
TEST_F(CliInstall, ReportsTheFirstFailureInListOrder) {
    ServeImage(1, TestHttpServer::Response{.status = 404, .delayBeforeHeaders = std::chrono::milliseconds(400)});
    ServeImage(3, TestHttpServer::Response{.status = 403});

    const CliRun run = Cli(InstallArguments(InstallDir(), 4));
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, DownloadFailure(1, QStringLiteral("HTTP/1.1 404 Not Found")));
    EXPECT_EQ(TreeDirectories(InstallDir()), (QStringList{QStringLiteral("fail"), QStringLiteral("fail/dir")}));
}

// The plan refuses before anything is fetched or created.
TEST_F(CliInstall, UnsafePathIsRefusedBeforeAnyDownload) {
    const SourceFile escaping{QStringLiteral("common_client"), QStringLiteral("e.gz"), QStringLiteral("../e.txt"), "e"};
    ServeVersion(kVersion, QStringLiteral("win32"), {files[0], escaping});
    const auto before = ReadTree(InstallDir());

    const CliRun run = Cli(InstallArguments(InstallDir(), 4));
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(run.err.contains(QStringLiteral("\u201e../e.txt\u201c liegt nicht innerhalb")))
        << run.err.toStdString();
    EXPECT_TRUE(ReadTree(InstallDir()) == before);
    EXPECT_EQ(Server().RequestCount(ImagePath(kVersion, files[0]).toUtf8()), 0);
}

TEST_F(CliInstall, NothingCheckedInstallsNothing) {
    for (const SourceFile& file : files) Install().Write(file.installedPath, file.content);
    const CliRun run = Cli(InstallArguments(InstallDir(), 4));
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(kSummary.match(run.err).hasMatch()) << run.err.toStdString();
    EXPECT_TRUE(run.err.startsWith(QStringLiteral("0 Dateien installiert: 0,0 MiB"))) << run.err.toStdString();
    EXPECT_EQ(Server().Requests().size(), 1u);  // the manifest alone
}

TEST_F(CliInstall, EmptyTargetIsRefused) {
    const CliRun run = Cli(InstallArguments(QString(), 4));
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(run.err.contains(QStringLiteral("Es ist kein Ziel-Verzeichnis angegeben"))) << run.err.toStdString();
}

// On a terminal standard error shows a caption with the exact amount to come and a progress line rewritten in
// place.
TEST_F(CliInstall, TerminalShowsCaptionAndProgress) {
    qsizetype total = 0;
    for (int row = 0; row < files.size(); ++row) {
        const QByteArray image = GzipImage(files[row].content);
        total += image.size();
        ServeImage(row, TestHttpServer::Response{.contentType = "application/x-gzip",
                                                 .body = image,
                                                 .pieceSize = 8,
                                                 .pieceDelay = std::chrono::milliseconds(60)});
    }
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    QByteArray seen;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        char buffer[4096];
        for (;;) {
            const ssize_t count = ::read(master, buffer, sizeof buffer);
            if (count > 0) seen.append(buffer, count);
            if (count <= 0 && done) break;
            if (count <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    const CliRun run = Cli(InstallArguments(InstallDir(), 2), [slave] { ::dup2(slave, STDERR_FILENO); });
    ::close(slave);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    done = true;
    reader.join();
    ::close(master);

    EXPECT_EQ(run.exitCode, 0);
    const QString text = QString::fromUtf8(seen);
    EXPECT_TRUE(text.startsWith(QStringLiteral("Herunterladen von 4 Dateien mit %1 Bytes\r\n").arg(total)))
        << seen.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("/4 Dateien  "))) << seen.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("\r4 Dateien installiert: "))) << seen.toStdString();
    EXPECT_EQ(Install().Read(QStringLiteral("later/dir/d.txt")), "new d");
}

}  // namespace
}  // namespace kelvane::test
