// kelvane-cli for scripts: an exit status that says why, platforms by name or number, latest and oldest, a quiet
// and a verbose install, and a hint for a mistyped option.
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <map>

#include "CliFixture.h"
#include "platform/FileSystem.h"
#include "support/PrivateUserDirectories.h"

namespace kelvane::test {
namespace {

const QString kVersion = QStringLiteral("1234");

class CliScripting : public CliFixture {
protected:
    const QList<SourceFile> files{
        {QStringLiteral("common_client"), QStringLiteral("a.gz"), QStringLiteral("a.txt"), "scripted a"},
        {QStringLiteral("bin_win32"), QStringLiteral("b.gz"), QStringLiteral("b.txt"), "scripted b"},
    };

    void SetUp() override {
        CliFixture::SetUp();
        WriteSettings();
        Install().Write(QStringLiteral("a.txt"), "old a");
        ServeVersion(kVersion, QStringLiteral("win32"), files);
    }

    static QStringList Command(const QString& command, const QString& version = kVersion) {
        return {command, QStringLiteral("--source"), QStringLiteral("1"), QStringLiteral("--version"), version};
    }
    QStringList InstallArguments(const QStringList& extra = {}) {
        return Command(QStringLiteral("install")) + QStringList{QStringLiteral("--target"), InstallDir()} + extra;
    }
    QString SettingsPath() { return FileSystem::FullPath(Exe().Path(QStringLiteral("Kelvane.ini"))); }
};

// How a case of the exit status spoils the world before the command runs.
enum class Spoil {
    UnknownOption,
    RefusedSetting,
    ManifestMissing,
    ListingMissing,
    ConnectionRefused,
    ImageMissing,
    ManifestRowLeavesTheTarget,
    TargetIsAFile,
    HashOfAMissingFile,
    ImageThatDoesNotUnpack,
    ImageWithOtherContent,
};

struct FailureCase {
    const char* name;
    Spoil spoil;
    int status;
    const char* message;  // a piece of the one error line
};

class CliExitStatus : public CliScripting, public ::testing::WithParamInterface<FailureCase> {
protected:
    // Spoils the world as the case says and returns the command line to run.
    QStringList Spoilt(Spoil spoil) {
        const QStringList withoutCache = InstallArguments({QStringLiteral("--no-cache")});
        switch (spoil) {
            case Spoil::UnknownOption:
                return InstallArguments({QStringLiteral("--frobnicate")});
            case Spoil::RefusedSetting:
                WriteSettings(QStringLiteral("Retries=viele\r\n"));
                return InstallArguments();
            case Spoil::ManifestMissing:
                return Command(QStringLiteral("diff"), QStringLiteral("999")) +
                       QStringList{QStringLiteral("--target"), InstallDir()};
            case Spoil::ListingMissing:
                return {QStringLiteral("versions"), QStringLiteral("--source"), QStringLiteral("1")};
            case Spoil::ConnectionRefused:
                Exe().Write(QStringLiteral("Kelvane.ini"), "[Kelvane]\r\nUpdateHost=127.0.0.1:1\r\n");
                return InstallArguments();
            case Spoil::ImageMissing:
                Server().Serve(ImagePath(kVersion, files[1]), TestHttpServer::Response{.status = 404});
                return withoutCache;
            case Spoil::ManifestRowLeavesTheTarget:
                ServeVersion(
                    kVersion, QStringLiteral("win32"),
                    {{QStringLiteral("common_client"), QStringLiteral("e.gz"), QStringLiteral("../e.txt"), "e"}});
                return InstallArguments();
            case Spoil::TargetIsAFile:
                return Command(QStringLiteral("install")) +
                       QStringList{QStringLiteral("--target"), Install().Write(QStringLiteral("file"), "x")};
            case Spoil::HashOfAMissingFile:
                return {QStringLiteral("hash"), Install().Path(QStringLiteral("missing"))};
            case Spoil::ImageThatDoesNotUnpack:
                Server().Serve(ImagePath(kVersion, files[1]), TestHttpServer::Response{.body = "not an image"});
                return withoutCache;
            case Spoil::ImageWithOtherContent:  // as long as the right one, so only its content tells
                Server().Serve(ImagePath(kVersion, files[1]),
                               TestHttpServer::Response{.body = GzipImage("scripted c")});
                return withoutCache;
        }
        return {};
    }
};

// Each kind of failure ends with its own status, and the message is the one it always was.
TEST_P(CliExitStatus, SaysWhyTheCommandFailed) {
    const CliRun run = Cli(Spoilt(GetParam().spoil));
    EXPECT_EQ(run.exitCode, GetParam().status) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QString::fromUtf8(GetParam().message))) << run.err.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Causes, CliExitStatus,
    ::testing::Values(FailureCase{"UnknownOption", Spoil::UnknownOption, 2,
                                  "Unbekannte Option \u201e--frobnicate\u201c"},
                      FailureCase{"RefusedSetting", Spoil::RefusedSetting, 2, "\u201eRetries\u201c"},
                      FailureCase{"ManifestMissing", Spoil::ManifestMissing, 3, "HTTP/1.1 404 Not Found"},
                      FailureCase{"ListingMissing", Spoil::ListingMissing, 3, "Versionsliste"},
                      FailureCase{"ConnectionRefused", Spoil::ConnectionRefused, 3, "127.0.0.1:1"},
                      FailureCase{"ImageMissing", Spoil::ImageMissing, 3, "HTTP/1.1 404 Not Found"},
                      FailureCase{"ManifestRowLeavesTheTarget", Spoil::ManifestRowLeavesTheTarget, 3,
                                  "nicht innerhalb des Ziel-Verzeichnisses"},
                      FailureCase{"TargetIsAFile", Spoil::TargetIsAFile, 4, "lassen sich keine Dateien anlegen"},
                      FailureCase{"HashOfAMissingFile", Spoil::HashOfAMissingFile, 4, "missing"},
                      FailureCase{"ImageThatDoesNotUnpack", Spoil::ImageThatDoesNotUnpack, 5, "b.txt"},
                      FailureCase{"ImageWithOtherContent", Spoil::ImageWithOtherContent, 5, "b.txt"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// An interrupt during the downloads ends the program by its signal, which a shell reports as 130; nothing is
// written.
TEST_F(CliScripting, AnInterruptedInstallEndsWith130InTheShell) {
    Server().Serve(ImagePath(kVersion, files[1]),
                   TestHttpServer::Response{.body = GzipImage("scripted b"),
                                            .delayBeforeHeaders = std::chrono::milliseconds(3000)});
    const auto before = ReadTree(InstallDir());
    // Job control on, so that the program in the background does not ignore SIGINT as a plain "&" would; by then
    // the manifest has come and the one image is on its way.
    const QString script =
        QStringLiteral("set -m; \"$0\" \"$@\" & pid=$!; sleep 1; kill -INT $pid; wait $pid; echo $?");
    const QString program = QDir(ExeDir()).filePath(QStringLiteral("kelvane-cli"));
    const CliRun run = RunCli(QStringLiteral("/bin/bash"), QStringList{QStringLiteral("-c"), script, program} +
                                                               InstallArguments({QStringLiteral("--no-cache")}));
    EXPECT_EQ(run.out, QStringLiteral("130\n")) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("Abgebrochen; an der Installation wurde nichts geändert.\n")))
        << run.err.toStdString();
    EXPECT_TRUE(ReadTree(InstallDir()) == before);
}

// "Platform" in the settings is the index the window stores: a name there is refused, naming the key, the file and
// what is allowed, before anything is fetched; --platform and config set take both.
TEST_F(CliScripting, AWrongPlatformInTheSettingsIsRefusedAndTheOptionTakesBoth) {
    for (const QString& value : {QStringLiteral("7"), QStringLiteral("win 32")}) {
        SCOPED_TRACE(value.toStdString());
        WriteSettings(QStringLiteral("Platform=%1\r\n").arg(value));
        Server().ClearRequests();
        const CliRun run = Cli(Command(QStringLiteral("diff")) + QStringList{QStringLiteral("-t"), InstallDir()});
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.err, QStringLiteral(
                               "kelvane-cli: Die Einstellung \u201ePlatform\u201c in %1 ist ungültig: \u201e%2\u201c "
                               "ist keine Plattform-Nummer. Erlaubt sind 0 (linux_amd64), 1 (linux_x86), 2 (macosx), "
                               "3 (win32), 4 (win64); \u201ekelvane-cli config set Platform linux_amd64\u201c "
                               "schreibt die Nummer zu einem Namen. Bitte den Wert berichtigen oder die Zeile löschen "
                               "(Vorgabe: 3, win32).\n")
                               .arg(SettingsPath(), value));
        EXPECT_TRUE(Server().Requests().empty());
        // config shows the value and says the same.
        const CliRun config = Cli({QStringLiteral("config")});
        EXPECT_EQ(config.exitCode, 0);
        EXPECT_TRUE(config.err.contains(QStringLiteral("Plattform-Nummer"))) << config.err.toStdString();
    }

