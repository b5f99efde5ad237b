#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>

#include "CliFixture.h"
#include "support/RefusingPort.h"
#include "support/ScopedEnvironment.h"
#include "support/TinyProxy.h"

namespace kelvane::test {
namespace {

using Clock = std::chrono::steady_clock;

const QString kVersion = QStringLiteral("1234");

// Bytes that do not compress, so an image is as large as its content.
QByteArray Noise(qsizetype size, quint32 seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& byte : bytes) {
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<char>(seed >> 24);
    }
    return bytes;
}

// kelvane-cli with the proxy variables of this test only, whatever the machine running it has set.
class CliProxyTest : public CliFixture {
protected:
    void SetUp() override {
        CliFixture::SetUp();
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                 "no_proxy", "NO_PROXY"})
            environment.Set(name, std::nullopt);
        files = {{QStringLiteral("common_client"), QStringLiteral("a.gz"), QStringLiteral("a.txt"), Noise(150000, 1)},
                 {QStringLiteral("common_client"), QStringLiteral("b.gz"), QStringLiteral("b.txt"), Noise(150000, 2)},
                 {QStringLiteral("bin_win32"), QStringLiteral("c.gz"), QStringLiteral("bin/c.exe"), Noise(150000, 3)},
                 {QStringLiteral("bin_win32"), QStringLiteral("d.gz"), QStringLiteral("bin/d.exe"), Noise(150000, 4)}};
        ServeVersion(kVersion, QStringLiteral("win32"), files);
        Server().Serve(BasePath(1), {.body = "<a href=\"1234/\">1234/</a>"});
    }

    QStringList InstallArguments(const QStringList& more = {}) const {
        return QStringList{QStringLiteral("install"),   QStringLiteral("-s1"), QStringLiteral("-v") + kVersion,
                           QStringLiteral("-pwin32"),   QStringLiteral("-t"),  InstallDir(),
                           QStringLiteral("--no-cache")} +
               more;
    }

    void ExpectInstalled() {
        for (const SourceFile& file : files) EXPECT_EQ(Install().Read(file.installedPath), file.content);
    }

    bool EveryRequestCameThroughTheProxy() const {
        const auto requests = Server().Requests();
        return !requests.empty() && std::all_of(requests.begin(), requests.end(), [](const auto& request) {
            return request.Header("Via").contains("tinyproxy");
        });
    }

    ScopedEnvironment environment;
    QList<SourceFile> files;
};

// The listing, the manifest and every image go through the proxy http_proxy names, as with curl on the same machine.
TEST_F(CliProxyTest, VersionsAndInstallGoThroughTheEnvironmentsProxy) {
    KELVANE_SKIP_WITHOUT_TINYPROXY();
    const TinyProxy proxy;
    environment.Set("http_proxy", proxy.Url().toUtf8());
    WriteSettings();
    const CliRun versions = Cli({QStringLiteral("versions"), QStringLiteral("-s1")});
    EXPECT_EQ(versions.exitCode, 0) << versions.err.toStdString();
    const CliRun run = Cli(InstallArguments({QStringLiteral("-j4")}));
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    ExpectInstalled();
    EXPECT_EQ(Server().Requests().size(), 2u + files.size());
    EXPECT_TRUE(EveryRequestCameThroughTheProxy());

    // no_proxy names the source: straight there.
    Server().ClearRequests();
    environment.Set("no_proxy", "localhost,127.0.0.1");
    ASSERT_EQ(Cli({QStringLiteral("versions"), QStringLiteral("-s1")}).exitCode, 0);
    ASSERT_EQ(Server().Requests().size(), 1u);
    EXPECT_FALSE(Server().Requests().front().HasHeader("Via"));
}

// "Proxy=direct" ignores the environment; a proxy in the setting goes for everything, whatever no_proxy says.
TEST_F(CliProxyTest, TheSettingOverridesTheEnvironment) {
    KELVANE_SKIP_WITHOUT_TINYPROXY();
    const TinyProxy proxy;
    const RefusingPort nowhere;
    environment.Set("http_proxy", ("http://" + nowhere.HostAndPort()).toUtf8());
    WriteSettings(QStringLiteral("Proxy=direct\r\n"));
    const CliRun direct = Cli(InstallArguments());
    ASSERT_EQ(direct.exitCode, 0) << direct.err.toStdString();
    EXPECT_FALSE(Server().Requests().front().HasHeader("Via"));

    Server().ClearRequests();
    environment.Set("no_proxy", "*");
    WriteSettings(QStringLiteral("Proxy=%1\r\n").arg(proxy.Url()));
    Install().Write(QStringLiteral("a.txt"), "changed");
    const CliRun proxied = Cli(InstallArguments());
    ASSERT_EQ(proxied.exitCode, 0) << proxied.err.toStdString();
    ExpectInstalled();
    EXPECT_TRUE(EveryRequestCameThroughTheProxy());
}

