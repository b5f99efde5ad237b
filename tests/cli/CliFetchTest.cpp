#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <atomic>

#include "CliFixture.h"
#include "DemoCatalogue.h"
#include "DemoServer.h"
#include "support/PrivateUserDirectories.h"

namespace kelvane::test {
namespace {

using demo::DemoCatalogue;
using demo::DemoOptions;
using demo::DemoServer;
using demo::DemoServerOptions;

const QString kPlatform = QStringLiteral("linux_amd64");

QJsonObject JsonOf(const QString& text) {
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

// The lines of --json output that are events of the kind.
std::vector<QJsonObject> Events(const QString& out, const QString& kind) {
    std::vector<QJsonObject> found;
    for (const QString& line : out.split(u'\n', Qt::SkipEmptyParts)) {
        const QJsonObject event = JsonOf(line);
        if (event.value(QStringLiteral("event")).toString() == kind) found.push_back(event);
    }
    return found;
}

// The oldest demo version installed; the newest fetched ahead and installed from the cache, from a demo source on
// 127.0.0.1 that counts the requests it answers. Caches of each test's own.
class CliFetch : public ::testing::Test {
protected:
    PrivateUserDirectories userDirectories;
    // Large enough that the move needs more than the smallest cache bound, 1 MiB.
    DemoCatalogue catalogue{DemoOptions{.files = 60, .averageSize = 128 * 1024, .seed = 11, .versions = 3}};
    std::atomic<int> requests{0};
    std::unique_ptr<DemoServer> server;
    TempTree exe;
    TempTree target;
    QString program;

    void SetUp() override {
        program = CopyCliInto(exe.Root());
        catalogue.writeInstallation(target.Root(), catalogue.versions().first(), kPlatform);
        StartServer({});
    }

    // A server of its own (on a port of its own) and the settings pointing at it.
    void StartServer(DemoServerOptions options) {
        server.reset();
        options.log = [this](const QString&) { ++requests; };
        server = std::make_unique<DemoServer>(catalogue, options);
        server->start();
        WriteSettings();
    }

    void WriteSettings(const QString& extra = QString()) {
        exe.Write(QStringLiteral("Kelvane.ini"),
                  QStringLiteral("[Kelvane]\r\nMirrorHost=%1\r\nUpdateHost=%1\r\nPlatform=linux_amd64\r\n%2")
                      .arg(server->hostAndPort(), extra)
                      .toUtf8());
    }

    static DemoServerOptions Dropping(std::int64_t everyBytes) {
        DemoServerOptions options;
        options.dropEveryBytes = everyBytes;
        return options;
    }

    QString Newest() const { return catalogue.versions().last(); }

    CliRun Run(QStringList arguments, const QString& into = QString()) {
        arguments << QStringLiteral("--target") << (into.isEmpty() ? target.Root() : into);
        return RunCli(program, arguments);
    }
    CliRun Fetch(const QStringList& more = {}) {
        return Run(QStringList{QStringLiteral("fetch"), QStringLiteral("-s"), QStringLiteral("0"), QStringLiteral("-v"),
                               Newest()} +
                   more);
    }
    CliRun InstallOffline(const QString& into = QString(), const QStringList& more = {}) {
        return Run(QStringList{QStringLiteral("install"), QStringLiteral("--offline"), QStringLiteral("-s"),
                               QStringLiteral("0"), QStringLiteral("-v"), Newest()} +
                       more,
                   into);
    }

    // The oldest version's installation moved to version (an install leaves the files the version does not list).
    std::map<QString, TreeFile> Expected(const QString& version) const {
        TempTree expected;
        catalogue.writeInstallation(expected.Root(), catalogue.versions().first(), kPlatform);
        catalogue.writeInstallation(expected.Root(), version, kPlatform);
        return ReadTree(expected.Root());
    }

    // The installation's files without Kelvane's records.
    static std::map<QString, TreeFile> Installed(const QString& root) {
        std::map<QString, TreeFile> tree = ReadTree(root);
        std::erase_if(tree, [](const auto& entry) { return entry.first.startsWith(QStringLiteral(".kelvane/")); });
        return tree;
    }

    static void ExpectSameBytes(const std::map<QString, TreeFile>& installed,
                                const std::map<QString, TreeFile>& wanted) {
        ASSERT_EQ(installed.size(), wanted.size());
        for (const auto& [path, file] : wanted) {
            ASSERT_TRUE(installed.contains(path)) << path.toStdString();
            EXPECT_EQ(installed.at(path).bytes, file.bytes) << path.toStdString();
        }
    }
};

// fetch downloads what the move needs and touches nothing in the installation; install --offline then sends no
// request at all (the source counts none while it runs, and with the source stopped the install still succeeds),
// and the installation is the newest version byte for byte.
TEST_F(CliFetch, FetchThenOfflineInstallWithTheSourceStopped) {
    const auto before = ReadTree(target.Root());
    const CliRun fetched = Fetch();
    ASSERT_EQ(fetched.exitCode, 0) << fetched.err.toStdString();
    EXPECT_TRUE(fetched.err.contains(QStringLiteral("Version %1 geholt: ").arg(Newest()))) << fetched.err.toStdString();
    EXPECT_TRUE(ReadTree(target.Root()) == before);
    EXPECT_FALSE(QDir(target.Root() + QStringLiteral("/.kelvane")).exists());

    // With the source up: not one request.
    TempTree second;
    catalogue.writeInstallation(second.Root(), catalogue.versions().first(), kPlatform);
    requests = 0;
    const CliRun online = InstallOffline(second.Root());
    ASSERT_EQ(online.exitCode, 0) << online.err.toStdString();
    EXPECT_EQ(requests.load(), 0);
    ExpectSameBytes(Installed(second.Root()), Expected(Newest()));

    server->stop();
    const CliRun installed = InstallOffline();
    ASSERT_EQ(installed.exitCode, 0) << installed.err.toStdString();
    EXPECT_TRUE(installed.err.contains(QStringLiteral("aus dem Abbild-Cache, 0,0 MiB geladen"))) << installed.err.toStdString();
    ExpectSameBytes(Installed(target.Root()), Expected(Newest()));
}

// Offline, a missing image is named before anything is done (exit 3, the source is needed); a version never
// fetched has no manifest kept, which says how to fetch it.
TEST_F(CliFetch, OfflineRefusesWhatTheCacheLacks) {
    const CliRun never = InstallOffline();
    EXPECT_EQ(never.exitCode, 3);
    EXPECT_TRUE(never.err.contains(QStringLiteral("ist kein Manifest aufbewahrt"))) << never.err.toStdString();
    EXPECT_TRUE(never.err.contains(QStringLiteral("kelvane-cli fetch -s 0 -v %1").arg(Newest())))
        << never.err.toStdString();

    ASSERT_EQ(Fetch().exitCode, 0);
    ASSERT_EQ(RunCli(program, {QStringLiteral("cache"), QStringLiteral("clear")}).exitCode, 0);
    const auto before = ReadTree(target.Root());
    server->stop();
    const CliRun missing = InstallOffline();
    EXPECT_EQ(missing.exitCode, 3);
    EXPECT_TRUE(missing.err.contains(QStringLiteral("Ohne Netz fehlen "))) << missing.err.toStdString();
    EXPECT_TRUE(missing.err.contains(QStringLiteral("es wurde nichts installiert"))) << missing.err.toStdString();
    EXPECT_TRUE(ReadTree(target.Root()) == before);
}

// A second fetch finds everything in the cache and asks for no image; fetch --json tells plan and summary, and
// check's exit status says whether a newer version is there, before and after the install, with --json too.
TEST_F(CliFetch, CheckTellsANewerVersionAndWhetherItIsFetched) {
    const CliRun before = Run({QStringLiteral("check"), QStringLiteral("-s"), QStringLiteral("0")});
    ASSERT_EQ(before.exitCode, 1) << before.err.toStdString();
    // Nothing installed by Kelvane yet: the last of the listing counts as newer, and it is not fetched.
    EXPECT_TRUE(before.out.startsWith(Newest() + u'\t')) << before.out.toStdString();
    EXPECT_TRUE(before.out.endsWith(QStringLiteral("\tnicht geholt\n"))) << before.out.toStdString();

    const CliRun first = Fetch({QStringLiteral("--json")});
    ASSERT_EQ(first.exitCode, 0) << first.err.toStdString();
    const std::vector<QJsonObject> summaries = Events(first.out, QStringLiteral("summary"));
    ASSERT_EQ(summaries.size(), 1u) << first.out.toStdString();
    EXPECT_TRUE(summaries[0].value(QStringLiteral("ok")).toBool());
    EXPECT_GT(summaries[0].value(QStringLiteral("received")).toInteger(), 0);
    ASSERT_EQ(Events(first.out, QStringLiteral("plan")).size(), 1u);

    server->resetStats();
    const CliRun again = Fetch({QStringLiteral("--json")});
    ASSERT_EQ(again.exitCode, 0) << again.err.toStdString();
    EXPECT_EQ(server->stats().imageAnswers, 0);
    EXPECT_EQ(Events(again.out, QStringLiteral("summary"))[0].value(QStringLiteral("received")).toInteger(), 0);

    const CliRun fetched =
        Run({QStringLiteral("check"), QStringLiteral("-s"), QStringLiteral("0"), QStringLiteral("--json")});
    ASSERT_EQ(fetched.exitCode, 1) << fetched.err.toStdString();
    const QJsonObject newer = JsonOf(fetched.out).value(QStringLiteral("newer")).toObject();
    EXPECT_EQ(newer.value(QStringLiteral("directory")).toString(), Newest());
    EXPECT_TRUE(newer.value(QStringLiteral("fetched")).toBool());
    EXPECT_EQ(newer.value(QStringLiteral("cacheBytes")).toInteger(),
              newer.value(QStringLiteral("downloadBytes")).toInteger());

    ASSERT_EQ(InstallOffline().exitCode, 0);
    const CliRun current = Run({QStringLiteral("check"), QStringLiteral("-s"), QStringLiteral("0")});
    EXPECT_EQ(current.exitCode, 0) << current.err.toStdString();
    EXPECT_TRUE(current.out.isEmpty());
    EXPECT_TRUE(current.err.contains(QStringLiteral("Keine neuere Version: installiert ist %1").arg(Newest())))
        << current.err.toStdString();
    const CliRun currentJson =
        Run({QStringLiteral("check"), QStringLiteral("-s"), QStringLiteral("0"), QStringLiteral("--json")});
    EXPECT_EQ(currentJson.exitCode, 0);
    EXPECT_EQ(JsonOf(currentJson.out).value(QStringLiteral("installed")).toString(), Newest());
    EXPECT_TRUE(JsonOf(currentJson.out).value(QStringLiteral("newer")).isNull());
}

// Without --source and --version, fetch takes "FetchSource" and "FetchVersion", as the timer runs it.
TEST_F(CliFetch, TakesSourceAndVersionFromTheSettings) {
    WriteSettings(QStringLiteral("FetchSource=0\r\nFetchVersion=latest\r\n"));
    const CliRun fetched = Run({QStringLiteral("fetch"), QStringLiteral("-q")});
    ASSERT_EQ(fetched.exitCode, 0) << fetched.err.toStdString();
    EXPECT_TRUE(fetched.err.isEmpty()) << fetched.err.toStdString();
    server->stop();
    ASSERT_EQ(InstallOffline().exitCode, 0);
    ExpectSameBytes(Installed(target.Root()), Expected(Newest()));

    WriteSettings(QStringLiteral("FetchVersion=neueste\r\n"));
    const CliRun refused = Run({QStringLiteral("fetch")});
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_TRUE(refused.err.contains(QStringLiteral("\u201eFetchVersion\u201c"))) << refused.err.toStdString();
}

// A move larger than the cache's bound is refused before a single image is asked for (exit 4).
TEST_F(CliFetch, RefusedWhenTheMoveExceedsTheCacheBound) {
    WriteSettings(QStringLiteral("ImageCacheMiB=1\r\n"));
    const CliRun sizes = Run({QStringLiteral("versions"), QStringLiteral("--sizes"), QStringLiteral("-s"),
                              QStringLiteral("0"), QStringLiteral("-v"), Newest()});
    ASSERT_EQ(sizes.exitCode, 0) << sizes.err.toStdString();
    ASSERT_GT(sizes.out.split(u'\t').at(3).toLongLong(), 1 << 20) << sizes.out.toStdString();
    server->resetStats();
    const CliRun refused = Fetch();
    EXPECT_EQ(refused.exitCode, 4) << refused.err.toStdString();
    EXPECT_TRUE(refused.err.contains(QStringLiteral("der Abbild-Cache fasst höchstens 1,0 MiB")))
        << refused.err.toStdString();
    EXPECT_TRUE(refused.err.contains(QStringLiteral("es wurde nichts geladen"))) << refused.err.toStdString();
    EXPECT_EQ(server->stats().imageAnswers, 0);
}

// A fetch cut short (the connections dropped more often than the retries allow) leaves what arrived whole in the
// cache; the next fetch asks only for the rest, and the offline install then has everything.
TEST_F(CliFetch, ResumesAfterACut) {
    StartServer(Dropping(100 * 1024));
    WriteSettings(QStringLiteral("Retries=0\r\n"));
    const CliRun cut = Fetch({QStringLiteral("-j"), QStringLiteral("1")});
    ASSERT_EQ(cut.exitCode, 3) << cut.err.toStdString();
    const qint64 kept = JsonOf(RunCli(program, {QStringLiteral("cache"), QStringLiteral("--json")}).out)
                            .value(QStringLiteral("files"))
                            .toInteger();
    ASSERT_GT(kept, 0);

    // The rest, over a line that holds, with retries that resume a cut image where it stopped.
    StartServer(Dropping(300 * 1024));
    const CliRun rest = Fetch({QStringLiteral("-j"), QStringLiteral("2")});
    ASSERT_EQ(rest.exitCode, 0) << rest.err.toStdString();
    EXPECT_TRUE(rest.err.contains(QStringLiteral("waren schon da"))) << rest.err.toStdString();
    const demo::DemoServerStats stats = server->stats();
    EXPECT_GT(stats.cutConnections, 0);
    EXPECT_GT(stats.partialAnswers, 0);
    const CliRun listed = Run({QStringLiteral("versions"), QStringLiteral("--sizes"), QStringLiteral("-s"),
                               QStringLiteral("0"), QStringLiteral("-v"), Newest()});
    const QStringList fields = listed.out.trimmed().split(u'\t');
    ASSERT_GE(fields.size(), 5) << listed.out.toStdString();
    EXPECT_EQ(fields[3], fields[4]);  // every byte to download is in the cache
    // Only what was missing came again: what the cut fetch kept was not asked for.
    EXPECT_LT(stats.imageBytes, fields[3].toLongLong());

    server->stop();
    ASSERT_EQ(InstallOffline().exitCode, 0);
    ExpectSameBytes(Installed(target.Root()), Expected(Newest()));
}

}  // namespace
}  // namespace kelvane::test

namespace kelvane::test {
namespace {

// The first manifest of a version is remembered by its SHA-256; the same version served changed later is reported,
// and refused with --strict or "StrictManifests=1".
class CliManifestMemory : public CliFixture {
protected:
    const QString version = QStringLiteral("1234");
    const QList<SourceFile> files{
        {QStringLiteral("common_client"), QStringLiteral("a.gz"), QStringLiteral("a.txt"), "new a"},
    };
    const QList<SourceFile> altered{
        {QStringLiteral("common_client"), QStringLiteral("a.gz"), QStringLiteral("a.txt"), "altered a"},
    };

