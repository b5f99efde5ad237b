#include "CliFixture.h"

namespace kelvane::test {
namespace {

using CliVersions = CliFixture;

const QByteArray kListing =
    "<html><body><h1>Index</h1>\n"
    "<a href=\"../\">../</a>\n"
    "<A HREF=\"1234/\">1234/</A>\n"
    "<a href=\"/99/\">99</a> <a href=\"0099/\">0099</a>\n"
    "<a href=\"index.html\">index</a> <a href=\"?C=N;O=D\">sort</a>\n"
    "<a href=\"2147483648/\">too big</a> <a href=\"-5/\">odd</a> <a>no link</a>\n"
    "<a href=\"1234/\">again</a>\n"
    "</body></html>\n";

// One line per version directory in listing order, each as often as it is linked, with its Versions.ini name.
TEST_F(CliVersions, ListsEveryVersionDirectoryWithItsDisplayName) {
    WriteSettings();
    Exe().Write(QStringLiteral("Versions.ini"), "[Versions]\r\n1234=3.0.13.1\r\n0099=\r\n");
    Server().Serve(BasePath(1), TestHttpServer::Response{.body = kListing});

    const CliRun run = Cli({QStringLiteral("versions"), QStringLiteral("--source"), QStringLiteral("1")});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "1234\t3.0.13.1\n99\t99\n0099\t\n-5\t-5\n1234\t3.0.13.1\n");
}

// Source 0 is the mirror with its own base path and host setting; the other host is not asked.
TEST_F(CliVersions, SourceZeroAsksTheMirrorBasePath) {
    WriteSettings();
    Server().Serve(BasePath(0), TestHttpServer::Response{.body = "<a href=\"1000/\">1000/</a>"});

    const CliRun run = Cli({QStringLiteral("versions"), QStringLiteral("--source=0")});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "1000\t1000\n");
    ASSERT_EQ(Server().Requests().size(), 1u);
    EXPECT_EQ(Server().Requests()[0].path, BasePath(0).toUtf8());
}

// The host options stand in for the settings; the settings of the other source do not matter.
TEST_F(CliVersions, HostOptionOverridesTheSetting) {
    Exe().Write(QStringLiteral("Kelvane.ini"), "[Kelvane]\r\nMirrorHost=\r\nUpdateHost=127.0.0.1:1\r\n");
    Server().Serve(BasePath(1), TestHttpServer::Response{.body = "<a href=\"1001/\">1001/</a>"});

    const CliRun run = Cli({QStringLiteral("versions"), QStringLiteral("--source"), QStringLiteral("1"),
                            QStringLiteral("--update-host"), Server().HostAndPort()});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(run.out, "1001\t1001\n");
}

// --config names the settings file outright: its hosts count, not those of the Kelvane.ini beside the program.
TEST_F(CliVersions, ConfigOptionReadsTheNamedSettingsFile) {
    Exe().Write(QStringLiteral("Kelvane.ini"), "[Kelvane]\r\nUpdateHost=127.0.0.1:1\r\n");
    const QString named =
        Install().Write(QStringLiteral("elsewhere/mine.ini"),
                        QStringLiteral("[Kelvane]\r\nUpdateHost=%1\r\n").arg(Server().HostAndPort()).toUtf8());
    Server().Serve(BasePath(1), TestHttpServer::Response{.body = "<a href=\"1002/\">1002/</a>"});

    const CliRun run = Cli({QStringLiteral("versions"), QStringLiteral("--source"), QStringLiteral("1"),
                            QStringLiteral("--config"), named});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(run.out, "1002\t1002\n");
}

// The window shows the server's status line; so does the command, on standard error after the listing's URL,
// with nothing on stdout.
TEST_F(CliVersions, FailedListingReportsTheStatusLine) {
    WriteSettings();
    const CliRun run = Cli({QStringLiteral("versions"), QStringLiteral("--source"), QStringLiteral("1")});
    EXPECT_EQ(run.exitCode, 3);  // the source
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              QStringLiteral("kelvane-cli: Versionsliste %1: HTTP/1.1 404 Not Found\n").arg(Server().Url(BasePath(1))));
}

TEST_F(CliVersions, EmptyHostSettingNamesTheKey) {
    Exe().Write(QStringLiteral("Kelvane.ini"), "[Kelvane]\r\nUpdateHost=\r\n");
    const CliRun run = Cli({QStringLiteral("versions"), QStringLiteral("--source"), QStringLiteral("1")});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(run.err.contains(QStringLiteral("\"UpdateHost\""))) << run.err.toStdString();
    EXPECT_TRUE(Server().Requests().empty());
}

}  // namespace
}  // namespace kelvane::test
