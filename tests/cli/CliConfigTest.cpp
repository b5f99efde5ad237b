// kelvane-cli config: the settings in use and where each value comes from; config set writes one key as the
// program would accept it at use.
#include <sys/stat.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "CliFixture.h"
#include "core/settings/ProgramSettings.h"
#include "platform/FileSystem.h"

namespace kelvane::test {
namespace {

class CliConfig : public CliFixture {
protected:
    QString SettingsPath() { return Exe().Path(QStringLiteral("Kelvane.ini")); }
    QByteArray Settings() { return Exe().Read(QStringLiteral("Kelvane.ini")); }
};

// Every key the program knows, once, in the table's order; a value from the file says so, the rest are defaults.
TEST_F(CliConfig, ListsEveryKeyWithItsValueAndWhereItCameFrom) {
    Exe().Write(QStringLiteral("Kelvane.ini"), "[Kelvane]\r\nclient=/srv/client\r\nRetries=5\r\nUpdateHost=\r\n");
    const CliRun run = Cli({QStringLiteral("config")});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(run.err, "");

    QStringList expected{QStringLiteral("Einstellungsdatei: ") + FileSystem::FullPath(SettingsPath())};
    for (const SettingsKey& key : SettingsKeys()) {
        QString value = key.defaultText;
        QString from = QStringLiteral("Vorgabe");
        if (key.name == QLatin1String("Client")) value = QStringLiteral("/srv/client");
        if (key.name == QLatin1String("Retries")) value = QStringLiteral("5");
        if (key.name == QLatin1String("Client") || key.name == QLatin1String("Retries") ||
            key.name == QLatin1String("UpdateHost"))
            from = QStringLiteral("Datei");
        if (key.name == QLatin1String("UpdateHost")) value.clear();
        expected << key.name + u'\t' + value + u'\t' + from;
    }
    EXPECT_EQ(run.OutLines(), expected);
    for (const char* key : {"Client", "Platform", "MirrorHost", "UpdateHost", "ConnectTimeout", "StallTimeout",
                            "MinimumRate", "DigestCache", "Retries", "Downloads", "ImageCacheMiB"})
        EXPECT_NE(FindSettingsKey(QString::fromUtf8(key)), nullptr) << key;
}

// A missing file is named as such, every value a default; a value the program would refuse is shown as it stands
// and its refusal goes to standard error. --json carries the same.
TEST_F(CliConfig, ShowsAMissingFileAndReportsARefusedValue) {
    const CliRun missing = Cli({QStringLiteral("config")});
    ASSERT_EQ(missing.exitCode, 0) << missing.err.toStdString();
    EXPECT_EQ(missing.OutLines().value(0),
              QStringLiteral("Einstellungsdatei: %1 (gibt es noch nicht)").arg(FileSystem::FullPath(SettingsPath())));
    EXPECT_FALSE(missing.out.contains(QStringLiteral("\tDatei\n")));

    WriteSettings(QStringLiteral("Downloads=lots\r\n"));
    const CliRun run = Cli({QStringLiteral("config"), QStringLiteral("--json")});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("\u201eDownloads\u201c"))) << run.err.toStdString();
    const QJsonObject document = QJsonDocument::fromJson(run.out.toUtf8()).object();
    EXPECT_EQ(document.value(QStringLiteral("file")).toString(), FileSystem::FullPath(SettingsPath()));
    EXPECT_TRUE(document.value(QStringLiteral("exists")).toBool());
    bool seen = false;
    for (const QJsonValue& entry : document.value(QStringLiteral("keys")).toArray()) {
        const QJsonObject key = entry.toObject();
        if (key.value(QStringLiteral("key")).toString() != QLatin1String("Downloads")) continue;
        seen = true;
        EXPECT_EQ(key.value(QStringLiteral("value")).toString(), "lots");
        EXPECT_EQ(key.value(QStringLiteral("from")).toString(), "file");
        EXPECT_TRUE(key.value(QStringLiteral("error")).toString().contains(QStringLiteral("ganze Zahl")));
    }
    EXPECT_TRUE(seen);
}

// A proxy's login never leaves the settings file: config shows the proxy without it, in text and JSON, and a
// refused proxy is named without it too.
TEST_F(CliConfig, ShowsTheProxyWithoutItsLogin) {
    WriteSettings(QStringLiteral("Proxy=http://anna:geheim42@proxy.example:3128\r\nMaxRate=5M\r\n"));
    for (const bool json : {false, true}) {
        QStringList arguments{QStringLiteral("config")};
        if (json) arguments << QStringLiteral("--json");
        const CliRun run = Cli(arguments);
        ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
        EXPECT_FALSE((run.out + run.err).contains(QStringLiteral("geheim42"))) << run.out.toStdString();
        EXPECT_FALSE((run.out + run.err).contains(QStringLiteral("anna"))) << run.out.toStdString();
        EXPECT_TRUE(run.out.contains(QStringLiteral("proxy.example:3128"))) << run.out.toStdString();
        if (!json) {
            EXPECT_TRUE(run.OutLines().contains(QStringLiteral("MaxRate\t5M\tDatei")));
        }
    }
    const CliRun refused = Cli({QStringLiteral("config"), QStringLiteral("set"), QStringLiteral("Proxy"),
                                QStringLiteral("ftp://anna:geheim42@proxy.example:21")});
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_TRUE(refused.err.contains(QStringLiteral("\u201eProxy\u201c"))) << refused.err.toStdString();
    EXPECT_FALSE(refused.err.contains(QStringLiteral("geheim42"))) << refused.err.toStdString();
}