    void SetUp() override {
        CliFixture::SetUp();
        WriteSettings();
        Install().Write(QStringLiteral("a.txt"), "old a");
        ServeVersion(version, QStringLiteral("win32"), files);
    }

    QStringList Arguments(const QString& command, const QStringList& more = {}) const {
        return QStringList{command, QStringLiteral("-s"), QStringLiteral("1"), QStringLiteral("-v"), version,
                           QStringLiteral("-t"), InstallDir()} +
               more;
    }
};

TEST_F(CliManifestMemory, AChangedManifestIsReportedAndRefusedWhenStrict) {
    const CliRun first = Cli(Arguments(QStringLiteral("diff")));
    ASSERT_EQ(first.exitCode, 1) << first.err.toStdString();
    EXPECT_FALSE(first.err.contains(QStringLiteral("Warnung"))) << first.err.toStdString();
    // The same manifest again says nothing.
    EXPECT_FALSE(Cli(Arguments(QStringLiteral("diff"))).err.contains(QStringLiteral("Warnung")));

    ServeVersion(version, QStringLiteral("win32"), altered);
    const CliRun changed = Cli(Arguments(QStringLiteral("diff")));
    EXPECT_EQ(changed.exitCode, 1);
    EXPECT_TRUE(changed.err.contains(QStringLiteral("kelvane-cli: Warnung: Das Manifest von Version 1234 für win32 "
                                                    "auf %1")
                                         .arg(Server().Url(BasePath(1)))))
        << changed.err.toStdString();
    EXPECT_TRUE(changed.err.contains(QStringLiteral("ist nicht mehr dasselbe wie beim ersten Abruf")));

    // install --json: the event, then the install goes on.
    const CliRun json = Cli(Arguments(QStringLiteral("install"), {QStringLiteral("--json")}));
    ASSERT_EQ(json.exitCode, 0) << json.err.toStdString();
    const std::vector<QJsonObject> events = Events(json.out, QStringLiteral("manifestChanged"));
    ASSERT_EQ(events.size(), 1u) << json.out.toStdString();
    EXPECT_EQ(events[0].value(QStringLiteral("version")).toString(), version);
    EXPECT_EQ(events[0].value(QStringLiteral("sha256")).toString().size(), 64);
    EXPECT_NE(events[0].value(QStringLiteral("sha256")), events[0].value(QStringLiteral("firstSha256")));
    EXPECT_FALSE(events[0].value(QStringLiteral("refused")).toBool());
    EXPECT_EQ(Install().Read(QStringLiteral("a.txt")), "altered a");

    // Refused by the option and by the setting, before anything is fetched or written.
    Install().Write(QStringLiteral("a.txt"), "old a");
    for (const bool bySetting : {false, true}) {
        WriteSettings(bySetting ? QStringLiteral("StrictManifests=1\r\n") : QString());
        Server().ClearRequests();
        const CliRun strict =
            Cli(Arguments(QStringLiteral("install"), bySetting ? QStringList{} : QStringList{QStringLiteral("--strict")}));
        EXPECT_EQ(strict.exitCode, 3) << strict.err.toStdString();
        EXPECT_TRUE(strict.err.contains(QStringLiteral("wird es abgewiesen"))) << strict.err.toStdString();
        EXPECT_EQ(Install().Read(QStringLiteral("a.txt")), "old a");
        EXPECT_EQ(Server().RequestCount(ImagePath(version, altered[0]).toUtf8()), 0);
    }

    // Removing the record takes the new manifest as the first.
    WriteSettings(QStringLiteral("StrictManifests=1\r\n"));
    const QJsonObject event = events[0];
    ASSERT_TRUE(QFile::remove(event.value(QStringLiteral("record")).toString()));
    EXPECT_EQ(Cli(Arguments(QStringLiteral("diff"), {QStringLiteral("--strict")})).exitCode, 1);
    EXPECT_EQ(Cli(Arguments(QStringLiteral("diff"), {QStringLiteral("--strict")})).exitCode, 1);
}

}  // namespace
}  // namespace kelvane::test