    // The option overrides the bad setting, by name or by number, with the same result.
    ServeVersion(kVersion, QStringLiteral("linux_amd64"), files);
    const QStringList diff =
        Command(QStringLiteral("diff")) +
        QStringList{QStringLiteral("-t"), InstallDir(), QStringLiteral("--json"), QStringLiteral("-p")};
    const CliRun byName = Cli(diff + QStringList{QStringLiteral("linux_amd64")});
    const CliRun byNumber = Cli(diff + QStringList{QStringLiteral("0")});
    EXPECT_EQ(byName.exitCode, 1) << byName.err.toStdString();
    EXPECT_EQ(byNumber.out, byName.out);
    EXPECT_EQ(QJsonDocument::fromJson(byNumber.out.toUtf8()).object().value(QStringLiteral("platform")).toString(),
              QStringLiteral("linux_amd64"));
    // A platform name in the settings is read as the window reads it, the same as the option.
    WriteSettings(QStringLiteral("Platform=Linux_AMD64\r\n"));
    const CliRun bySetting = Cli(Command(QStringLiteral("diff")) +
                                 QStringList{QStringLiteral("-t"), InstallDir(), QStringLiteral("--json")});
    EXPECT_EQ(bySetting.exitCode, 1) << bySetting.err.toStdString();
    EXPECT_EQ(bySetting.out, byName.out);
    const CliRun outOfRange = Cli(diff + QStringList{QStringLiteral("5")});
    EXPECT_EQ(outOfRange.exitCode, 2);
    EXPECT_TRUE(outOfRange.err.contains(QStringLiteral("Unbekannte Plattform \u201e5\u201c")));

