/*
 * Tests the demo source's command line, how version names resolve against a catalogue, and the
 * built program run as a child process. The parser tests split a string into arguments, pass them
 * to ParseDemoCommandLine, and then check the parsed fields or expect an Error. The DemoProgram
 * fixture starts KELVANE_DEMO_SOURCE_EXECUTABLE through QProcess and reads its exit code, stdout
 * and stderr. In serving runs it reads the port from the first stdout line, then talks HTTP to
 * that port. TearDown kills any child a test leaves running.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <functional>

#include "DemoCommandLine.h"
#include "DemoTestSupport.h"
#include "base/Error.h"

using namespace kelvane;
using namespace kelvane::demo;

namespace {

// Splits on single spaces and drops empty pieces, so doubled spaces make no empty arguments. No
// argument can hold a space this way, and "--port=65535" stays one argument.
QStringList Split(const char* line) {
    return QString::fromUtf8(line).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

}  // namespace

// An empty argument list must give exactly these defaults. Port 0 is passed to the server as is;
// the serving test below shows a real port is printed for it.
TEST(DemoCommandLine, DefaultsServeASmallCatalogueOnAFreePort) {
    const DemoCommandLine line = ParseDemoCommandLine({});
    EXPECT_EQ(line.port, 0);
    EXPECT_EQ(line.catalogue.files, 40);
    EXPECT_EQ(line.catalogue.averageSize, 64 * 1024);
    EXPECT_EQ(line.catalogue.versions, 4);
    EXPECT_EQ(line.throttleBytesPerSecond, 0);
    EXPECT_TRUE(line.ranges);
    EXPECT_EQ(line.dropEveryBytes, 0);
    EXPECT_TRUE(line.serve);
    EXPECT_FALSE(line.install);
    EXPECT_FALSE(line.help);
}

// Each case pairs an argument string with a predicate over the parsed result. Values are read both
// as "--opt value" and as "--opt=value". Size suffixes k, K and M are multiples of 1024, so "2M"
// gives 2097152. Several predicates also check that options not given keep their defaults:
// --no-ranges leaves serve on, --drop-every leaves ranges on, and --write-install turns serve off
// unless --serve follows it.
TEST(DemoCommandLine, ReadsEveryOption) {
    struct Case {
        const char* arguments;
        std::function<bool(const DemoCommandLine&)> holds;
    };
    const Case cases[] = {
        {"--port 8080", [](auto& l) { return l.port == 8080; }},
        {"--port=65535", [](auto& l) { return l.port == 65535; }},
        {"--files 1500 --size 70000",
         [](auto& l) { return l.catalogue.files == 1500 && l.catalogue.averageSize == 70000; }},
        {"--size 2M", [](auto& l) { return l.catalogue.averageSize == 2 * 1024 * 1024; }},
        {"--size=8k", [](auto& l) { return l.catalogue.averageSize == 8 * 1024; }},
        {"--seed 18446744", [](auto& l) { return l.catalogue.seed == 18446744u; }},
        {"--versions 1", [](auto& l) { return l.catalogue.versions == 1; }},
        {"--throttle 100K", [](auto& l) { return l.throttleBytesPerSecond == 100 * 1024; }},
        {"--throttle 0", [](auto& l) { return l.throttleBytesPerSecond == 0; }},
        {"--no-ranges", [](auto& l) { return !l.ranges && l.serve; }},
        {"--drop-every 10M", [](auto& l) { return l.dropEveryBytes == 10 * 1024 * 1024 && l.ranges; }},
        {"--drop-every=1000", [](auto& l) { return l.dropEveryBytes == 1000; }},
        {"--drop-every 0", [](auto& l) { return l.dropEveryBytes == 0; }},
        {"--verbose", [](auto& l) { return l.verbose && l.serve; }},
        {"--help", [](auto& l) { return l.help; }},
        {"-h", [](auto& l) { return l.help; }},
        {"--write-install /tmp/x oldest win64",
         [](auto& l) {
             // --write-install takes the next three arguments as directory, version and platform.
             // The version is kept as written ("oldest") and is not turned into a number here.
             return l.install && l.install->directory == "/tmp/x" && l.install->version == "oldest" &&
                    l.install->platform == "win64" && !l.serve;
         }},
        {"--write-install /tmp/x 1002 macosx --serve --port 9000",
         [](auto& l) { return l.install && l.install->version == "1002" && l.serve && l.port == 9000; }},
    };
    for (const auto& c : cases) {
        // Streaming the argument string names the failing case in the test output.
        EXPECT_TRUE(c.holds(ParseDemoCommandLine(Split(c.arguments)))) << c.arguments;
    }
}

// Every string must make the parser throw Error. The cases cover a port outside 0..65535 or not a
// whole decimal number, a missing value, --files 15 (1500 is accepted), versions 0 and 1001 (1 is
// accepted), a T suffix or "MB", hex numbers, a value given to a flag, an unknown option, a stray
// word, and --write-install with too few words, an unknown platform, or written in the = form.
TEST(DemoCommandLine, RefusesWhatItDoesNotUnderstand) {
    const char* cases[] = {
        "--port 65536",
        "--port -1",
        "--port abc",
        "--port",
        "--port 80x",
        "--files 15",
        "--versions 0",
        "--versions 1001",
        "--size 0",
        "--size 2T",
        "--seed 0x10",
        "--throttle -5",
        "--no-ranges=yes",
        "--drop-every",
        "--drop-every -1",
        "--drop-every 1T",
        "--drop-every 10MB",
        "--drop-every 0x10",
        "--bogus",
        "extra",
        "--help=yes",
        "--write-install /tmp/x 1000",
        "--write-install /tmp/x 1000 amiga",
        "--write-install=/tmp/x 1000 win64",
    };
    for (const char* arguments : cases) {
        EXPECT_THROW(ParseDemoCommandLine(Split(arguments)), Error) << arguments;
    }
}

// Pins the exact message text, which names the option and its allowed range and quotes the
// rejected value.
TEST(DemoCommandLine, NamesTheFaultyValueInGerman) {
    try {
        ParseDemoCommandLine(Split("--port abc"));
        FAIL() << "no error";
    } catch (const Error& error) {
        EXPECT_EQ(error.message(), QStringLiteral("--port erwartet eine ganze Zahl von 0 bis 65535, nicht „abc“."));
    }
}

// With versions left at its DemoOptions default, this catalogue numbers its versions 1000 to 1003.
// "oldest" and "newest" map to the ends of that range. An existing number comes back unchanged,
// and one outside the range (2000) throws.
TEST(DemoCommandLine, ResolvesOldestAndNewestVersion) {
    DemoOptions options;
    options.files = 16;
    options.averageSize = 100;
    const DemoCatalogue catalogue(options);
    EXPECT_EQ(ResolveDemoVersion(catalogue, QStringLiteral("oldest")), QStringLiteral("1000"));
    EXPECT_EQ(ResolveDemoVersion(catalogue, QStringLiteral("newest")), QStringLiteral("1003"));
    EXPECT_EQ(ResolveDemoVersion(catalogue, QStringLiteral("1002")), QStringLiteral("1002"));
    EXPECT_THROW(ResolveDemoVersion(catalogue, QStringLiteral("2000")), Error);
}

// The program itself, as scripts use it.
class DemoProgram : public ::testing::Test {
protected:
    // Kills and reaps the child when a test fails before finish(), so no process outlives its
    // test; the wait is up to five seconds.
    void TearDown() override {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }

    // On failure, ASSERT_TRUE here ends only this helper; the calling test goes on.
    void run(const QStringList& arguments) {
        process_.start(QStringLiteral(KELVANE_DEMO_SOURCE_EXECUTABLE), arguments);
        ASSERT_TRUE(process_.waitForStarted(5000));
    }

    // Waits up to 30 seconds. The exit code is returned even if that wait timed out.
    int finish() {
        EXPECT_TRUE(process_.waitForFinished(30000));
        return process_.exitCode();
    }

    QProcess process_;
};

// The help text must name every option and also the stats path the server answers on.
TEST_F(DemoProgram, HelpDescribesTheOptions) {
    run({QStringLiteral("--help")});
    EXPECT_EQ(finish(), 0);
    const QString out = QString::fromUtf8(process_.readAllStandardOutput());
    for (const char* option : {"--port", "--files", "--size", "--seed", "--versions", "--throttle", "--no-ranges",
                               "--drop-every", "--write-install", "/kelvane-demo-stats"}) {
        EXPECT_TRUE(out.contains(QLatin1String(option))) << option;
    }
}

// "--files 3" is refused: the program exits with code 2, prints nothing on stdout, and starts its
// stderr message with the option name.
TEST_F(DemoProgram, BadArgumentEndsWithCodeTwoAndAMessage) {
    run({QStringLiteral("--files"), QStringLiteral("3")});
    EXPECT_EQ(finish(), 2);
    EXPECT_TRUE(process_.readAllStandardOutput().isEmpty());
    EXPECT_TRUE(QString::fromUtf8(process_.readAllStandardError()).contains(QStringLiteral("--files erwartet")));
}

// Writing an install must produce exactly the files the catalogue lists for version 1000 on
// linux_x86 and then exit 0. The test builds a catalogue with the same files and size to compare
// against.
TEST_F(DemoProgram, WriteInstallLaysOutTheOldestVersionAndEnds) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    run({QStringLiteral("--files"), QStringLiteral("16"), QStringLiteral("--size"), QStringLiteral("2000"),
         QStringLiteral("--write-install"), dir.path(), QStringLiteral("oldest"), QStringLiteral("linux_x86")});
    EXPECT_EQ(finish(), 0) << process_.readAllStandardError().constData();

    DemoOptions options;
    options.files = 16;
    options.averageSize = 2000;
    const DemoCatalogue catalogue(options);
    int count = 0;
    // Counts every regular file in all subdirectories, so an extra or missing file fails the
    // count.
    for (QDirIterator it(dir.path(), QDir::Files, QDirIterator::Subdirectories); it.hasNext(); it.next()) ++count;
    const auto files = catalogue.files(QStringLiteral("1000"), QStringLiteral("linux_x86"));
    EXPECT_EQ(count, files.size());
    for (const auto& file : files) {
        QFile installed(dir.filePath(file.installedPath));
        ASSERT_TRUE(installed.open(QIODevice::ReadOnly)) << file.installedPath;
        // Each installed file must hold catalogue.content(file), which is what goes on disk, not
        // the served image.
        EXPECT_EQ(installed.readAll(), catalogue.content(file)) << file.installedPath;
    }
}

TEST_F(DemoProgram, ServingPrintsThePortFirstAndEndsOnTerminate) {
    run({QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--versions"), QStringLiteral("2")});
    // Output can arrive in pieces, so the test keeps waiting until a whole first line is there.
    ASSERT_TRUE(process_.waitForReadyRead(10000));
    while (!process_.canReadLine()) ASSERT_TRUE(process_.waitForReadyRead(10000));
    const QString first = QString::fromUtf8(process_.readLine()).trimmed();
    ASSERT_TRUE(first.startsWith(QStringLiteral("port "))) << first;
    bool ok = false;
    // mid(5) skips the "port " prefix; toInt fails on anything that is not a number.
    const int port = first.mid(5).toInt(&ok);
    ASSERT_TRUE(ok && port > 0) << first;

    httplib::Client http("127.0.0.1", port);
    // With --versions 2 the listing names "1001/" but not "1002/", so only versions 1000 and 1001
    // are served.
    const auto listing = http.Get(DemoBasePath(DemoBase::UpdateHost).toStdString());
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->status, 200);
    EXPECT_NE(listing->body.find("\"1001/\""), std::string::npos);
    EXPECT_EQ(listing->body.find("\"1002/\""), std::string::npos);

    // terminate() asks the program to stop; it must end with code 0 and a normal exit, not a
    // crash.
    process_.terminate();
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(process_.exitStatus(), QProcess::NormalExit);
}

// The options reach the server, and what it sent is told when it ends.
TEST_F(DemoProgram, CutsAsAskedAndTellsTheImageBytesItSentAtTheEnd) {
    // One version, a cut every 1000 image bytes, and no range support.
    run({QStringLiteral("--versions"), QStringLiteral("1"), QStringLiteral("--drop-every"), QStringLiteral("1000"),
         QStringLiteral("--no-ranges")});
    while (!process_.canReadLine()) ASSERT_TRUE(process_.waitForReadyRead(10000));
    // Relies on the first line being "port N", as the previous test checks.
    const int port = QString::fromUtf8(process_.readLine()).trimmed().mid(5).toInt();
    ASSERT_GT(port, 0);

    // Default options are used so this catalogue matches the program's, which ran with defaults
    // plus --versions 1; version 1000 exists either way.
    const DemoCatalogue catalogue{DemoOptions{}};
    DemoFile file;
    // Keeps the last file whose image is over 1500 bytes, so the cut at 1000 comes before the end
    // of the image.
    for (const auto& candidate : catalogue.files(QStringLiteral("1000"), QStringLiteral("win32")))
        if (catalogue.image(candidate).size() > 1500) file = candidate;
    ASSERT_FALSE(file.imagePath.isEmpty());
    const std::string path =
        (DemoBasePath(DemoBase::Mirror) + QStringLiteral("1000/") + file.section + QLatin1Char('/') + file.imagePath)
            .toStdString();
    httplib::Client http("127.0.0.1", port);
    // With --no-ranges the Range header is ignored, so the whole image is answered and then cut
    // after 1000 bytes; the body can never be whole.
    const auto cut = http.Get(path, {{"Range", "bytes=100-"}});
    EXPECT_FALSE(cut && cut->body.size() == static_cast<size_t>(catalogue.image(file).size()));
    const auto stats = http.Get("/kelvane-demo-stats");
    ASSERT_TRUE(stats);
    // One answer of 1000 image bytes, no partial answers, one cut connection.
    EXPECT_EQ(stats->body, "image-bytes 1000\nimage-answers 1\npartial-answers 0\ncut-connections 1\n");

    process_.terminate();
    EXPECT_EQ(finish(), 0);
    // The summary is the last stdout line, written after terminate().
    const QStringList lines = QString::fromUtf8(process_.readAllStandardOutput()).trimmed().split(QLatin1Char('\n'));
    EXPECT_EQ(lines.back(), QStringLiteral("Gesendet: 1000 Bytes von Update-Images in 1 Antworten (0 mit Range), "
                                           "1 Verbindungen abgebrochen"));
}