// config set writes one key and keeps every other line; a platform may be named; a missing file and its directory
// are created.
TEST_F(CliConfig, SetWritesOneKeyAndKeepsTheRest) {
    Exe().Write(QStringLiteral("Kelvane.ini"), "; mine\r\n[Kelvane]\r\nClient=/srv/client\r\nretries=1\r\n");
    for (const QStringList& set : {QStringList{QStringLiteral("Retries"), QStringLiteral("7")},
                                   QStringList{QStringLiteral("Platform"), QStringLiteral("linux_x86")},
                                   QStringList{QStringLiteral("updatehost"), QStringLiteral("server.example:8080")}}) {
        const CliRun run = Cli(QStringList{QStringLiteral("config"), QStringLiteral("set")} + set);
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        EXPECT_EQ(run.out + run.err, "");
    }
    EXPECT_EQ(Settings(),
              "; mine\r\n[Kelvane]\r\nClient=/srv/client\r\nretries=7\r\nPlatform=1\r\n"
              "UpdateHost=server.example:8080\r\n");

    TempTree elsewhere;
    const QString other = elsewhere.Write(QStringLiteral("other.ini"), "");
    const CliRun run = Cli({QStringLiteral("config"), QStringLiteral("set"), QStringLiteral("Downloads"),
                            QStringLiteral("2"), QStringLiteral("--config"), other});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(elsewhere.Read(QStringLiteral("other.ini")), "[Kelvane]\r\nDownloads=2\r\n");

    // --config may stand anywhere around the three words.
    const CliRun before = Cli({QStringLiteral("config"), QStringLiteral("--config"), other, QStringLiteral("set"),
                               QStringLiteral("Platform"), QStringLiteral("win64")});
    EXPECT_EQ(before.exitCode, 0) << before.err.toStdString();
    const CliRun between = Cli({QStringLiteral("config"), QStringLiteral("set"), QStringLiteral("--config"), other,
                                QStringLiteral("MaxRate"), QStringLiteral("1G")});
    EXPECT_EQ(between.exitCode, 0) << between.err.toStdString();
    EXPECT_EQ(elsewhere.Read(QStringLiteral("other.ini")),
              "[Kelvane]\r\nDownloads=2\r\nPlatform=4\r\nMaxRate=1G\r\n");
}

// A host is taken as "host:port" or as the address a browser shows, "http://host:port/", and a proxy with or
// without its "http://", in config set and in the options; each is stored in one form.
TEST_F(CliConfig, HostsAndProxiesAreTakenInBothFormsAndStoredInOne) {
    Exe().Write(QStringLiteral("Kelvane.ini"), "[Kelvane]\r\n");
    for (const QStringList& set :
         {QStringList{QStringLiteral("MirrorHost"), QStringLiteral("http://mirror.example:8080/")},
          QStringList{QStringLiteral("UpdateHost"), QStringLiteral("HTTP://update.example")},
          QStringList{QStringLiteral("Proxy"), QStringLiteral("proxy.example:3128")}}) {
        const CliRun run = Cli(QStringList{QStringLiteral("config"), QStringLiteral("set")} + set);
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    }
    EXPECT_EQ(Settings(), "[Kelvane]\r\nMirrorHost=mirror.example:8080\r\nUpdateHost=update.example\r\n"
                          "Proxy=http://proxy.example:3128\r\n");

    // The option takes the browser's form too.
    Server().Serve(BasePath(1), TestHttpServer::Response{.body = "<a href=\"1001/\">1001/</a>"});
    const CliRun versions = Cli({QStringLiteral("versions"), QStringLiteral("-s"), QStringLiteral("1"),
                                 QStringLiteral("--update-host"),
                                 QStringLiteral("http://%1/").arg(Server().HostAndPort()), QStringLiteral("--config"),
                                 Exe().Write(QStringLiteral("none.ini"), "[Kelvane]\r\nProxy=direct\r\n")});
    EXPECT_EQ(versions.exitCode, 0) << versions.err.toStdString();
    EXPECT_EQ(versions.out, "1001\t1001\n");
}