    // config set stores the index the window reads, and the commands accept it.
    EXPECT_EQ(Cli({QStringLiteral("config"), QStringLiteral("set"), QStringLiteral("Platform"),
                   QStringLiteral("linux_amd64")})
                  .exitCode,
              0);
    EXPECT_TRUE(Exe().Read(QStringLiteral("Kelvane.ini")).contains("\r\nPlatform=0\r\n"));
    EXPECT_EQ(Cli(Command(QStringLiteral("diff")) + QStringList{QStringLiteral("-t"), InstallDir()}).exitCode, 1);
}

// latest and oldest name the last and the first version directory as the listing orders them.
TEST_F(CliScripting, LatestAndOldestFollowTheListingsOrder) {
    Server().Serve(BasePath(1),
                   TestHttpServer::Response{.body = "<a href=\"1001/\">1001/</a><a href=\"1234/\">1234/</a>"
                                                    "<a href=\"1100/\">1100/</a>"});
    ServeVersion(QStringLiteral("1001"), QStringLiteral("win32"), {files[0]});
    ServeVersion(QStringLiteral("1100"), QStringLiteral("win32"), files);
    for (const auto& [name, directory] : {std::pair{QStringLiteral("latest"), QStringLiteral("1100")},
                                          std::pair{QStringLiteral("oldest"), QStringLiteral("1001")}}) {
        SCOPED_TRACE(name.toStdString());
        Server().ClearRequests();
        const CliRun run = Cli(Command(QStringLiteral("diff"), name) +
                               QStringList{QStringLiteral("-t"), InstallDir(), QStringLiteral("--json")});
        EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
        EXPECT_EQ(QJsonDocument::fromJson(run.out.toUtf8()).object().value(QStringLiteral("version")).toString(),
                  directory);
        const auto requests = Server().Requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].path, BasePath(1).toUtf8());
        EXPECT_TRUE(requests[1].path.contains(("/" + directory + "/").toUtf8())) << requests[1].path.toStdString();
    }

    const CliRun installed = Cli(Command(QStringLiteral("install"), QStringLiteral("latest")) +
                                 QStringList{QStringLiteral("-t"), InstallDir()});
    EXPECT_EQ(installed.exitCode, 0) << installed.err.toStdString();
    EXPECT_EQ(Install().Read(QStringLiteral("b.txt")), "scripted b");

    Server().Serve(BasePath(1), TestHttpServer::Response{.body = "<html>leer</html>"});
    const CliRun empty = Cli(Command(QStringLiteral("diff"), QStringLiteral("latest")) +
                             QStringList{QStringLiteral("-t"), InstallDir()});
    EXPECT_EQ(empty.exitCode, 3);
    EXPECT_TRUE(empty.err.contains(QStringLiteral("nennt keine Version"))) << empty.err.toStdString();
}

