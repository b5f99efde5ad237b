// kelvane-cli and the windows side by side on the same manifest and installation: the difference window's rows
// (read through the window fixture's RowTexts/RowMarks) against the lines of "diff", and the download window's
// install against "install". Built only where the windows are.
#ifdef KELVANE_CLI_TESTS_WITH_WINDOWS

#include "CliTestSupport.h"
#include "guisupport/GuiFixture.h"

namespace kelvane::test {
namespace {

const QString kVersion = QStringLiteral("1234");

class CliAgreesWithTheWindows : public GuiFixture {
protected:
    void SetUp() override {
        GuiFixture::SetUp();
        program_ = CopyCliInto(ExeDir());
        Server().Serve(BasePath(1), TestHttpServer::Response{.body = "<a href=\"1234/\">1234/</a>"});
        for (TempTree* tree : {&Install(), &cliInstall_}) {
            tree->Write(QStringLiteral("bin/same.exe"), "same");
            tree->Write(QStringLiteral("data/other.dat"), "OTHER BYTES");
            tree->Write(QStringLiteral("lib/dir.so/inner"), "not a file");
            tree->Write(QStringLiteral("empty.txt"), "");
            tree->Write(QStringLiteral("sizes.txt"), "short");
            tree->Write(QStringLiteral("upper.txt"), "up");
            tree->Write(QStringLiteral("bin/run.sh"), "#!/bin/sh\necho old\n");
        }
        WriteSettings(QStringLiteral("Client=%1\r\nPlatform=4\r\n").arg(InstallDir()));
    }

    // Version 1234 for win64: files that match, differ in bytes or size, are missing, and a script; with
    // oddRows also a path leaving the installation and a directory where a file belongs, which no install gets
    // past. Entries with four fields and one whose digests are in capitals follow in the platform section.
    void ServeManifest(bool oddRows) {
        QList<SourceFile> files{
            {QStringLiteral("common_client"), QStringLiteral("bin\\same.exe.gz"), QStringLiteral("bin/same.exe"),
             "same"},
            {QStringLiteral("common_client"), QStringLiteral("data/other.dat.gz"), QStringLiteral("data/other.dat"),
             "other bytes"},
            {QStringLiteral("common_client"), QStringLiteral("data/missing.dat.gz"),
             QStringLiteral("new dir/missing.dat"), "missing"},
            {QStringLiteral("common_client"), QStringLiteral("bin/run.sh.gz"), QStringLiteral("bin/run.sh"),
             "#!/bin/sh\necho new\n"},
            {QStringLiteral("bin_win64"), QStringLiteral("empty.gz"), QStringLiteral("empty.txt"), ""},
            {QStringLiteral("bin_win64"), QStringLiteral("sizes.gz"), QStringLiteral("sizes.txt"), "longer now"},
        };
        if (oddRows) {
            files.insert(3, {QStringLiteral("common_client"), QStringLiteral("e.gz"), QStringLiteral("../outside.txt"),
                             "outside"});
            files.insert(
                5, {QStringLiteral("bin_win64"), QStringLiteral("lib/dir.so.gz"), QStringLiteral("lib/dir.so"), "dir"});
        }
        QByteArray manifest = ServeSourceVersion(Server(), BasePath(1), kVersion, QStringLiteral("win64"), files);
        manifest += "short=a::b::c::d\r\nbare=a::b::c::d::\r\n";
        manifest += "upper=" +
                    ManifestValue({QString(), QString(), QStringLiteral("upper.txt"), "up"})
                        .toUpper()
                        .replace(QStringLiteral("UPPER.TXT"), QStringLiteral("upper.txt"))
                        .toUtf8() +
                    "\r\n";
        Server().Serve(BasePath(1) + kVersion + QStringLiteral("/client_win64.ini"),
                       TestHttpServer::Response{.contentType = "text/plain", .body = manifest});
        Server().Serve(BasePath(1) + kVersion + QStringLiteral("/bin_win64/upper"),
                       TestHttpServer::Response{.contentType = "application/x-gzip", .body = GzipImage("up")});
    }

    CliRun Cli(const QStringList& arguments) { return RunCli(program_, arguments); }

    // Shows the difference window for version 1234 of source 1 and hands it to whileShown.
    void CheckInWindow(const std::function<void(TForm2&)>& whileShown) {
        CreateMainWindow();
        ChooseSource(1);
        ChooseVersion(0);
        CheckDifference(whileShown);
    }

    TempTree cliInstall_;
    QString program_;
};

// Row for row, the same section, the same eight texts and the same mark; and the same Kelvane.tmp.
TEST_F(CliAgreesWithTheWindows, DiffPrintsTheDifferenceWindowsRows) {
    ServeManifest(true);
    QList<QStringList> windowRows;
    QList<bool> windowMarks;
    QStringList windowSections;
    CheckInWindow([&](TForm2& list) {
        windowRows = RowTexts(list);
        windowMarks = RowMarks(list);
        for (const QTreeWidgetItem* row : list.Rows()) windowSections << list.GroupHeader(row);
    });
    ASSERT_TRUE(messages.isEmpty()) << messages.join(u'\n').toStdString();
    ASSERT_EQ(windowRows.size(), 9);
    const QByteArray windowCopy = Exe().Read(QStringLiteral("Kelvane.tmp"));

    const CliRun run = Cli({QStringLiteral("diff"), QStringLiteral("--source"), QStringLiteral("1"),
                            QStringLiteral("--version"), kVersion});
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
    const QStringList lines = run.OutLines();
    ASSERT_EQ(lines.size(), windowRows.size()) << run.out.toStdString();
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QStringList fields = lines[i].split(u'\t');
        ASSERT_EQ(fields.size(), 10) << lines[i].toStdString();
        EXPECT_EQ(fields[0], windowMarks[i] ? QStringLiteral("x") : QStringLiteral("-")) << "row " << i;
        EXPECT_EQ(fields[1], windowSections[i]) << "row " << i;
        EXPECT_EQ(fields.mid(2), windowRows[i]) << "row " << i;
    }
    EXPECT_EQ(Exe().Read(QStringLiteral("Kelvane.tmp")), windowCopy);
}

// What the download window installs and what "install" installs leave the same bytes and modes behind.
TEST_F(CliAgreesWithTheWindows, InstallLeavesWhatTheDownloadWindowLeaves) {
    ServeManifest(false);
    int checked = 0;
    CheckInWindow([&](TForm2& list) {
        for (const bool mark : RowMarks(list)) checked += mark ? 1 : 0;
        Install(list);
    });
    ASSERT_TRUE(messages.isEmpty()) << messages.join(u'\n').toStdString();
    EXPECT_EQ(checked, 5);

    const CliRun run =
        Cli({QStringLiteral("install"), QStringLiteral("--source"), QStringLiteral("1"), QStringLiteral("--version"),
             kVersion, QStringLiteral("--target"), cliInstall_.Root(), QStringLiteral("--jobs"), QStringLiteral("3")});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.err.startsWith(QStringLiteral("5 Dateien installiert: "))) << run.err.toStdString();
    EXPECT_TRUE(ReadTree(Install().Root()) == ReadTree(cliInstall_.Root()));
    EXPECT_EQ(TreeDirectories(Install().Root()), TreeDirectories(cliInstall_.Root()));
}

}  // namespace
}  // namespace kelvane::test

#endif
