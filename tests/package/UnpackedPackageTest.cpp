// The Debian package as a user gets it: unpacked with dpkg-deb, run from there with a home of its own.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <map>
#include <tuple>

#include "DemoCatalogue.h"
#include "DemoServer.h"
#include "cli/CliTestSupport.h"
#include "guisupport/GuiFixture.h"
#include "support/ScopedEnvironment.h"
#include "support/TempTree.h"

namespace kelvane::test {
namespace {

using demo::DemoCatalogue;
using demo::DemoServer;

const QString kPlatform = QStringLiteral("linux_amd64");

// The unpacked tree and a user whose home, configuration and cache all lie in the test's own directories.
class UnpackedPackage : public ::testing::Test {
protected:
    void SetUp() override {
        QProcess unpack;
        unpack.start(QStringLiteral("dpkg-deb"), {QStringLiteral("-x"), QStringLiteral(KELVANE_PACKAGE_FILE), Root()});
        ASSERT_TRUE(unpack.waitForFinished(60'000)) << unpack.errorString().toStdString();
        ASSERT_EQ(unpack.exitCode(), 0) << unpack.readAllStandardError().toStdString();
        ASSERT_TRUE(QFile::exists(Bin() + "/kelvane-cli")) << "the package holds no usr/bin/kelvane-cli";
        unpacked_ = ReadTree(Root());

        for (const char* place : {"home", "config", "cache"}) ASSERT_TRUE(QDir().mkpath(tree_.Path(place)));
        environment_.Set("HOME", QFile::encodeName(tree_.Path(QStringLiteral("home"))));
        environment_.Set("XDG_CONFIG_HOME", QFile::encodeName(tree_.Path(QStringLiteral("config"))));
        environment_.Set("XDG_CACHE_HOME", QFile::encodeName(tree_.Path(QStringLiteral("cache"))));
    }

    // Nothing may be written into the installed tree, and nothing below the home but what the user asked for.
    void TearDown() override {
        EXPECT_TRUE(ReadTree(Root()) == unpacked_) << "the unpacked package changed";
        EXPECT_EQ(tree_.Entries(QStringLiteral("home")), QStringList()) << "files appeared in the home directory";
    }

    QString Root() const { return tree_.Path(QStringLiteral("root")); }
    QString Bin() const { return Root() + "/usr/bin"; }
    QString UserFile(const QString& relative) const { return tree_.Path(relative); }
    CliRun Cli(const QStringList& arguments) { return RunCli(Bin() + "/kelvane-cli", arguments); }

    TempTree tree_;
    ScopedEnvironment environment_;
    std::map<QString, TreeFile> unpacked_;
};

// The package carries what an installed desktop program needs, at the places the desktop looks.
TEST_F(UnpackedPackage, HoldsTheProgramsAndTheirDesktopFiles) {
    for (const char* path :
         {"usr/bin/kelvane", "usr/bin/kelvane-cli", "usr/share/applications/org.kelvane.Kelvane.desktop",
          "usr/share/icons/hicolor/scalable/apps/org.kelvane.Kelvane.svg",
          "usr/share/metainfo/org.kelvane.Kelvane.metainfo.xml", "usr/share/kelvane/Versions.ini",
          "usr/share/man/de/man1/kelvane.1.gz", "usr/share/man/de/man1/kelvane-cli.1.gz",
          "usr/share/man/man1/kelvane.1.gz", "usr/share/man/man1/kelvane-cli.1.gz",
          "usr/share/bash-completion/completions/kelvane-cli", "usr/share/doc/kelvane/copyright",
          "usr/share/doc/kelvane/changelog.gz", "usr/share/doc/kelvane/README.md"})
        EXPECT_TRUE(unpacked_.count(QString::fromUtf8(path))) << path;
    // The full pages are German and lie where man looks for German pages; the English ones are short and send
    // the reader there.
    for (const char* name : {"kelvane", "kelvane-cli"}) {
        SCOPED_TRACE(name);
        const auto page = [&](const char* folder) {
            QProcess unzip;
            unzip.start(QStringLiteral("gzip"),
                        {QStringLiteral("-dc"), Root() + QStringLiteral("/usr/share/man/%1/%2.1.gz").arg(folder, name)});
            EXPECT_TRUE(unzip.waitForFinished(30'000));
            return QString::fromUtf8(unzip.readAllStandardOutput());
        };
        const QString german = page("de/man1");
        const QString english = page("man1");
        EXPECT_TRUE(german.contains(QStringLiteral(".SH BESCHREIBUNG"))) << german.left(300).toStdString();
        EXPECT_TRUE(english.contains(QStringLiteral(".SH DESCRIPTION"))) << english.left(300).toStdString();
        EXPECT_TRUE(english.contains(QStringLiteral("man \\-L de"))) << english.toStdString();
    }
    for (const auto& [path, file] : unpacked_) {
        EXPECT_FALSE(path.contains(QStringLiteral("test")) || path.contains(QStringLiteral("bench")) ||
                     path.contains(QStringLiteral("demo")))
            << "not for users: " << path.toStdString();
    }
    EXPECT_EQ(unpacked_.at(QStringLiteral("usr/bin/kelvane")).mode, 0755u);
}

// The control file recommends what loads the completion, and the completion as installed offers each word once.
TEST_F(UnpackedPackage, CompletionIsRecommendedAndOffersEachWordOnce) {
    QProcess field;
    field.start(QStringLiteral("dpkg-deb"),
                {QStringLiteral("--field"), QStringLiteral(KELVANE_PACKAGE_FILE), QStringLiteral("Recommends")});
    ASSERT_TRUE(field.waitForFinished(60'000));
    EXPECT_EQ(field.readAllStandardOutput().trimmed(), "bash-completion");

    const QString completion = Root() + "/usr/share/bash-completion/completions/kelvane-cli";
    // What TAB would offer after the words given, one completion a line.
    const auto offers = [&](const QString& words) {
        QProcess bash;
        bash.start(QStringLiteral("bash"),
                   {QStringLiteral("-c"),
                    QStringLiteral("source \"$0\"; COMP_WORDS=(%1); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); "
                                   "_kelvane_cli; printf '%s\\n' \"${COMPREPLY[@]}\"")
                        .arg(words),
                    completion});
        EXPECT_TRUE(bash.waitForFinished(30'000));
        return QString::fromUtf8(bash.readAllStandardOutput());
    };
    EXPECT_EQ(offers(QStringLiteral("kelvane-cli cache ''")), "clear\n");
    EXPECT_EQ(offers(QStringLiteral("kelvane-cli cache clear ''")), "\n");
}

// Without a display the window program says so in German and ends with 1; --help and --version need none.
TEST_F(UnpackedPackage, WindowProgramAnswersWithoutADisplay) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromUtf8(name));
    const auto run = [&](const QStringList& arguments) {
        QProcess window;
        window.setProcessEnvironment(environment);
        window.start(Bin() + "/kelvane", arguments);
        EXPECT_TRUE(window.waitForFinished(30'000)) << "the window program did not end";
        return std::tuple{window.exitStatus() == QProcess::NormalExit ? window.exitCode() : -1,
                          QString::fromUtf8(window.readAllStandardOutput()),
                          QString::fromUtf8(window.readAllStandardError())};
    };
    const auto [status, out, err] = run({});
    EXPECT_EQ(status, 1) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("braucht eine grafische Oberfläche")) && err.contains("kelvane-cli"))
        << err.toStdString();
    EXPECT_FALSE(err.contains(QStringLiteral("platform plugin"))) << err.toStdString();

    const auto [helpStatus, help, helpErr] = run({QStringLiteral("--help")});
    EXPECT_EQ(helpStatus, 0) << helpErr.toStdString();
    EXPECT_TRUE(help.startsWith(QStringLiteral("Aufruf: kelvane"))) << help.toStdString();
    const auto [versionStatus, version, versionErr] = run({QStringLiteral("--version")});
    EXPECT_EQ(versionStatus, 0) << versionErr.toStdString();
    EXPECT_EQ(version, QStringLiteral("kelvane " KELVANE_VERSION "\n"));
}

TEST_F(UnpackedPackage, CliRunsFromTheUnpackedTree) {
    const CliRun version = Cli({QStringLiteral("--version")});
    EXPECT_EQ(version.exitCode, 0) << version.err.toStdString();
    EXPECT_EQ(version.out, QStringLiteral("kelvane-cli " KELVANE_VERSION "\n"));
    const CliRun help = Cli({QStringLiteral("--help")});
    EXPECT_EQ(help.exitCode, 0) << help.err.toStdString();
    EXPECT_TRUE(help.out.startsWith(QStringLiteral("Aufruf: kelvane-cli"))) << help.out.toStdString();
}

// A whole update from the unpacked tree: the settings come from the user's configuration, the manifest's copy goes
// to the user's cache, and the installation ends up as the newest version lays it out.
TEST_F(UnpackedPackage, DiffAndInstallKeepTheirFilesInTheUserPlaces) {
    const DemoCatalogue catalogue(demo::DemoOptions{.files = 24, .averageSize = 4 * 1024, .seed = 17, .versions = 2});
    DemoServer server(catalogue);
    server.start();
    TempTree client, expected;
    // An install replaces and adds files but removes none, so the expected tree is the newest laid over the oldest.
    for (const TempTree* tree : {&client, &expected})
        catalogue.writeInstallation(tree->Root(), catalogue.versions().first(), kPlatform);
    catalogue.writeInstallation(expected.Root(), catalogue.versions().last(), kPlatform);
    tree_.Write(QStringLiteral("config/kelvane/Kelvane.ini"),
                QStringLiteral("[Kelvane]\r\nClient=%1\r\nPlatform=0\r\nMirrorHost=%2\r\nUpdateHost=%2\r\n")
                    .arg(client.Root(), server.hostAndPort())
                    .toUtf8());
    const QStringList newest{QStringLiteral("--source"), QStringLiteral("1"), QStringLiteral("--version"),
                             catalogue.versions().last()};

    const CliRun diff = Cli(QStringList{QStringLiteral("diff")} + newest);
    EXPECT_EQ(diff.exitCode, 1) << diff.err.toStdString();
    const QByteArray copy = tree_.Read(QStringLiteral("cache/kelvane/Kelvane.tmp"));
    EXPECT_TRUE(copy.startsWith("[") && copy.contains("[common_client]\r\n")) << copy.left(200).toStdString();
    EXPECT_EQ(tree_.Mode(QStringLiteral("cache/kelvane")), 0700u);

    const CliRun install = Cli(QStringList{QStringLiteral("install")} + newest);
    ASSERT_EQ(install.exitCode, 0) << install.err.toStdString();
    const auto installed = ReadTree(client.Root());
    const auto wanted = ReadTree(expected.Root());
    ASSERT_EQ(installed.size(), wanted.size());
    for (const auto& [path, file] : wanted) EXPECT_EQ(installed.at(path).bytes, file.bytes) << path.toStdString();

    const CliRun again = Cli(QStringList{QStringLiteral("diff")} + newest);
    EXPECT_EQ(again.exitCode, 0) << again.out.toStdString();
    EXPECT_EQ(tree_.Entries(QStringLiteral("config/kelvane")), QStringList{QStringLiteral("Kelvane.ini")});
    // Beside the manifest's copy the image cache holds every downloaded image, private to the user, and the manifests
    // directory the SHA-256 of each version's first manifest; the digest
    // cache may be there too: it records the files that were settled (not changed in the second the comparison
    // looked at them), so whether it was written depends on the clock.
    QStringList cached = tree_.Entries(QStringLiteral("cache/kelvane"));
    cached.removeOne(QStringLiteral("digests"));
    EXPECT_EQ(cached, (QStringList{QStringLiteral("Kelvane.tmp"), QStringLiteral("images"), QStringLiteral("manifests")}));
    EXPECT_EQ(tree_.Mode(QStringLiteral("cache/kelvane/manifests")), 0700u);
    EXPECT_EQ(tree_.Mode(QStringLiteral("cache/kelvane/images")), 0700u);
    EXPECT_FALSE(tree_.Entries(QStringLiteral("cache/kelvane/images")).isEmpty());
}

// The window program links and starts from the unpacked tree; without a click it writes nothing.
TEST_F(UnpackedPackage, WindowStartsFromTheUnpackedTree) {
    QProcess window;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    window.setProcessEnvironment(environment);
    window.start(Bin() + "/kelvane", {});
    ASSERT_TRUE(window.waitForStarted(10'000)) << window.errorString().toStdString();
    // A program that cannot load its libraries or fails at start ends at once; this one waits for its user.
    EXPECT_FALSE(window.waitForFinished(2'000))
        << "ended with " << window.exitCode() << ": " << window.readAllStandardError().toStdString();
    window.terminate();
    if (!window.waitForFinished(10'000)) window.kill();
    window.waitForFinished();
    EXPECT_EQ(tree_.Entries(QStringLiteral("config")), QStringList());
}

// The real main window, placed in the unpacked tree, saves its settings in the user's configuration and finds them
// there on the next start.
TEST_F(UnpackedPackage, WindowSavesItsSettingsInTheUserConfiguration) {
    {
        TForm1 window(Bin());
        EXPECT_EQ(window.Files().mode, FilesMode::Installed);
        window.Edit1->setText(QStringLiteral("/srv/client"));
        window.ComboBox3->setCurrentIndex(1);
        window.Button4Click();  // "Einstellungen speichern"; a failure throws and fails the test
    }
    EXPECT_EQ(tree_.Read(QStringLiteral("config/kelvane/Kelvane.ini")),
              "[Kelvane]\r\nClient=/srv/client\r\nPlatform=1\r\n");
    EXPECT_EQ(tree_.Mode(QStringLiteral("config/kelvane")), 0700u);

    const TForm1 again(Bin());
    EXPECT_EQ(again.Edit1->text(), "/srv/client");
    EXPECT_EQ(again.ComboBox3->currentText(), "linux_x86");
}

}  // namespace
}  // namespace kelvane::test