// latest is the newest listed version that has a manifest for the platform: a listing that ends in a stray
// directory still names the version before it, and the manifest found is not asked for twice.
TEST_F(CliScripting, LatestPassesOverDirectoriesWithoutAManifest) {
    Server().Serve(BasePath(1),
                   TestHttpServer::Response{.body = "<a href=\"1001/\">1001/</a><a href=\"1100/\">1100/</a>"
                                                    "<a href=\"9999/\">9999/</a><a href=\"10000/\">10000/</a>"});
    ServeVersion(QStringLiteral("1001"), QStringLiteral("win32"), {files[0]});
    ServeVersion(QStringLiteral("1100"), QStringLiteral("win32"), files);
    Server().ClearRequests();
    const CliRun run = Cli(Command(QStringLiteral("diff"), QStringLiteral("latest")) +
                           QStringList{QStringLiteral("-t"), InstallDir(), QStringLiteral("--json")});
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
    EXPECT_EQ(QJsonDocument::fromJson(run.out.toUtf8()).object().value(QStringLiteral("version")).toString(),
              QStringLiteral("1100"));
    QList<QByteArray> paths;
    for (const auto& request : Server().Requests()) paths.append(request.path);
    ASSERT_EQ(paths.size(), 4) << paths.join(' ').toStdString();  // the listing, then 10000, 9999 and 1100 once
    EXPECT_TRUE(paths[1].contains("/10000/"));
    EXPECT_TRUE(paths[2].contains("/9999/"));
    EXPECT_TRUE(paths[3].contains("/1100/"));

    // Only directories without one at the end: latest says so and how to go on, after a few asks.
    Server().Serve(BasePath(1), TestHttpServer::Response{.body = "<a href=\"1001/\">1001/</a><a href=\"2/\">2/</a>"
                                                                 "<a href=\"3/\">3/</a><a href=\"4/\">4/</a>"
                                                                 "<a href=\"5/\">5/</a>"});
    Server().ClearRequests();
    const CliRun none = Cli(Command(QStringLiteral("diff"), QStringLiteral("latest")) +
                            QStringList{QStringLiteral("-t"), InstallDir()});
    EXPECT_EQ(none.exitCode, 3);
    EXPECT_TRUE(none.err.contains(QStringLiteral("endet mit Verzeichnissen ohne Manifest für win32 (5, 4, 3, 2)")))
        << none.err.toStdString();
    EXPECT_EQ(Server().Requests().size(), 5u);
}

