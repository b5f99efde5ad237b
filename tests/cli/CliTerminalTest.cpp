// history, status and versions --sizes read by a person on a terminal (a pseudo-terminal here): a header, local
// times, sizes in KiB and MiB and German words; on a pipe the lines scripts read stay as they are.
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <QRegularExpression>
#include <string>
#include <thread>

#include "CliFixture.h"

namespace kelvane::test {
namespace {

// The one version the fixture serves and installs. The piped versions row begins with it twice,
// under the terminal header "Verzeichnis  Name".
const QString kVersion = QStringLiteral("1234");

class CliTerminal : public CliFixture {
protected:
    // a.txt exists before the install (SetUp writes it) and c.txt does not, so the install
    // replaces one file and creates one. The files cover both section kinds.
    const QList<SourceFile> files{
        {QStringLiteral("common_client"), QStringLiteral("a.gz"), QStringLiteral("a.txt"), "new a"},
        {QStringLiteral("bin_win32"), QStringLiteral("c.gz"), QStringLiteral("c.txt"), "new c"},
    };

    void SetUp() override {
        CliFixture::SetUp();
        WriteSettings(QStringLiteral("Platform=2\r\n"));
        Install().Write(QStringLiteral("a.txt"), "old a");
        // The listing of source 1 links a single directory, so versions shows exactly one row on
        // both outputs.
        Server().Serve(BasePath(1), TestHttpServer::Response{.body = "<a href=\"1234/\">1234/</a>"});
        // Registered after the listing and after a.txt is written, so the served version is
        // complete before any test calls Cli.
        ServeVersion(kVersion, QStringLiteral("win32"), files);
    }

    QStringList Arguments(const QString& command, const QStringList& more = {}) const {
        // Every command gets --target. Only install and versions also get --source 1 --platform
        // win32, and `more` always comes last.
        QStringList arguments{command, QStringLiteral("--target"), InstallDir()};
        if (command == QLatin1String("install") || command == QLatin1String("versions"))
            arguments << QStringLiteral("--source") << QStringLiteral("1") << QStringLiteral("--platform")
                      << QStringLiteral("win32");
        return arguments + more;
    }