// A value config set refuses is the argument's fault: the message says so and does not send the user to a line
// of the file, which was not touched.
TEST_F(CliConfig, ARefusedValueIsToldAsTheArgumentsFault) {
    Exe().Write(QStringLiteral("Kelvane.ini"), "[Kelvane]\r\n");
    for (const auto& [key, value] : {std::pair{"MaxRate", "100KB"}, std::pair{"Retries", "many"},
                                     std::pair{"Proxy", "socks5://proxy.example:1080"}}) {
        const CliRun run = Cli({QStringLiteral("config"), QStringLiteral("set"), QString::fromUtf8(key),
                                QString::fromUtf8(value)});
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_TRUE(run.err.startsWith(
            QStringLiteral("kelvane-cli: Der Wert für \u201e%1\u201c ist ungültig: \u201e%2\u201c ist keine ")
                .arg(QString::fromUtf8(key), QString::fromUtf8(value))))
            << run.err.toStdString();
        EXPECT_FALSE(run.err.contains(QStringLiteral("Kelvane.ini"))) << run.err.toStdString();
        EXPECT_FALSE(run.err.contains(QStringLiteral("Zeile"))) << run.err.toStdString();
    }
    EXPECT_EQ(Settings(), "[Kelvane]\r\n");
}

// A settings file its owner made read-only stays so: its directory would let it be replaced, but that is not the
// owner's wish. The local file system's status, and the file as it was.
TEST_F(CliConfig, SetRefusesASettingsFileItsOwnerMadeReadOnly) {
    const QByteArray before = "[Kelvane]\r\nRetries=2\r\n";
    Exe().Write(QStringLiteral("Kelvane.ini"), before);
    ASSERT_EQ(::chmod(QFile::encodeName(SettingsPath()).constData(), 0444), 0);
    const CliRun run = Cli({QStringLiteral("config"), QStringLiteral("set"), QStringLiteral("Retries"),
                            QStringLiteral("5")});
    EXPECT_EQ(run.exitCode, 4) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("schreibgeschützt"))) << run.err.toStdString();
    EXPECT_EQ(Settings(), before);
    ::chmod(QFile::encodeName(SettingsPath()).constData(), 0644);
}

// Unknown keys and values the program would refuse at use are refused with the reason, and the file stays as it was.
struct Refusal {
    const char* name;
    QStringList arguments;  // after "config"
    const char* message;    // a part of the message
};

class CliConfigRefusal : public CliConfig, public ::testing::WithParamInterface<Refusal> {};

TEST_P(CliConfigRefusal, LeavesTheFileAsItWas) {
    const QByteArray before = "[Kelvane]\r\nRetries=2\r\n";
    Exe().Write(QStringLiteral("Kelvane.ini"), before);
    const CliRun run = Cli(QStringList{QStringLiteral("config")} + GetParam().arguments);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(run.err.contains(QString::fromUtf8(GetParam().message))) << run.err.toStdString();
    EXPECT_EQ(Settings(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliConfigRefusal,
    ::testing::Values(Refusal{"UnknownKey", {"set", "Colour", "blue"}, "Unbekannter Schlüssel \u201eColour\u201c"},
                      Refusal{
                          "RetriesTooMany", {"set", "Retries", "11"}, "keine ganze Zahl von Versuchen von 0 bis 10"},
                      // A value that starts with "-" is the value, refused as such, not taken for an option.
                      Refusal{"RetriesNegative", {"set", "Retries", "-1"}, "keine ganze Zahl von Versuchen von 0 bis 10"},
                      Refusal{"TimeoutZero", {"set", "StallTimeout", "0"}, "\u201eStallTimeout\u201c"},
                      Refusal{"DownloadsEmpty", {"set", "Downloads", ""}, "Für \u201eDownloads\u201c fehlt der Wert"},
                      Refusal{"HostWithAPath", {"set", "MirrorHost", "server.example/other"}, "ungültig"},
                      Refusal{"HostEmpty", {"set", "UpdateHost", ""}, "kein Server eingestellt"},
                      Refusal{"UnknownPlatform", {"set", "Platform", "amiga"}, "\u201ePlatform\u201c erwartet"},
                      Refusal{"DigestCacheWord", {"set", "DigestCache", "yes"}, "\u201eDigestCache\u201c erwartet"},
                      Refusal{"LineBreak", {"set", "Client", "/a\nb"}, "enthält einen Zeilenumbruch"},
                      Refusal{"MissingValue", {"set", "Retries"}, "config set erwartet einen Schlüssel und einen Wert"},
                      Refusal{"OtherWord", {"show"}, "config kennt nur"},
                      Refusal{"ProxyNotHttp", {"set", "Proxy", "socks5://proxy.example:1080"}, "\u201eProxy\u201c"},
                      Refusal{"MaxRateWord", {"set", "MaxRate", "fast"}, "\u201eMaxRate\u201c"},
                      // It would read back cut to its first 2047 characters: another setting than the one given.
                      Refusal{"ValueTooLong", {"set", "Client", QString(5001, u'x')}, "gelesen werden davon höchstens 2047 Zeichen"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvane::test