// -q prints nothing on success; --verbose names every installed file; an install with nothing to do says so.
TEST_F(CliScripting, QuietVerboseAndNothingToDo) {
    const CliRun verbose = Cli(InstallArguments({QStringLiteral("--verbose"), QStringLiteral("--no-cache")}));
    EXPECT_EQ(verbose.exitCode, 0) << verbose.err.toStdString();
    EXPECT_TRUE(
        verbose.err.startsWith(QStringLiteral("Geschrieben: a.txt\nGeschrieben: b.txt\n2 Dateien installiert: ")))
        << verbose.err.toStdString();
    EXPECT_TRUE(verbose.err.contains(QStringLiteral(" KiB/s)\n"))) << verbose.err.toStdString();

    const CliRun nothing = Cli(InstallArguments());
    EXPECT_EQ(nothing.exitCode, 0) << nothing.err.toStdString();
    EXPECT_EQ(nothing.err, QStringLiteral("Nichts zu tun: alle 2 Dateien stimmen schon\n"));

    Install().Write(QStringLiteral("a.txt"), "old a");
    for (const QString& quiet : {QStringLiteral("-q"), QStringLiteral("--quiet")}) {
        const CliRun run = Cli(InstallArguments({quiet}));
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        EXPECT_EQ(run.out + run.err, QString());
    }
    EXPECT_EQ(Install().Read(QStringLiteral("a.txt")), "scripted a");

    const CliRun both = Cli(InstallArguments({QStringLiteral("-q"), QStringLiteral("--verbose")}));
    EXPECT_EQ(both.exitCode, 2);
}

// install --dry-run runs every check up to the first image request and prints the plan: which images come from
// the cache and which would be fetched. It fetches no image and changes neither the target nor the image cache.
TEST_F(CliScripting, ADryRunFetchesNoImageAndChangesNothing) {
    const PrivateUserDirectories home;
    const QString images = home.CacheHome() + QStringLiteral("/kelvane/images");
    // An install fills the cache with both images; then the target goes back and b's image leaves the cache.
    ASSERT_EQ(Cli(InstallArguments()).exitCode, 0);
    Install().Write(QStringLiteral("a.txt"), "old a");
    ASSERT_TRUE(QFile::remove(Install().Path(QStringLiteral("b.txt"))));
    const QByteArray imageB = GzipImage(files[1].content);
    ASSERT_TRUE(QFile::remove(images + u'/' + Md5Text(imageB) + u'-' + QString::number(imageB.size())));
    const QByteArray imageA = GzipImage(files[0].content);
    const auto targetBefore = ReadTree(InstallDir());
    const auto cacheBefore = ReadTree(images);
    Server().ClearRequests();

    const CliRun run = Cli(InstallArguments({QStringLiteral("--dry-run")}));
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(run.OutLines(), (QStringList{QStringLiteral("a.txt\t%1\t10\tcache").arg(imageA.size()),
                                           QStringLiteral("b.txt\t%1\t10\tladen").arg(imageB.size())}));
    EXPECT_EQ(run.err, QStringLiteral("Probelauf: 2 Dateien, %1 Bytes zu laden, %2 Bytes aus dem Abbild-Cache, 20 "
                                      "Bytes entpackt; es wurde nichts geladen und nichts geschrieben.\n")
                           .arg(imageB.size())
                           .arg(imageA.size()));
    const CliRun shortly = Cli(InstallArguments({QStringLiteral("-n")}));  // -n is --dry-run, as in make and rsync
    EXPECT_EQ(shortly.out, run.out);
    EXPECT_EQ(shortly.err, run.err);
    const CliRun json = Cli(InstallArguments({QStringLiteral("--dry-run"), QStringLiteral("--json")}));
    EXPECT_EQ(json.exitCode, 0) << json.err.toStdString();
    const QJsonObject summary = QJsonDocument::fromJson(json.OutLines().value(1).toUtf8()).object();
    EXPECT_TRUE(summary.value(QStringLiteral("dryRun")).toBool()) << json.out.toStdString();
    EXPECT_EQ(summary.value(QStringLiteral("downloadBytes")).toInteger(), imageB.size());
    EXPECT_EQ(summary.value(QStringLiteral("cacheBytes")).toInteger(), imageA.size());
    EXPECT_EQ(summary.value(QStringLiteral("fromCache")).toInteger(), 1);

    for (const auto& request : Server().Requests())
        EXPECT_TRUE(request.path.endsWith("/client_win32.ini")) << request.path.toStdString();
    EXPECT_TRUE(ReadTree(InstallDir()) == targetBefore);
    EXPECT_TRUE(ReadTree(images) == cacheBefore);

    // A target that cannot take the files is refused by the dry run as by the install.
    const CliRun blocked = Cli(
        Command(QStringLiteral("install")) +
        QStringList{QStringLiteral("-t"), Install().Write(QStringLiteral("file"), "x"), QStringLiteral("--dry-run")});
    EXPECT_EQ(blocked.exitCode, 4) << blocked.err.toStdString();
}

