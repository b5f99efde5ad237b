// Installs the large demo version (1,500 files of about 64 KiB, one version) into an empty directory, so that every
// row is checked and every image fetched, from the demo update source running as a process of its own on 127.0.0.1
// with every image body throttled (2 MiB/s each by default, as a distant server would pace one transfer):
//
// - Install/cli_jobs8: kelvane-cli install --jobs 8
// - Install/cli_jobs1: kelvane-cli install --jobs 1
// - Install/window:    the real windows, offscreen, in a child process (this program started again with
//                      --window-child): source and version chosen, "Differenz prüfen", "Installieren", the download
//                      window's one-by-one install with its anti-freeze, until it closes. Only when the program is
//                      built with the windows.
//
// Every variant runs as a child process, so its wall time includes the manifest, the comparison, the downloads and
// the unpack phase, and wait4 gives its own peak resident memory. Repetitions are interleaved (one of each variant in
// turn), since the machine is shared. After each run the installation is checked against the manifest (sizes; MD5
// on each variant's first run). The summary gives the medians, the ratios to --jobs 8, and the peak memory against
// the images held until the unpack phase.
//
// Flags besides Google Benchmark's: --files=N --size=64K --throttle=2M --repetitions=3 --cli=PATH
// --demo-source=PATH (both default to <build>/bin beside <build>/bench) --work=DIR (default: the temp directory).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/Manifest.h"
#include "core/ManifestCopy.h"
#include "core/UpdateUrls.h"
#include "digest/md5.h"
#include "platform/FileSystem.h"
#include "platform/HttpClient.h"
#include "platform/IniFile.h"

#if __has_include("Unit1.h")  // the windows' include directory comes with the kelvane_app library
#define KELVANE_BENCH_WINDOWS 1
#include "Application.h"
#include "Unit1.h"
#include "Unit2.h"
#include "Unit3.h"
#endif

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSource = 1;  // the update host
const QString kVersion = QStringLiteral("1000");
const QString kPlatform = QStringLiteral("win32");  // the stored platform's default
constexpr double kMiB = 1024.0 * 1024.0;

struct Settings {
    std::string files = "1500";
    std::string size = "64K";
    std::string throttle = "2M";
    int repetitions = 3;
    std::string cli;
    std::string demoSource;
    QString work = QDir::tempPath();
};

Settings& TheSettings() {
    static Settings settings;
    return settings;
}

std::vector<char*> Argv(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    return argv;
}

double Seconds(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// How a child ended: wall time, its own CPU time and peak resident memory.
struct Finished {
    double seconds = 0;
    double cpuSeconds = 0;
    long peakKiB = 0;
    int exitCode = -1;
};

// Runs a program to its end with standard output discarded; standard error goes to errorsPath when one is given.
Finished Run(const std::vector<std::string>& args, const std::string& errorsPath = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (!errorsPath.empty())
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    std::vector<char*> argv = Argv(args);
    const auto start = Clock::now();
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    Finished finished;
    if (spawned != 0) {
        std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(spawned));
        return finished;
    }
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    finished.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    finished.cpuSeconds = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
    finished.peakKiB = usage.ru_maxrss;
    finished.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return finished;
}

// The demo update source as a child process; ended by its id when the benchmark ends.
class DemoSource {
public:
    explicit DemoSource(const Settings& settings) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        const std::vector<std::string> args{
            settings.demoSource, "--files", settings.files, "--size",         settings.size,
            "--versions",        "1",       "--throttle",   settings.throttle};
        std::vector<char*> argv = Argv(args);
        const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        output_ = fds[0];
        if (spawned != 0)
            throw std::runtime_error("cannot start " + settings.demoSource + ": " + std::strerror(spawned));
        std::string line;  // the first line is "port N"
        char c = 0;
        while (::read(output_, &c, 1) == 1 && c != '\n') line += c;
        if (line.rfind("port ", 0) != 0) throw std::runtime_error("the demo source did not start: " + line);
        port_ = std::stoi(line.substr(5));
    }
    ~DemoSource() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (output_ >= 0) ::close(output_);
    }
    DemoSource(const DemoSource&) = delete;
    DemoSource& operator=(const DemoSource&) = delete;

    QString HostAndPort() const { return QStringLiteral("127.0.0.1:%1").arg(port_); }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    int port_ = 0;
};

