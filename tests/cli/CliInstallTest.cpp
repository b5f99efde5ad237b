#include <fcntl.h>
#include <pty.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <atomic>
#include <csignal>
#include <thread>

#include "CliFixture.h"
#include "DemoCatalogue.h"
#include "DemoServer.h"
#include "platform/FileSystem.h"
#include "support/GzipMembers.h"
#include "support/PrivateUserDirectories.h"

namespace kelvane::test {
namespace {

using demo::DemoCatalogue;
using demo::DemoOptions;
using demo::DemoServer;

const QString kVersion = QStringLiteral("1234");
const QRegularExpression kSummary(
    QStringLiteral(R"(^\d+ Dateien installiert: \d+,\d MiB geladen in \d+,\d s \(\d+,\d [KM]iB/s\)\n$)"));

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

    // Without the image cache, so that each install downloads every image itself.
    CliRun Install(const QString& target, int jobs, const QString& platform) {
        return RunCli(program, {QStringLiteral("install"), QStringLiteral("--source"), QStringLiteral("0"),
                                QStringLiteral("--version"), catalogue.versions().last(), QStringLiteral("--platform"),
                                platform, QStringLiteral("--target"), target, QStringLiteral("--jobs"),
                                QString::number(jobs), QStringLiteral("--no-cache")});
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
    EXPECT_EQ(run.exitCode, 3);  // the source
    EXPECT_EQ(run.err, DownloadFailure(1, QStringLiteral("HTTP/1.1 404 Not Found")));
    EXPECT_TRUE(ReadTree(InstallDir()) == before);
    EXPECT_EQ(TreeDirectories(InstallDir()), (QStringList{QStringLiteral("fail"), QStringLiteral("fail/dir")}));
}

// The unpack phase runs in list order and stops at the first bad image: the rows before it are written, it and
// the rows after it are left as they were.
TEST_P(CliInstallJobs, BadImageStopsTheUnpackingAtItsRow) {
    ServeImage(2, TestHttpServer::Response{.body = "<html>not an image</html>"});

    const CliRun run = Cli(InstallArguments(InstallDir(), GetParam()));
    EXPECT_EQ(run.exitCode, 5);  // the content
    EXPECT_EQ(run.err,
              QStringLiteral("kelvane-cli: Datei \u201ec.txt\u201c (LZMA-Pfad \u201ec.gz\u201c): Data error.\n"));
    EXPECT_EQ(Install().Read(QStringLiteral("a.txt")), "new a");
    EXPECT_EQ(Install().Read(QStringLiteral("fail/dir/b.txt")), "new b");
    EXPECT_EQ(Install().Read(QStringLiteral("c.txt")), "old c");
    EXPECT_FALSE(QFile::exists(Install().Path(QStringLiteral("later/dir/d.txt"))));
    EXPECT_EQ(Install().Entries(), (QStringList{QStringLiteral("a.txt"), QStringLiteral("c.txt"),
                                                QStringLiteral("fail"), QStringLiteral("later")}));
}

INSTANTIATE_TEST_SUITE_P(Jobs, CliInstallJobs, ::testing::Values(1, 8), [](const ::testing::TestParamInfo<int>& info) {
    return "jobs_" + std::to_string(info.param);
});

// With downloads running side by side, the first failure to happen ends the others at once and is the one
// reported, even when an earlier image would have failed later; nothing is written.
TEST_F(CliInstall, TheFirstFailureToHappenEndsTheOthersAndIsReported) {
    ServeImage(1, TestHttpServer::Response{.status = 404, .delayBeforeHeaders = std::chrono::milliseconds(400)});
    ServeImage(3, TestHttpServer::Response{.status = 403});

    const CliRun run = Cli(InstallArguments(InstallDir(), 4));
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_EQ(run.err, DownloadFailure(3, QStringLiteral("HTTP/1.1 403 Forbidden")));
    EXPECT_EQ(TreeDirectories(InstallDir()), (QStringList{QStringLiteral("fail"), QStringLiteral("fail/dir"),
                                                          QStringLiteral("later"), QStringLiteral("later/dir")}));
    EXPECT_EQ(Install().Read(QStringLiteral("c.txt")), "old c");
}

// The plan refuses before anything is fetched or created.
TEST_F(CliInstall, UnsafePathIsRefusedBeforeAnyDownload) {
    const SourceFile escaping{QStringLiteral("common_client"), QStringLiteral("e.gz"), QStringLiteral("../e.txt"), "e"};
    ServeVersion(kVersion, QStringLiteral("win32"), {files[0], escaping});
    const auto before = ReadTree(InstallDir());

    const CliRun run = Cli(InstallArguments(InstallDir(), 4));
    EXPECT_EQ(run.exitCode, 3);  // a manifest row
    EXPECT_TRUE(run.err.contains(QStringLiteral("\u201e../e.txt\u201c liegt nicht innerhalb")))
        << run.err.toStdString();
    EXPECT_TRUE(ReadTree(InstallDir()) == before);
    EXPECT_EQ(Server().RequestCount(ImagePath(kVersion, files[0]).toUtf8()), 0);
}

TEST_F(CliInstall, NothingCheckedInstallsNothing) {
    for (const SourceFile& file : files) Install().Write(file.installedPath, file.content);
    const CliRun run = Cli(InstallArguments(InstallDir(), 4));
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, QStringLiteral("Nichts zu tun: alle 4 Dateien stimmen schon\n"));
    EXPECT_EQ(Server().Requests().size(), 1u);  // the manifest alone
}

// A target or a destination directory that cannot take files is refused before the first request for it: a
// file in a directory's place, a read-only directory, a read-only mount. Nothing is written; the server is asked
// for no image, and for nothing at all when the target itself is refused.
enum class Blocked { TargetIsAFile, TargetReadOnly, TargetOnReadOnlyMount, DestinationIsAFile, DestinationReadOnly };

struct BlockedCase {
    const char* name;
    Blocked blocked;
    const char* place;  // the path the message names, below the installation ("" for the installation itself)
    int errorNumber;    // whose German reason it gives (a read-only directory is a read-only mount for root)
};

class CliInstallBlocked : public CliInstall, public ::testing::WithParamInterface<BlockedCase> {};

TEST_P(CliInstallBlocked, IsRefusedBeforeTheRequestsItWouldWaste) {
    const BlockedCase& c = GetParam();
    QString target = InstallDir();
    QString readOnly;  // a directory made read-only for the run
    bool mountReadOnly = false;
    switch (c.blocked) {
        case Blocked::TargetIsAFile:
            target = Install().Write(QStringLiteral("client"), "a file");
            break;
        case Blocked::TargetReadOnly:
            readOnly = InstallDir();
            break;
        case Blocked::TargetOnReadOnlyMount:
            mountReadOnly = true;
            break;
        case Blocked::DestinationIsAFile:
            Install().Write(QStringLiteral("later"), "a file where a directory belongs");
            break;
        case Blocked::DestinationReadOnly:
            ASSERT_TRUE(QDir().mkpath(Install().Path(QStringLiteral("fail/dir"))));
            readOnly = Install().Path(QStringLiteral("fail/dir"));
            break;
    }
    // Root may write into a read-only directory, never onto a read-only mount: for root the run gets a private
    // mount namespace with the directory bound read-only over itself.
    const bool asRoot = ::geteuid() == 0;
    if (!readOnly.isEmpty() && !asRoot) {
        ASSERT_EQ(::chmod(QFile::encodeName(readOnly).constData(), 0555), 0);
    }
    const QString bound = mountReadOnly ? InstallDir() : asRoot ? readOnly : QString();
    const QByteArray boundPath = QFile::encodeName(bound);
    const auto before = ReadTree(InstallDir());
    const QStringList directoriesBefore = TreeDirectories(InstallDir());

    const CliRun run = Cli(InstallArguments(target, 4), [&boundPath] {
        if (boundPath.isEmpty()) return;
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(boundPath.constData(), boundPath.constData(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, boundPath.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            ::_exit(77);
    });
    if (!readOnly.isEmpty() && !asRoot) ::chmod(QFile::encodeName(readOnly).constData(), 0755);
    if (run.exitCode == 77) GTEST_SKIP() << "no read-only mount can be made here";

    EXPECT_EQ(run.exitCode, 4) << run.err.toStdString();
    const QString place = FileSystem::FullPath(*c.place ? Install().Path(QString::fromUtf8(c.place)) : InstallDir());
    const int errorNumber = asRoot && c.errorNumber == EACCES ? EROFS : c.errorNumber;
    EXPECT_TRUE(run.err.contains(
        QStringLiteral("In %1 lassen sich keine Dateien anlegen: %2.").arg(place, FileSystem::ErrorText(errorNumber))))
        << run.err.toStdString();
    EXPECT_TRUE(ReadTree(InstallDir()) == before);
    EXPECT_EQ(TreeDirectories(InstallDir()), directoriesBefore);
    for (const SourceFile& file : files) EXPECT_EQ(Server().RequestCount(ImagePath(kVersion, file).toUtf8()), 0);
    const bool targetRefused = c.blocked == Blocked::TargetIsAFile || c.blocked == Blocked::TargetReadOnly ||
                               c.blocked == Blocked::TargetOnReadOnlyMount;
    if (targetRefused) {
        EXPECT_TRUE(Server().Requests().empty()) << "asked for the manifest of a refused target";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliInstallBlocked,
    ::testing::Values(BlockedCase{"TargetIsAFile", Blocked::TargetIsAFile, "client", ENOTDIR},
                      BlockedCase{"TargetReadOnly", Blocked::TargetReadOnly, "", EACCES},
                      BlockedCase{"TargetOnReadOnlyMount", Blocked::TargetOnReadOnlyMount, "", EROFS},
                      BlockedCase{"DestinationIsAFile", Blocked::DestinationIsAFile, "later", ENOTDIR},
                      BlockedCase{"DestinationReadOnly", Blocked::DestinationReadOnly, "fail/dir", EACCES}),
    [](const ::testing::TestParamInfo<BlockedCase>& info) { return std::string(info.param.name); });

TEST_F(CliInstall, EmptyTargetIsRefused) {
    const CliRun run = Cli(InstallArguments(QString(), 4));
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(run.err.contains(QStringLiteral("Es ist kein Ziel-Verzeichnis angegeben"))) << run.err.toStdString();
}

// A manifest that starts with the UTF-8 byte order mark but names no charset still gives every row: read as
// Latin-1, its first section header would not match and the whole "common_client" section would vanish.
TEST_F(CliInstall, AManifestWithTheByteOrderMarkAndNoCharsetGivesAllRows) {
    const QByteArray manifest = ServeVersion(kVersion, QStringLiteral("win32"), files);
    Server().Serve(BasePath(1) + kVersion + QStringLiteral("/client_win32.ini"),
                   TestHttpServer::Response{.contentType = "text/plain", .body = "\xEF\xBB\xBF" + manifest});
    const CliRun run = Cli({QStringLiteral("diff"), QStringLiteral("--source"), QStringLiteral("1"),
                            QStringLiteral("--version"), kVersion, QStringLiteral("--target"), InstallDir()});
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
    const QStringList lines = run.OutLines();
    ASSERT_EQ(lines.size(), files.size()) << run.out.toStdString();
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("x\tcommon_client\ta.txt\t"))) << lines[0].toStdString();
    EXPECT_TRUE(Exe().Read(QStringLiteral("Kelvane.tmp")).startsWith("[update]\r\n"));  // the mark is gone
}

// A file-size limit makes the write fail like a full disk, with the file's message and exit status 4, instead of
// the signal ending the program without a word. The rows before it are installed; nothing is left beside them.
TEST_F(CliInstall, AFileSizeLimitGivesAMessageAndExitStatus4) {
    const QList<SourceFile> large{
        files[0],
        {QStringLiteral("common_client"), QStringLiteral("big.gz"), QStringLiteral("big.bin"),
         QByteArray(1 << 20, 'b')},  // a small image of a large file: the limit meets the file, not the spool
        files[2],
    };
    ServeVersion(kVersion, QStringLiteral("win32"), large);

    const CliRun run = Cli(InstallArguments(InstallDir(), 1), [] {
        const rlimit limit{256 * 1024, 256 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    });
    EXPECT_EQ(run.exitCode, 4);
    EXPECT_TRUE(run.err.startsWith(
        QStringLiteral("kelvane-cli: Datei \u201ebig.bin\u201c (LZMA-Pfad \u201ebig.gz\u201c): Datei %1 kann nicht "
                       "erstellt werden. ")
            .arg(FileSystem::FullPath(Install().Path(QStringLiteral("big.bin"))))))
        << run.err.toStdString();
    EXPECT_EQ(Install().Read(QStringLiteral("a.txt")), "new a");
    EXPECT_EQ(Install().Read(QStringLiteral("c.txt")), "old c");
    EXPECT_EQ(Install().Entries(), (QStringList{QStringLiteral("a.txt"), QStringLiteral("c.txt")}));
}

// The pending files that the unpacker of a running install holds in the installation directory (as /proc shows
// them for the process), or an empty list.
QStringList PendingFilesOf(pid_t pid, const QString& installDir) {
    QStringList found;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QString& fd : fds.entryList(QDir::Files | QDir::System)) {
        const QString target = QFile::symLinkTarget(fds.filePath(fd));
        if (target.startsWith(installDir + u'/')) found << target;
    }
    return found;
}

// Killed while the first images wait unpacked for the last download, the program leaves nothing in the
// installation: its pending files have no name until their commit. Leftovers of a crash where the file system
// keeps no unnamed files are removed by the next install, which installs everything.
TEST_F(CliInstall, AKilledInstallLeavesNoPendingFileOnceTheNextHasRun) {
    ServeImage(3, TestHttpServer::Response{
                      .contentType = "application/x-gzip", .body = GzipImage(files[3].content), .stallAfter = 10});
    const auto before = ReadTree(InstallDir());
    int pidPipe[2];
    ASSERT_EQ(::pipe(pidPipe), 0);
    CliRun killed;
    std::thread child([&] {
        killed = Cli(InstallArguments(InstallDir(), 1), [pidPipe] {
            const pid_t pid = ::getpid();
            if (::write(pidPipe[1], &pid, sizeof pid) != sizeof pid) ::_exit(126);
        });
    });
    pid_t pid = -1;
    ASSERT_EQ(::read(pidPipe[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
    ::close(pidPipe[0]);
    ::close(pidPipe[1]);
    QStringList pending;
    for (int i = 0; i < 1000 && pending.size() < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        pending = PendingFilesOf(pid, InstallDir());
    }
    ::kill(pid, SIGKILL);
    child.join();
    EXPECT_EQ(killed.exitCode, -1);
    EXPECT_EQ(pending.size(), 3) << pending.join(u' ').toStdString();
    const auto afterKill = ReadTree(InstallDir());
    EXPECT_TRUE(afterKill == before) << "left: " << afterKill.size() << " files";

    Install().Write(QStringLiteral("fail/dir/.b.txt.kelvane-Ab12Cd"), "left by a crash");
    ServeImage(3, TestHttpServer::Response{.contentType = "application/x-gzip", .body = GzipImage(files[3].content)});
    const CliRun next = Cli(InstallArguments(InstallDir(), 1));
    EXPECT_EQ(next.exitCode, 0) << next.err.toStdString();
    QStringList installed;
    for (const auto& [path, file] : ReadTree(InstallDir())) installed << path;
    EXPECT_EQ(installed, (QStringList{QStringLiteral("a.txt"), QStringLiteral("c.txt"),
                                      QStringLiteral("fail/dir/b.txt"), QStringLiteral("later/dir/d.txt")}));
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

// A dropped connection is tried again at once the first time, which standard error announces, also in a log; --json
// tells it as a "retry" event. The resumed request asks only for the missing bytes.
TEST_F(CliInstall, ARetryIsAnnouncedAndResumes) {
    SourceFile big = files[1];
    big.content = NoiseContent(200000, 5);
    const QByteArray image = GzipImage(big.content);
    QList<SourceFile> served = files;
    served[1] = big;
    ServeVersion(kVersion, QStringLiteral("win32"), served);
    auto asked = std::make_shared<std::atomic<int>>(0);
    Server().Serve(ImagePath(kVersion, big), [image, asked](const TestHttpServer::Request&) {
        TestHttpServer::Response response{.body = image, .acceptRanges = true};
        if ((*asked)++ == 0) response.dropAfter = 1000;
        return response;
    });

    const CliRun run = Cli(InstallArguments(InstallDir(), 1) + QStringList{QStringLiteral("--json")});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(Install().Read(QStringLiteral("fail/dir/b.txt")), big.content);
    EXPECT_TRUE(run.err.startsWith(QStringLiteral("Neuer Versuch 2 von 4 für \u201efail/dir/b.txt\u201c sofort: "
                                                  "Die Verbindung zu %1 endete, bevor die Antwort vollständig war.\n")
                                       .arg(Server().HostAndPort())))
        << run.err.toStdString();
    const QStringList events = run.OutLines();
    ASSERT_GE(events.size(), 2);
    const QJsonObject retry = QJsonDocument::fromJson(events[1].toUtf8()).object();
    EXPECT_EQ(retry[QStringLiteral("event")].toString(), QStringLiteral("retry"));
    EXPECT_EQ(retry[QStringLiteral("index")].toInt(), 1);
    EXPECT_EQ(retry[QStringLiteral("file")].toString(), QStringLiteral("fail/dir/b.txt"));
    EXPECT_EQ(retry[QStringLiteral("attempt")].toInt(), 2);
    QList<QByteArray> ranges;
    for (const TestHttpServer::Request& request : Server().Requests())
        if (request.path == ImagePath(kVersion, big).toUtf8()) ranges << request.Header("Range");
    EXPECT_EQ(ranges, (QList<QByteArray>{QByteArray(), "bytes=1000-"}));
}

// "cache" tells what the image cache holds, "cache clear" empties it; an install fills it, and the next one with
// everything cached asks for no image. --no-cache neither uses nor fills it.
TEST_F(CliInstall, TheCacheCommandShowsAndClearsTheImageCache) {
    const PrivateUserDirectories own;  // an empty cache of this test's own
    const QString directory = own.CacheHome() + QStringLiteral("/kelvane/images");
    const CliRun empty = Cli({QStringLiteral("cache")});
    EXPECT_EQ(empty.exitCode, 0) << empty.err.toStdString();
    EXPECT_EQ(empty.out, QStringLiteral("Abbild-Cache %1: 0 Abbilder mit 0 Bytes (Grenze 2048 MiB).\n").arg(directory));

    const CliRun bypassed = Cli(InstallArguments(InstallDir(), 2) + QStringList{QStringLiteral("--no-cache")});
    ASSERT_EQ(bypassed.exitCode, 0) << bypassed.err.toStdString();
    EXPECT_TRUE(Cli({QStringLiteral("cache")}).out.contains(QStringLiteral(": 0 Abbilder mit 0 Bytes")));

    for (const QString& file : {QStringLiteral("a.txt"), QStringLiteral("c.txt")}) Install().Write(file, "old");
    const CliRun filled = Cli(InstallArguments(InstallDir(), 2));
    ASSERT_EQ(filled.exitCode, 0) << filled.err.toStdString();
    const CliRun shown = Cli({QStringLiteral("cache"), QStringLiteral("--json")});
    const QJsonObject usage = QJsonDocument::fromJson(shown.out.toUtf8()).object();
    EXPECT_EQ(usage[QStringLiteral("directory")].toString(), directory);
    EXPECT_EQ(usage[QStringLiteral("files")].toInt(), 2);  // only a.txt and c.txt differed
    EXPECT_EQ(usage[QStringLiteral("limitBytes")].toInteger(), qint64{2048} << 20);

    for (const QString& file : {QStringLiteral("a.txt"), QStringLiteral("c.txt")}) Install().Write(file, "old");
    Server().ClearRequests();
    const CliRun again = Cli(InstallArguments(InstallDir(), 2));
    ASSERT_EQ(again.exitCode, 0) << again.err.toStdString();
    for (const TestHttpServer::Request& request : Server().Requests())
        EXPECT_FALSE(request.path.endsWith(".gz")) << request.path.toStdString();
    // Nothing was downloaded, and the summary says where the bytes came from.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^2 Dateien installiert: \\d+,\\d MiB aus dem Abbild-Cache, 0,0 MiB "
                                                  "geladen in "))
                    .match(again.err)
                    .hasMatch())
        << again.err.toStdString();

    const CliRun cleared = Cli({QStringLiteral("cache"), QStringLiteral("clear")});
    EXPECT_EQ(cleared.exitCode, 0) << cleared.err.toStdString();
    EXPECT_TRUE(cleared.out.startsWith(QStringLiteral("Abbild-Cache %1 geleert: 2 Abbilder mit ").arg(directory)))
        << cleared.out.toStdString();
    EXPECT_TRUE(Cli({QStringLiteral("cache")}).out.contains(QStringLiteral(": 0 Abbilder mit 0 Bytes")));

    // A typing mistake in the bound is refused naming the key.
    WriteSettings(QStringLiteral("ImageCacheMiB=viel\r\n"));
    const CliRun refused = Cli({QStringLiteral("cache")});
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_TRUE(refused.err.contains(QStringLiteral("\u201eImageCacheMiB\u201c"))) << refused.err.toStdString();
}

}  // namespace
}  // namespace kelvane::test