// versions --sizes: for every listed version what moving the target there costs, from one manifest request per
// version and no image request; the image cache's part is counted, and a version whose manifest fails says so in
// its row while the others go on.
TEST_F(CliScripting, VersionSizesCostEveryVersionWithoutFetchingAnImage) {
    const PrivateUserDirectories home;
    const QString images = home.CacheHome() + QStringLiteral("/kelvane/images");
    const SourceFile c{QStringLiteral("bin_win32"), QStringLiteral("c.gz"), QStringLiteral("c.txt"),
                       "scripted c, longer"};
    Server().Serve(BasePath(1), TestHttpServer::Response{.body = "<a href=\"1001/\">1001/</a><a href=\"1002/\">"
                                                                 "1002/</a><a href=\"404/\">404/</a><a href=\"1003/"
                                                                 "\">1003/</a><a href=\"1002/\">1002/</a>"});
    ServeVersion(QStringLiteral("1001"), QStringLiteral("win32"), {files[0]});  // a.txt: to replace
    ServeVersion(QStringLiteral("1002"), QStringLiteral("win32"), {files[0], files[1]});
    ServeVersion(QStringLiteral("1003"), QStringLiteral("win32"), {files[0], files[1], c});
    // The cache holds b's image (from an install of b alone elsewhere), not a's or c's.
    ServeVersion(QStringLiteral("1100"), QStringLiteral("win32"), {files[1]});
    const TempTree elsewhere;
    ASSERT_EQ(Cli(Command(QStringLiteral("install"), QStringLiteral("1100")) +
                  QStringList{QStringLiteral("-t"), elsewhere.Root()})
                  .exitCode,
              0);
    const auto cacheBefore = ReadTree(images);
    const auto targetBefore = ReadTree(InstallDir());
    Server().ClearRequests();

    const QStringList sizes{QStringLiteral("versions"), QStringLiteral("-s1"), QStringLiteral("--sizes"),
                            QStringLiteral("-t"), InstallDir()};
    const CliRun run = Cli(sizes);
    const qint64 a = GzipImage(files[0].content).size();
    const qint64 b = GzipImage(files[1].content).size();
    const qint64 cSize = GzipImage(c.content).size();
    const QString manifest404 = Server().Url(BasePath(1) + QStringLiteral("404/client_win32.ini"));
    EXPECT_EQ(run.exitCode, 3) << run.err.toStdString();  // the first failure's, as hash does
    EXPECT_EQ(run.OutLines(),
              (QStringList{QStringLiteral("1001\t1001\t1\t%1\t0\t").arg(a),
                           QStringLiteral("1002\t1002\t2\t%1\t%2\t").arg(a + b).arg(b),
                           QStringLiteral("404\t404\t-\t-\t-\tManifest %1: HTTP/1.1 404 Not Found").arg(manifest404),
                           QStringLiteral("1003\t1003\t3\t%1\t%2\t").arg(a + b + cSize).arg(b),
                           QStringLiteral("1002\t1002\t2\t%1\t%2\t").arg(a + b).arg(b)}));
    std::map<QByteArray, int> asked;
    for (const auto& request : Server().Requests()) ++asked[request.path];
    EXPECT_EQ(asked, (std::map<QByteArray, int>{{BasePath(1).toUtf8(), 1},
                                                {(BasePath(1) + "1001/client_win32.ini").toUtf8(), 1},
                                                {(BasePath(1) + "1002/client_win32.ini").toUtf8(), 1},
                                                {(BasePath(1) + "404/client_win32.ini").toUtf8(), 1},
                                                {(BasePath(1) + "1003/client_win32.ini").toUtf8(), 1}}));
    EXPECT_TRUE(ReadTree(images) == cacheBefore);
    EXPECT_TRUE(ReadTree(InstallDir()) == targetBefore);

    // One version (also by name, from the one listing) and --json, which carries the same numbers.
    Server().ClearRequests();
    const CliRun one =
        Cli(sizes + QStringList{QStringLiteral("-v"), QStringLiteral("oldest"), QStringLiteral("--json")});
    EXPECT_EQ(one.exitCode, 0) << one.err.toStdString();
    const QJsonArray versions =
        QJsonDocument::fromJson(one.out.toUtf8()).object().value(QStringLiteral("versions")).toArray();
    ASSERT_EQ(versions.size(), 1);
    EXPECT_EQ(versions[0][QStringLiteral("directory")].toString(), QStringLiteral("1001"));
    EXPECT_EQ(versions[0][QStringLiteral("files")].toInteger(), 1);
    EXPECT_EQ(versions[0][QStringLiteral("downloadBytes")].toInteger(), a);
    EXPECT_EQ(versions[0][QStringLiteral("cacheBytes")].toInteger(), 0);
    EXPECT_EQ(Server().Requests().size(), 2u);  // the listing and the manifest of 1001

    const CliRun withoutSizes =
        Cli({QStringLiteral("versions"), QStringLiteral("-s1"), QStringLiteral("-t"), InstallDir()});
    EXPECT_EQ(withoutSizes.exitCode, 2);
}