// The served version as the difference list holds it.
struct Version {
    std::vector<kelvane::ManifestRow> rows;
    std::int64_t imageBytes = 0;
    std::int64_t largestContent = 0;
};

struct World {
    std::unique_ptr<DemoSource> source;
    std::unique_ptr<QTemporaryDir> cliDirectory;     // kelvane-cli's copy with its Kelvane.ini
    std::unique_ptr<QTemporaryDir> windowDirectory;  // the windows' Kelvane.ini, rewritten per run
    Version version;
    std::string self;
    std::string cli;
};

World& TheWorld() {
    static World world;
    return world;
}

void WriteSettings(const QString& directory, const QString& extra = QString()) {
    const QString host = TheWorld().source->HostAndPort();
    kelvane::FileSystem::WriteFileAtomically(
        directory + QStringLiteral("/Kelvane.ini"),
        QStringLiteral("[Kelvane]\r\nMirrorHost=%1\r\nUpdateHost=%1\r\n%2").arg(host, extra).toUtf8());
}

Version ReadVersion(const QString& scratch) {
    kelvane::HttpClient client;
    const QString base = kelvane::SourceBaseUrl(kSource, TheWorld().source->HostAndPort());
    const QString copy = scratch + QStringLiteral("/manifest.ini");
    kelvane::WriteManifestCopy(copy, client.GetText(kelvane::ManifestUrl(base, kVersion, kPlatform)));
    const kelvane::IniFile manifest(copy);
    Version version;
    for (const QString& section : {kelvane::kCommonSection, kelvane::PlatformSection(kPlatform)}) {
        for (const kelvane::ManifestRow& row : kelvane::ReadManifestSection(manifest, section)) {
            version.rows.push_back(row);
            version.imageBytes += row.imageSize.toLongLong();
            version.largestContent = std::max<std::int64_t>(version.largestContent, row.targetSize.toLongLong());
        }
    }
    return version;
}

// Every file where the manifest puts it, with its size (and digest when asked), and nothing else.
std::optional<std::string> CheckInstallation(const QString& target, bool digests) {
    std::set<QString> expected;
    for (const kelvane::ManifestRow& row : TheWorld().version.rows) {
        const QString path = QDir::cleanPath(target + u'/' + row.installedPath);
        expected.insert(path);
        const QFileInfo info(path);
        if (!info.isFile()) return "missing " + row.installedPath.toStdString();
        if (QString::number(info.size()) != row.targetSize) return "wrong size of " + row.installedPath.toStdString();
        if (digests && kelvane::Md5ToHex(kelvane::FileMd5(path)) != row.targetMd5)
            return "wrong content of " + row.installedPath.toStdString();
    }
    QDirIterator files(target, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = QDir::cleanPath(files.next());
        if (!expected.count(path)) return "left behind: " + path.toStdString();
    }
    return std::nullopt;
}

struct Sample {
    double seconds;
    double cpuSeconds;
    long peakKiB;
};

std::map<std::string, std::vector<Sample>>& Samples() {
    static std::map<std::string, std::vector<Sample>> samples;
    return samples;
}

// One install of the whole version into a fresh directory by one variant.
void BenchInstall(benchmark::State& state, const std::string& name, int jobs) {
    World& world = TheWorld();
    for (auto _ : state) {
        QTemporaryDir target(TheSettings().work + QStringLiteral("/kelvane-cli-bench-XXXXXX"));
        // What the child says (kelvane-cli's summary line, Qt's notes) is shown only when it fails.
        const std::string errors = world.cliDirectory->filePath(QStringLiteral("errors.txt")).toStdString();
        Finished run;
        if (jobs > 0) {
            run = Run({world.cli, "install", "--source", std::to_string(kSource), "--version", kVersion.toStdString(),
                       "--target", target.path().toStdString(), "--jobs", std::to_string(jobs)},
                      errors);
        } else {
            WriteSettings(world.windowDirectory->path(), QStringLiteral("Client=%1\r\n").arg(target.path()));
            run = Run({world.self, "--window-child", world.windowDirectory->path().toStdString()}, errors);
        }
        if (run.exitCode != 0) {
            QFile said(QString::fromStdString(errors));
            if (said.open(QIODevice::ReadOnly)) std::fprintf(stderr, "%s", said.readAll().constData());
            state.SkipWithError("the install failed");
            return;
        }
        if (const auto fault = CheckInstallation(target.path(), Samples()[name].empty())) {
            state.SkipWithError(fault->c_str());
            return;
        }
        state.SetIterationTime(run.seconds);
        state.SetBytesProcessed(world.version.imageBytes);
        state.counters["child_cpu_s"] = run.cpuSeconds;
        state.counters["peak_MiB"] = static_cast<double>(run.peakKiB) / 1024.0;
        Samples()[name].push_back({run.seconds, run.cpuSeconds, run.peakKiB});
    }
}