// A proxy that cannot be reached or wants a login is named with where it was set; its password never shows, neither
// on standard error nor in the JSON events, nor when the setting itself is refused.
TEST_F(CliProxyTest, ProxyFailuresNameTheProxyAndNeverItsPassword) {
    KELVANE_SKIP_WITHOUT_TINYPROXY();
    const TinyProxy guarded({.user = "alice", .password = "Geheim-42"});
    const RefusingPort refusing;
    const auto expectFailure = [&](const QString& settingsLine, const QString& message, int status) {
        SCOPED_TRACE(settingsLine.toStdString());
        WriteSettings(settingsLine + QStringLiteral("\r\n"));
        const CliRun run = Cli(InstallArguments({QStringLiteral("--json")}));
        EXPECT_EQ(run.exitCode, status);
        EXPECT_TRUE(run.err.contains(message)) << run.err.toStdString();
        EXPECT_FALSE(run.err.contains(QStringLiteral("Geheim"))) << run.err.toStdString();
        EXPECT_FALSE(run.out.contains(QStringLiteral("Geheim"))) << run.out.toStdString();
    };
    expectFailure(QStringLiteral("Proxy=http://alice:Geheim-42@%1").arg(refusing.HostAndPort()),
                  QStringLiteral("Keine Verbindung zum Proxy %1 (Einstellung \u201eProxy\u201c): er lehnt die "
                                 "Verbindung ab")
                      .arg(refusing.HostAndPort()),
                  3);
    expectFailure(QStringLiteral("Proxy=%1").arg(guarded.Url()),
                  QStringLiteral("Der Proxy %1 (Einstellung \u201eProxy\u201c) verlangt eine Anmeldung (407)")
                      .arg(guarded.HostAndPort()),
                  3);
    expectFailure(QStringLiteral("Proxy=ftp://alice:Geheim-42@%1").arg(guarded.HostAndPort()),
                  QStringLiteral("Die Einstellung \u201eProxy\u201c in %1 ist ungültig: \u201eftp://%2\u201c ist keine "
                                 "Proxy-Adresse")
                      .arg(Exe().Path(QStringLiteral("Kelvane.ini")), guarded.HostAndPort()),
                  2);
    EXPECT_TRUE(Server().Requests().empty()) << "nothing reached the source";

    WriteSettings(QStringLiteral("Proxy=http://alice:Geheim-42@%1\r\n").arg(guarded.HostAndPort()));
    const CliRun run = Cli(InstallArguments());
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    ExpectInstalled();
    EXPECT_TRUE(EveryRequestCameThroughTheProxy());
}

// --limit-rate bounds all downloads together, over "MaxRate"; a bad MaxRate is refused before anything is fetched.
TEST_F(CliProxyTest, LimitRateBoundsAllDownloadsTogether) {
    WriteSettings(QStringLiteral("MaxRate=5X\r\n"));
    const CliRun refused = Cli(InstallArguments());
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_TRUE(refused.err.contains(QStringLiteral("Die Einstellung \u201eMaxRate\u201c in %1 ist ungültig: "
                                                    "\u201e5X\u201c ist keine Rate in Bytes je Sekunde")
                                         .arg(Exe().Path(QStringLiteral("Kelvane.ini")))))
        << refused.err.toStdString();
    EXPECT_TRUE(Server().Requests().empty());

    // 600,000 bytes of images at 200 KiB a second take about three seconds, however many downloads run at once;
    // the first piece of each of four downloads (up to 100 KiB) and a quarter second of the limit may come early.
    WriteSettings(QStringLiteral("MaxRate=0\r\n"));
    const auto start = Clock::now();
    const CliRun run = Cli(InstallArguments({QStringLiteral("-j4"), QStringLiteral("--limit-rate=200K")}));
    const auto elapsed = Clock::now() - start;
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    ExpectInstalled();
    EXPECT_GE(elapsed, std::chrono::milliseconds(600));
}

}  // namespace
}  // namespace kelvane::test