// A mistyped long option gets the one option it most likely meant, and none when nothing is close.
TEST_F(CliScripting, AMistypedOptionGetsAHint) {
    const struct {
        QString typed;
        QString hint;  // empty: none
    } cases[] = {
        {QStringLiteral("--taget"), QStringLiteral("--target")},
        {QStringLiteral("--tagret"), QStringLiteral("--target")},
        {QStringLiteral("--verison"), QStringLiteral("--version")},
        {QStringLiteral("--no-cahce"), QStringLiteral("--no-cache")},
        {QStringLiteral("--quite"), QStringLiteral("--quiet")},
        {QStringLiteral("--frobnicate"), QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        const CliRun run = Cli(InstallArguments({c.typed, QStringLiteral("x")}));
        EXPECT_EQ(run.exitCode, 2);
        const QString first = run.err.split(u'\n').value(0);
        const QString refusal =
            QStringLiteral("kelvane-cli: Unbekannte Option \u201e%1\u201c für install.").arg(c.typed);
        EXPECT_EQ(first, c.hint.isEmpty() ? refusal : refusal + QStringLiteral(" Meinten Sie %1?").arg(c.hint));
    }
    EXPECT_TRUE(Server().Requests().empty());
}

}  // namespace
}  // namespace kelvane::test