#ifdef KELVANE_BENCH_WINDOWS
// The windows' install as a user makes it: every step through the windows' own handlers, offscreen.
int WindowChild(const QString& directory) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int argc = 1;
    char name[] = "bench_cli_install";
    char* argv[] = {name, nullptr};
    kelvane::Application application(argc, argv);
    QStringList messages;
    kelvane::Application::SetPresenter([&messages](const QString& message) { messages << message; });

    kelvane::TForm1 main(directory);
    kelvane::Form1 = &main;
    main.ComboBox1->setCurrentIndex(kSource);
    kelvane::Application::RunHandler([&main] { main.ComboBox1Change(); });
    main.ComboBox4->setCurrentIndex(main.VersionDirs.indexOf(kVersion));

    bool installed = false;
    QTimer poll;
    poll.setInterval(2);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        using kelvane::Form2;
        if (!Form2 || !Form2->isVisible() || Form2->Timer1->isActive()) return;
        poll.stop();
        Form2->Button1->click();  // returns once the download window has closed
        installed = true;
        Form2->reject();
    });
    poll.start();
    main.Button3->click();
    for (const QString& message : messages) std::fprintf(stderr, "%s\n", message.toUtf8().constData());
    return installed && messages.isEmpty() ? 0 : 1;
}
#endif

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double MedianSeconds(const std::string& name, bool cpu = false) {
    std::vector<double> values;
    for (const Sample& sample : Samples()[name]) values.push_back(cpu ? sample.cpuSeconds : sample.seconds);
    return Median(values);
}

double PeakMiB(const std::string& name) {
    long peak = 0;
    for (const Sample& sample : Samples()[name]) peak = std::max(peak, sample.peakKiB);
    return static_cast<double>(peak) / 1024.0;
}

void PrintSummary() {
    const Version& version = TheWorld().version;
    std::printf("\nversion %s: %zu files, images %.1f MiB, largest file %.2f MiB; throttle %s per image\n",
                kVersion.toUtf8().constData(), version.rows.size(), static_cast<double>(version.imageBytes) / kMiB,
                static_cast<double>(version.largestContent) / kMiB, TheSettings().throttle.c_str());
    const double eight = MedianSeconds("Install/cli_jobs8");
    for (const char* name : {"Install/cli_jobs8", "Install/cli_jobs1", "Install/window"}) {
        if (Samples()[name].empty()) continue;
        const double seconds = MedianSeconds(name);
        std::printf("%-18s median %7.2f s wall, %6.2f s CPU, peak %6.1f MiB", name, seconds, MedianSeconds(name, true),
                    PeakMiB(name));
        if (eight > 0) std::printf(", %.2fx the time of --jobs 8", seconds / eight);
        std::printf("\n");
    }
    const Finished idle = Run({TheWorld().cli, "--help"});
    std::printf("kelvane-cli --help alone peaks at %.1f MiB; the images held until the unpack phase are %.1f MiB\n",
                static_cast<double>(idle.peakKiB) / 1024.0, static_cast<double>(version.imageBytes) / kMiB);
    if (eight > 0 && !Samples()["Install/cli_jobs1"].empty())
        std::printf("goal: --jobs 8 at least 1.5x faster than --jobs 1: %.2fx\n",
                    MedianSeconds("Install/cli_jobs1") / eight);
}

std::optional<std::string> TakeFlag(int& argc, char** argv, const std::string& name) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind(name + "=", 0) != 0) continue;
        for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
        --argc;
        return arg.substr(name.size() + 1);
    }
    return std::nullopt;
}

