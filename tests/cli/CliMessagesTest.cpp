// What kelvane-cli says when something goes wrong: every message names what the command was working on, and a
// command that cannot know where to compare or install refuses before it asks anything of a server.
#include <QDir>
#include <functional>

#include "CliFixture.h"
#include "support/PrivateUserDirectories.h"

namespace kelvane::test {
namespace {

const QString kVersion = QStringLiteral("1234");

QStringList CheckArguments(const QString& command) {
    return {command, QStringLiteral("--source"), QStringLiteral("1"), QStringLiteral("--version"), kVersion};
}

class CliMessages : public CliFixture {
protected:
    const SourceFile a{QStringLiteral("common_client"), QStringLiteral("a.gz"), QStringLiteral("a.txt"), "new a"};
    const SourceFile b{QStringLiteral("bin_win32"), QStringLiteral("sub\\b.gz"), QStringLiteral("dir/b.txt"), "new b"};

    QString SettingsPath() const { return QDir(ExeDir()).filePath(QStringLiteral("Kelvane.ini")); }
    QString Hosts() const {
        return QStringLiteral("[Kelvane]\r\nMirrorHost=%1\r\nUpdateHost=%1\r\n").arg(Server().HostAndPort());
    }
};

struct FailureCase {
    const char* name;
    QString settings;  // the whole of Kelvane.ini
    std::function<void()> serve;
    QStringList arguments;         // --target is added for diff and install
    QString message;               // the whole line on standard error after "kelvane-cli: "
    bool requestsNothing = false;  // refused before anything is fetched
    int status = 2;                // 3 the source, 5 the content
};

// Each failure ends with the status of its cause and one line that says where: the URL of a failed transfer, the row's
// file and image path for a row that fails, the settings file and key for a bad setting.
TEST_F(CliMessages, EveryFailureNamesWhereItHappened) {
    const auto serveVersion = [this] { ServeVersion(kVersion, QStringLiteral("win32"), {a, b}); };
    const QString manifestUrl = Server().Url(BasePath(1) + kVersion + QStringLiteral("/client_win32.ini"));
    const QString badSetting = QStringLiteral(
        "Die Einstellung \u201e%1\u201c in %2 ist ungültig: \u201e%3\u201c ist keine ganze Zahl von Sekunden ab 1. "
        "Bitte den Wert berichtigen oder die Zeile löschen (Vorgabe: %4).");
    const QList<FailureCase> cases{
        {"listing not found",
         Hosts(),
         [] {},
         {QStringLiteral("versions"), QStringLiteral("-s1")},
         QStringLiteral("Versionsliste %1: HTTP/1.1 404 Not Found").arg(Server().Url(BasePath(1))),
         false,
         3},
        {"manifest not found", Hosts(), [] {}, CheckArguments(QStringLiteral("diff")),
         QStringLiteral("Manifest %1: HTTP/1.1 404 Not Found").arg(manifestUrl), false, 3},
        {"image not found", Hosts(),
         [&] {
             serveVersion();
             Server().Serve(ImagePath(kVersion, b), TestHttpServer::Response{.status = 404});
         },
         CheckArguments(QStringLiteral("install")),
         QStringLiteral("Abbild %1 für \u201edir/b.txt\u201c: HTTP/1.1 404 Not Found")
             .arg(Server().Url(ImagePath(kVersion, b))),
         false, 3},
        {"damaged image", Hosts(),
         [&] {
             serveVersion();
             Server().Serve(ImagePath(kVersion, b), TestHttpServer::Response{.body = "not gzip"});
         },
         CheckArguments(QStringLiteral("install")),
         QStringLiteral("Datei \u201edir/b.txt\u201c (LZMA-Pfad \u201esub/b.gz\u201c): Data error."), false, 5},
        {"image size that is no integer", Hosts(),
         [this] {
             Server().Serve(BasePath(1) + kVersion + QStringLiteral("/client_win32.ini"),
                            TestHttpServer::Response{.body = "[common_client]\nx.gz=m::12x::m::5::x.txt\n"});
         },
         CheckArguments(QStringLiteral("install")),
         QStringLiteral("Datei \u201ex.txt\u201c (LZMA-Pfad \u201ex.gz\u201c): '12x' ist kein gültiger Integerwert"),
         false, 3},
        {"connect time-out that is no number", Hosts() + QStringLiteral("ConnectTimeout=soon\r\n"), serveVersion,
         CheckArguments(QStringLiteral("diff")),
         badSetting.arg(QStringLiteral("ConnectTimeout"), SettingsPath(), QStringLiteral("soon")).arg(30), true},
        {"stall time-out of zero",
         Hosts() + QStringLiteral("StallTimeout=0\r\n"),
         serveVersion,
         {QStringLiteral("versions"), QStringLiteral("--source"), QStringLiteral("1")},
         badSetting.arg(QStringLiteral("StallTimeout"), SettingsPath(), QStringLiteral("0")).arg(60),
         true},
        {"retries beyond their range", Hosts() + QStringLiteral("Retries=100\r\n"), serveVersion,
         CheckArguments(QStringLiteral("install")),
         QStringLiteral("Die Einstellung \u201eRetries\u201c in %1 ist ungültig: \u201e100\u201c ist keine ganze Zahl "
                        "von Versuchen von 0 bis 10. Bitte den Wert berichtigen oder die Zeile löschen (Vorgabe: 3).")
             .arg(SettingsPath()),
         true},
        {"no download at once", Hosts() + QStringLiteral("Downloads=0\r\n"), serveVersion,
         CheckArguments(QStringLiteral("install")),
         QStringLiteral("Die Einstellung \u201eDownloads\u201c in %1 ist ungültig: \u201e0\u201c ist keine ganze "
                        "Zahl von gleichzeitigen Downloads von 1 bis 64. Bitte den Wert berichtigen oder die Zeile "
                        "löschen (Vorgabe: 4).")
             .arg(SettingsPath()),
         true},
        {"empty host setting", QStringLiteral("[Kelvane]\r\nUpdateHost=\r\n"), [] {},
         CheckArguments(QStringLiteral("diff")),
         QStringLiteral("%1: Für die Quelle ist kein Server eingestellt: Schlüssel \"UpdateHost\" im Abschnitt "
                        "[Kelvane] von Kelvane.ini.")
             .arg(SettingsPath()),
         true},
        {"platform setting out of range", Hosts() + QStringLiteral("Platform=9\r\n"), [] {},
         CheckArguments(QStringLiteral("diff")),
         QStringLiteral("Die Einstellung \u201ePlatform\u201c in %1 ist ungültig: \u201e9\u201c ist keine "
                        "Plattform-Nummer. Erlaubt sind 0 (linux_amd64), 1 (linux_x86), 2 (macosx), 3 (win32), "
                        "4 (win64); \u201ekelvane-cli config set Platform linux_amd64\u201c schreibt die Nummer zu "
                        "einem Namen. Bitte den Wert berichtigen oder die Zeile löschen (Vorgabe: 3, win32).")
             .arg(SettingsPath()),
         true},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases serve different manifests under one version: a cache home each, so that none is taken for a
        // changed manifest of another.
        const PrivateUserDirectories ownCaches;
        Server().ClearRequests();
        Exe().Write(QStringLiteral("Kelvane.ini"), c.settings.toUtf8());
        c.serve();
        QStringList arguments = c.arguments;
        if (arguments.first() != QLatin1String("versions")) arguments << QStringLiteral("--target") << InstallDir();
        const CliRun run = Cli(arguments);
        EXPECT_EQ(run.exitCode, c.status);
        EXPECT_EQ(run.err, QStringLiteral("kelvane-cli: ") + c.message + u'\n');
        if (c.requestsNothing) {
            EXPECT_TRUE(Server().Requests().empty());
        }
    }
}

// A manifest the source does not have, of a version its listing does not name either, is most likely a typo: the
// message says so and where the listed versions are shown. A listed version without a manifest is the source's.
TEST_F(CliMessages, AMissingManifestOfAnUnlistedVersionSaysItIsNotListed) {
    Exe().Write(QStringLiteral("Kelvane.ini"), Hosts().toUtf8());
    Server().Serve(BasePath(1), TestHttpServer::Response{.body = "<a href=\"1001/\">1001/</a>"});
    const QString manifestUrl = Server().Url(BasePath(1) + kVersion + QStringLiteral("/client_win32.ini"));
    const CliRun unlisted =
        Cli(CheckArguments(QStringLiteral("diff")) + QStringList{QStringLiteral("-t"), InstallDir()});
    EXPECT_EQ(unlisted.exitCode, 3);
    EXPECT_EQ(unlisted.err, QStringLiteral("kelvane-cli: Manifest %1: HTTP/1.1 404 Not Found. 1234 ist auf Quelle 1 "
                                           "nicht gelistet; \u201ekelvane-cli versions -s 1\u201c zeigt die "
                                           "gelisteten Versionen.\n")
                                .arg(manifestUrl));

    Server().Serve(BasePath(1), TestHttpServer::Response{.body = "<a href=\"1234/\">1234/</a>"});
    const CliRun listed = Cli(CheckArguments(QStringLiteral("diff")) + QStringList{QStringLiteral("-t"), InstallDir()});
    EXPECT_EQ(listed.exitCode, 3);
    EXPECT_EQ(listed.err, QStringLiteral("kelvane-cli: Manifest %1: HTTP/1.1 404 Not Found\n").arg(manifestUrl));
}

// A first run without a settings file says that the file is missing and how to make it with the server.
TEST_F(CliMessages, NoSettingsFileYetSaysHowToSetTheServer) {
    QFile::remove(Exe().Path(QStringLiteral("Kelvane.ini")));
    const CliRun run = Cli(CheckArguments(QStringLiteral("diff")) + QStringList{QStringLiteral("-t"), InstallDir()});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, QStringLiteral("kelvane-cli: Für die Quelle ist kein Server eingestellt: die Einstellungsdatei %1 "
                                      "gibt es noch nicht. \u201ekelvane-cli config set UpdateHost HOST:PORT\u201c legt "
                                      "sie mit dem Server an (oder --update-host HOST:PORT für diesen Aufruf).\n")
                           .arg(SettingsPath()));
    EXPECT_TRUE(Server().Requests().empty());
}

// A server that refuses the connection is told in German, with the URL in front.
TEST_F(CliMessages, RefusedConnectionNamesTheUrlAndTheServer) {
    Exe().Write(QStringLiteral("Kelvane.ini"), "[Kelvane]\r\nUpdateHost=127.0.0.1:1\r\n");
    const CliRun run = Cli({QStringLiteral("versions"), QStringLiteral("-s"), QStringLiteral("1")});
    EXPECT_EQ(run.exitCode, 3);  // the source
    EXPECT_EQ(run.err, QStringLiteral("kelvane-cli: Versionsliste http://127.0.0.1:1/updater-images/client/: Keine "
                                      "Verbindung zu 127.0.0.1:1: der Server lehnt die Verbindung ab (an diesem Port "
                                      "nimmt kein Dienst Verbindungen an).\n"));
}

class CliTargets : public CliMessages, public ::testing::WithParamInterface<const char*> {};

// Without a target, diff would compare against the file-system root and install would write below it: both refuse
// before the manifest is fetched, and Kelvane.tmp keeps what it held.
TEST_P(CliTargets, EmptyTargetIsRefusedBeforeAnythingIsFetchedOrWritten) {
    ServeVersion(kVersion, QStringLiteral("win32"), {a});
    Exe().Write(QStringLiteral("Kelvane.tmp"), "earlier\r\n");
    const QString refusal =
        QStringLiteral(
            "kelvane-cli: Es ist kein Ziel-Verzeichnis angegeben: bitte --target PFAD angeben "
            "oder das Verzeichnis der Client-Installation als \u201eClient\u201c in %1 eintragen.\n")
            .arg(SettingsPath());
    for (const QString& settings : {QString(), QStringLiteral("Client=\r\n")}) {
        WriteSettings(settings);
        const CliRun fromSettings = Cli(CheckArguments(QString::fromLatin1(GetParam())));
        EXPECT_EQ(fromSettings.exitCode, 2);
        EXPECT_EQ(fromSettings.err, refusal);
    }
    WriteSettings(QStringLiteral("Client=%1\r\n").arg(InstallDir()));
    const CliRun fromOption =
        Cli(CheckArguments(QString::fromLatin1(GetParam())) + QStringList{QStringLiteral("-t"), QString()});
    EXPECT_EQ(fromOption.exitCode, 2);
    EXPECT_EQ(fromOption.err, refusal);

    EXPECT_TRUE(Server().Requests().empty());
    EXPECT_EQ(Exe().Read(QStringLiteral("Kelvane.tmp")), "earlier\r\n");
}

INSTANTIATE_TEST_SUITE_P(DiffAndInstall, CliTargets, ::testing::Values("diff", "install"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// A target that does not exist is a fresh installation: diff says so on standard error and shows every row as
// missing; install creates it.
TEST_F(CliMessages, MissingTargetIsReportedAndStillAllowed) {
    WriteSettings();
    ServeVersion(kVersion, QStringLiteral("win32"), {a, b});
    const QString fresh = Install().Path(QStringLiteral("fresh"));

    const CliRun diff = Cli(CheckArguments(QStringLiteral("diff")) + QStringList{QStringLiteral("--target"), fresh});
    EXPECT_EQ(diff.exitCode, 1);
    EXPECT_EQ(diff.err,
              QStringLiteral("kelvane-cli: Das Ziel-Verzeichnis \u201e%1\u201c existiert nicht; alle Dateien gelten "
                             "als fehlend.\n")
                  .arg(fresh));
    const QStringList lines = diff.OutLines();
    ASSERT_EQ(lines.size(), 2);
    for (const QString& line : lines) EXPECT_TRUE(line.startsWith(QStringLiteral("x\t"))) << line.toStdString();

    const CliRun install =
        Cli(CheckArguments(QStringLiteral("install")) + QStringList{QStringLiteral("--target"), fresh});
    EXPECT_EQ(install.exitCode, 0) << install.err.toStdString();
    EXPECT_EQ(Install().Read(QStringLiteral("fresh/dir/b.txt")), "new b");
}

TEST_F(CliMessages, TargetThatIsAFileIsReported) {
    WriteSettings();
    ServeVersion(kVersion, QStringLiteral("win32"), {a});
    const QString file = Install().Write(QStringLiteral("plain.txt"), "x");
    const CliRun run = Cli(CheckArguments(QStringLiteral("diff")) + QStringList{QStringLiteral("--target"), file});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err,
              QStringLiteral("kelvane-cli: \u201e%1\u201c ist kein Verzeichnis; alle Dateien gelten als fehlend.\n")
                  .arg(file));
}

}  // namespace
}  // namespace kelvane::test