    // The command with its standard output on the slave side of a pseudo-terminal, as in a terminal window; what
    // the terminal shows, its line ends back to "\n".
    CliRun OnTerminal(const QStringList& arguments) {
        // Stays -1 when openpty fails, and the function then returns a default CliRun whose
        // exitCode is -1, so the test's exit-code checks fail as well.
        int master = -1;
        int slave = -1;
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "no pseudo-terminal";
            return {};
        }
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        // Written only by the reader thread and read only after join, so it needs no lock.
        std::string shown;
        // Started before the child runs and drained continuously, so a long output cannot fill the
        // terminal buffer and stall the child.
        std::thread reader([&] {
            char buffer[4096];
            for (;;) {
                // The parent's copy of the slave is closed only after Cli returns, so this EIO
                // comes once the child has also exited.
                const ssize_t got = ::read(master, buffer, sizeof buffer);
                if (got <= 0) break;  // EIO once nobody holds the slave side
                shown.append(buffer, static_cast<std::size_t>(got));
            }
        });
        // Only standard output is moved onto the slave, so stdout alone is a terminal. run.err
        // keeps whatever Cli collected.
        CliRun run = Cli(arguments, [slave] { ::dup2(slave, STDOUT_FILENO); });
        ::close(slave);
        // Returns once read fails, which needs every holder of the slave gone. Without the close
        // just above, the join would wait forever.
        reader.join();
        ::close(master);
        // A terminal turns each "\n" into "\r\n" by default. Dropping every '\r' restores "\n",
        // and replaces whatever Cli read from a stdout that was not a pipe.
        run.out = QString::fromUtf8(shown).remove(u'\r');
        return run;
    }
};

TEST_F(CliTerminal, HistoryAndStatusReadForAPersonAndPipedForAScript) {
    // history and status need a recorded install, so this installs 1234 first, as record Nr. 1.
    ASSERT_EQ(Cli(Arguments(QStringLiteral("install"), {QStringLiteral("-v"), kVersion})).exitCode, 0);

    const CliRun table = OnTerminal(Arguments(QStringLiteral("history")));
    EXPECT_EQ(table.exitCode, 0) << table.err.toStdString();
    const QStringList lines = table.out.split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 3) << table.out.toStdString();  // the header, the install, the origin
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Nr.  "))) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].contains(QStringLiteral("Zeit"))) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].contains(QStringLiteral("Installation"))) << lines[1].toStdString();
    EXPECT_TRUE(lines[1].contains(QStringLiteral("vollständig"))) << lines[1].toStdString();
    // The install's time in local form, for example 05.03.2024 14:07.
    EXPECT_TRUE(lines[1].contains(QRegularExpression(QStringLiteral(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d)"))))
        << lines[1].toStdString();
    // The terminal table is padded with spaces, and the English end word appears only on a pipe.
    EXPECT_FALSE(table.out.contains(u'\t'));
    EXPECT_FALSE(table.out.contains(QStringLiteral("complete")));
    EXPECT_TRUE(lines[2].contains(QStringLiteral("Ursprung"))) << lines[2].toStdString();
    // The columns line up: "Art" stands where the install's kind starts.
    EXPECT_EQ(lines[0].indexOf(QStringLiteral("Art")), lines[1].indexOf(QStringLiteral("Installation")));

    const CliRun piped = Cli(Arguments(QStringLiteral("history")));
    // On a pipe, fields stay tab-separated with the machine words: kind, version, platform and
    // end.
    EXPECT_TRUE(piped.OutLines().first().contains(QStringLiteral("\tinstall\t1234\twin32\tcomplete\t")))
        << piped.out.toStdString();

    const CliRun status = OnTerminal(Arguments(QStringLiteral("status")));
    EXPECT_EQ(status.exitCode, 0) << status.err.toStdString();
    EXPECT_TRUE(status.out.contains(QStringLiteral(", Ende: vollständig.\n"))) << status.out.toStdString();
    EXPECT_TRUE(status.out.contains(QStringLiteral("In Kraft: Version 1234 (win32) aus Nr. 1.\n")))
        << status.out.toStdString();
    const CliRun pipedStatus = Cli(Arguments(QStringLiteral("status")));
    // Same command, same record, but the end word is the untranslated one when stdout is a pipe.
    EXPECT_TRUE(pipedStatus.out.contains(QStringLiteral(", Ende: complete.\n"))) << pipedStatus.out.toStdString();

    // After an undo the newest record is the undo; status says what is in place now.
    ASSERT_EQ(Cli(Arguments(QStringLiteral("undo"))).exitCode, 0);
    const CliRun undone = Cli(Arguments(QStringLiteral("status")));
    // Run piped, yet the status sentences stay German. The undo is record Nr. 2, the install Nr.
    // 1.
    EXPECT_TRUE(undone.out.startsWith(QStringLiteral("Zuletzt: Nr. 2 am "))) << undone.out.toStdString();
    EXPECT_TRUE(undone.out.contains(QStringLiteral("Rücknahme von Nr. 1.\n"))) << undone.out.toStdString();
    EXPECT_TRUE(undone.out.contains(QStringLiteral("In Kraft: keine Installation von Kelvane, der Stand davor.\n")))
        << undone.out.toStdString();
    ASSERT_EQ(Cli(Arguments(QStringLiteral("redo"))).exitCode, 0);
    const CliRun redone = Cli(Arguments(QStringLiteral("status")));
    // The redo is record Nr. 3, takes back Nr. 2, and puts Nr. 1 back in effect.
    EXPECT_TRUE(redone.out.contains(QStringLiteral("Wiederholung von Nr. 2.\n"))) << redone.out.toStdString();
    EXPECT_TRUE(redone.out.contains(QStringLiteral("In Kraft: Version 1234 (win32) aus Nr. 1.\n")))
        << redone.out.toStdString();
}

TEST_F(CliTerminal, VersionSizesInColumnsWithUnitsOnATerminal) {
    const CliRun table = OnTerminal(Arguments(QStringLiteral("versions"), {QStringLiteral("--sizes")}));
    EXPECT_EQ(table.exitCode, 0) << table.err.toStdString();
    const QStringList lines = table.out.split(u'\n', Qt::SkipEmptyParts);
    // The header and the single row of version 1234.
    ASSERT_EQ(lines.size(), 2) << table.out.toStdString();
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Verzeichnis  Name"))) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("1234"))) << lines[1].toStdString();
    // Contents of a few bytes stay in the "Bytes" unit rather than KiB or MiB.
    EXPECT_TRUE(lines[1].contains(QStringLiteral("Bytes"))) << lines[1].toStdString();

    const CliRun piped = Cli(Arguments(QStringLiteral("versions"), {QStringLiteral("--sizes")}));
    ASSERT_EQ(piped.OutLines().size(), 1) << piped.out.toStdString();
    // Piped, the row is tab-separated raw numbers. The 2 matches the two files served.
    EXPECT_TRUE(piped.OutLines().first().startsWith(QStringLiteral("1234\t1234\t2\t"))) << piped.out.toStdString();
}

}  // namespace
}  // namespace kelvane::test