std::string Beside(const std::string& self, const char* relative) {
    return QFileInfo(QString::fromStdString(self)).dir().filePath(QString::fromUtf8(relative)).toStdString();
}

}  // namespace

int main(int argc, char** argv) {
#ifdef KELVANE_BENCH_WINDOWS
    if (argc == 3 && std::string(argv[1]) == "--window-child") return WindowChild(QString::fromLocal8Bit(argv[2]));
#endif
    char selfPath[4096] = {};
    if (::readlink("/proc/self/exe", selfPath, sizeof selfPath - 1) <= 0) return 1;
    World& world = TheWorld();
    world.self = selfPath;

    Settings& settings = TheSettings();
    settings.cli = TakeFlag(argc, argv, "--cli").value_or(Beside(world.self, "../bin/kelvane-cli"));
    settings.demoSource =
        TakeFlag(argc, argv, "--demo-source").value_or(Beside(world.self, "../bin/kelvane-demo-source"));
    if (auto value = TakeFlag(argc, argv, "--files")) settings.files = *value;
    if (auto value = TakeFlag(argc, argv, "--size")) settings.size = *value;
    if (auto value = TakeFlag(argc, argv, "--throttle")) settings.throttle = *value;
    if (auto value = TakeFlag(argc, argv, "--repetitions")) settings.repetitions = std::max(1, std::stoi(*value));
    if (auto value = TakeFlag(argc, argv, "--work")) settings.work = QString::fromStdString(*value);
    for (const std::string& program : {settings.cli, settings.demoSource}) {
        if (::access(program.c_str(), X_OK) != 0) {
            std::fprintf(stderr,
                         "%s is missing: build kelvane-cli and kelvane-demo-source first (or pass --cli= and "
                         "--demo-source=)\n",
                         program.c_str());
            return 1;
        }
    }

    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    try {
        world.source = std::make_unique<DemoSource>(settings);
        world.cliDirectory = std::make_unique<QTemporaryDir>(settings.work + QStringLiteral("/kelvane-cli-exe-XXXXXX"));
        world.windowDirectory =
            std::make_unique<QTemporaryDir>(settings.work + QStringLiteral("/kelvane-window-exe-XXXXXX"));
        // kelvane-cli reads Kelvane.ini beside itself, so it runs from a copy in a directory of its own.
        world.cli = world.cliDirectory->filePath(QStringLiteral("kelvane-cli")).toStdString();
        if (!QFile::copy(QString::fromStdString(settings.cli), QString::fromStdString(world.cli)))
            throw std::runtime_error("cannot copy " + settings.cli);
        WriteSettings(world.cliDirectory->path());
        world.version = ReadVersion(world.cliDirectory->path());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "set-up failed: %s\n", error.what());
        return 1;
    }

    // The demo source compresses each image on its first request; one unmeasured install warms it up.
    {
        QTemporaryDir warm(settings.work + QStringLiteral("/kelvane-cli-warm-XXXXXX"));
        const Finished run = Run({world.cli, "install", "--source", std::to_string(kSource), "--version",
                                  kVersion.toStdString(), "--target", warm.path().toStdString(), "--jobs", "8"},
                                 world.cliDirectory->filePath(QStringLiteral("errors.txt")).toStdString());
        if (run.exitCode != 0) {
            std::fprintf(stderr, "the warm-up install failed\n");
            return 1;
        }
    }

    struct Variant {
        const char* name;
        int jobs;  // 0: the windows
    };
    std::vector<Variant> variants{{"Install/cli_jobs8", 8}, {"Install/cli_jobs1", 1}};
#ifdef KELVANE_BENCH_WINDOWS
    variants.push_back({"Install/window", 0});
#else
    std::printf("built without the windows: Install/window is left out\n");
#endif
    for (int repetition = 0; repetition < settings.repetitions; ++repetition) {
        // A different order each time, so that no variant always follows the same one.
        std::rotate(variants.begin(), variants.begin() + (repetition % variants.size()), variants.end());
        for (const Variant& variant : variants) {
            benchmark::RegisterBenchmark(
                variant.name, [variant](benchmark::State& state) { BenchInstall(state, variant.name, variant.jobs); })
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kSecond);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintSummary();
    return 0;
}
