// Installs a generated client version (about 1,500 files and 100 MB of images) from the demo update source, which runs
// as a process of its own on 127.0.0.1, into an empty directory: every row is missing, so every image is fetched.
//
// - Install/Kelvane: the core install path the download window orders (PlanInstall, then HttpClient::GetToStream of
//   every image in list order into memory, then UnpackAndWriteAll: adapter, inflate, trailer check, atomic write).
//   It runs in a child process (this program started again with --install-child), so its peak resident memory is
//   the install's own.
// - Install/CurlAndGzip: the peer. curl fetches the same URLs over one connection (one config file of url/output
//   pairs, --create-dirs) into "<destination>.gzimg" files, then one gzip -d unpacks them all into place.
// - Install/CurlAndGzipSynchronous: the same with gzip -d --synchronous, which flushes every file to the disk as the
//   install does before it renames a file into place: the peer with the same promise about a crash.
//
// Both run in the same process tree against the same server, their repetitions interleaved at random. After each
// run every installed file is checked against the manifest (sizes; MD5 as well on each peer's first run). The summary
// at the end gives the median wall times, the ratio to the peer, and the install's peak memory against the images
// plus twice the largest inflated file.
#include <benchmark/benchmark.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/Error.h"
#include "core/InstallPlan.h"
#include "core/Manifest.h"
#include "core/UpdateUrls.h"
#include "digest/md5.h"
#include "platform/FileSystem.h"
#include "platform/HttpClient.h"
#include "platform/IniFile.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using kelvane::Error;

constexpr int kUpdateHostSource = 1;
const QString kPlatform = QStringLiteral("win32");
const QString kVersion = QStringLiteral("1000");  // the demo's first (and here only) version
constexpr double kMiB = 1024.0 * 1024.0;

struct Settings {
    int files = 1500;
    std::string averageSize = "124K";  // of an installed file; gives about 100 MB of images
    int repetitions = 5;
    QString workDirectory = QDir::tempPath();
    std::string demoSource;  // the demo source's executable
};

Settings& TheSettings() {
    static Settings settings;
    return settings;
}

// How a process that this program started ended: its wall time and its own peak resident memory.
struct Finished {
    double seconds = 0;
    double cpuSeconds = 0;  // user and system time of the process itself
    long peakKiB = 0;
    int exitCode = -1;
};

double Seconds(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

std::vector<char*> Argv(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Runs a program to its end; standard output goes to /dev/null unless kept.
Finished Run(const std::vector<std::string>& args, bool keepOutput = false) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!keepOutput) posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv = Argv(args);
    const auto start = Clock::now();
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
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

// The demo update source as a child process, ended by its id when the benchmark ends.
class DemoSource {
public:
    DemoSource(const Settings& settings) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        const std::vector<std::string> args = {
            settings.demoSource, "--files", std::to_string(settings.files), "--size", settings.averageSize,
            "--versions",        "1"};
        std::vector<char*> argv = Argv(args);
        const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        output_ = fds[0];
        if (spawned != 0)
            throw std::runtime_error("cannot start " + settings.demoSource + ": " + std::strerror(spawned));
        // The first line is "port N".
        std::string line;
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

    // Why the server no longer answers, if it has ended.
    std::string Ended() {
        int status = 0;
        if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != pid_) return {};
        pid_ = -1;
        return WIFSIGNALED(status) ? "the demo source was ended by signal " + std::to_string(WTERMSIG(status))
                                   : "the demo source ended with exit code " + std::to_string(WEXITSTATUS(status));
    }

    QString BaseUrl() const {
        return kelvane::SourceBaseUrl(kUpdateHostSource, QStringLiteral("127.0.0.1:%1").arg(port_));
    }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    int port_ = 0;
};

// The manifest's rows of both sections, read from its copy on disk as the difference window reads them.
std::vector<std::pair<QString, kelvane::ManifestRow>> ReadRows(const QString& manifestPath) {
    const kelvane::IniFile manifest(manifestPath);
    std::vector<std::pair<QString, kelvane::ManifestRow>> rows;
    for (const QString& section : {kelvane::kCommonSection, kelvane::PlatformSection(kPlatform)}) {
        for (const QString& key : manifest.ReadSectionKeys(section)) {
            if (auto row = kelvane::ManifestRowFromEntry(key, manifest.ReadString(section, key, QString())))
                rows.emplace_back(section, *row);
        }
    }
    return rows;
}

std::vector<kelvane::InstallRow> InstallRows(const std::vector<std::pair<QString, kelvane::ManifestRow>>& rows) {
    std::vector<kelvane::InstallRow> install;
    for (const auto& [section, row] : rows)
        install.push_back({row.installedPath, section, row.imagePath, row.imageSize});
    return install;
}

// The child's work: what the download window does with every row checked, without the window. The wall time of its
// two phases goes to phasesPath.
int InstallChild(const QString& manifestPath, const QString& baseUrl, const QString& target,
                 const QString& phasesPath) {
    try {
        const auto start = Clock::now();
        const kelvane::InstallPlan plan =
            kelvane::PlanInstall(InstallRows(ReadRows(manifestPath)), target, baseUrl, kVersion);
        kelvane::HttpClient client;
        std::vector<QByteArray> images(plan.images.size());
        for (std::size_t i = 0; i < plan.images.size(); ++i) {
            kelvane::PrepareDestination(plan.images[i]);
            client.GetToStream(plan.images[i].url, images[i]);
        }
        const auto downloaded = Clock::now();
        kelvane::UnpackAndWriteAll(plan, images);
        const auto written = Clock::now();
        QFile phases(phasesPath);
        if (phases.open(QIODevice::WriteOnly | QIODevice::Truncate))
            phases.write(QByteArray::number(std::chrono::duration<double>(downloaded - start).count()) + ' ' +
                         QByteArray::number(std::chrono::duration<double>(written - downloaded).count()));
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "install failed: %s\n", error.what());
        return 1;
    }
}

// What the benchmark needs to know about the served version.
struct Version {
    QString manifestPath;
    std::vector<std::pair<QString, kelvane::ManifestRow>> rows;
    std::int64_t imageBytes = 0;
    std::int64_t contentBytes = 0;
    std::int64_t largestContent = 0;
    std::int64_t largestImage = 0;
};

struct World {
    std::unique_ptr<DemoSource> source;
    QTemporaryDir scratch;  // the manifest's copy and the peer's config
    Version version;
    std::string self;
};

World& TheWorld() {
    static World world;
    return world;
}

// Every file is where the manifest puts it, with its size (and digest when asked), and nothing else is there.
std::optional<std::string> CheckInstallation(const QString& target, const Version& version, bool digests) {
    std::set<QString> expected;
    for (const auto& [section, row] : version.rows) {
        const QString path = target + u'/' + row.installedPath;
        expected.insert(QDir::cleanPath(path));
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

void Record(benchmark::State& state, const char* name, double seconds, double cpuSeconds, long peakKiB) {
    state.SetIterationTime(seconds);
    state.SetBytesProcessed(TheWorld().version.imageBytes);
    state.counters["child_cpu_s"] = cpuSeconds;
    state.counters["peak_MiB"] = static_cast<double>(peakKiB) / 1024.0;
    Samples()[name].push_back({seconds, cpuSeconds, peakKiB});
}

void BM_InstallKelvane(benchmark::State& state) {
    World& world = TheWorld();
    for (auto _ : state) {
        QTemporaryDir target(TheSettings().workDirectory + QStringLiteral("/kelvane-install-XXXXXX"));
        const QString phasesPath = world.scratch.filePath(QStringLiteral("phases"));
        const Finished run =
            Run({world.self, "--install-child", world.version.manifestPath.toStdString(),
                 world.source->BaseUrl().toStdString(), target.path().toStdString(), phasesPath.toStdString()},
                true);
        if (run.exitCode != 0) {
            const std::string why = "the install failed " + world.source->Ended();
            state.SkipWithError(why.c_str());
            return;
        }
        const bool first = Samples()["Install/Kelvane"].empty();
        if (const auto fault = CheckInstallation(target.path(), world.version, first)) {
            state.SkipWithError(fault->c_str());
            return;
        }
        Record(state, "Install/Kelvane", run.seconds, run.cpuSeconds, run.peakKiB);
        QFile phases(phasesPath);
        if (phases.open(QIODevice::ReadOnly)) {
            const QList<QByteArray> parts = phases.readAll().split(' ');
            if (parts.size() == 2) {
                Samples()["download"].push_back({parts[0].toDouble(), 0, 0});
                Samples()["unpack and write"].push_back({parts[1].toDouble(), 0, 0});
            }
        }
    }
}

// synchronous: gzip flushes every file it writes to the disk, as the install does before its rename.
void BM_InstallCurlAndGzip(benchmark::State& state, bool synchronous) {
    const std::string name = synchronous ? "Install/CurlAndGzipSynchronous" : "Install/CurlAndGzip";
    World& world = TheWorld();
    const QString baseUrl = world.source->BaseUrl();
    for (auto _ : state) {
        QTemporaryDir target(TheSettings().workDirectory + QStringLiteral("/kelvane-peer-XXXXXX"));
        QByteArray config;
        std::vector<std::string> gzip = {"gzip", "-d", "-q", "-S", ".gzimg"};
        if (synchronous) gzip.push_back("--synchronous");
        gzip.push_back("--");
        for (const auto& [section, row] : world.version.rows) {
            const QString packed = target.path() + u'/' + row.installedPath + QStringLiteral(".gzimg");
            config += "url = \"" + kelvane::ImageUrl(baseUrl, kVersion, section, row.imagePath).toUtf8() + "\"\n";
            config += "output = \"" + packed.toUtf8() + "\"\n";
            gzip.push_back(packed.toStdString());
        }
        const QString configPath = world.scratch.filePath(QStringLiteral("curl.cfg"));
        QFile file(configPath);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(config) != config.size()) {
            state.SkipWithError("cannot write curl's config");
            return;
        }
        file.close();

        const Finished fetch = Run(
            {"curl", "-s", "-S", "-f", "--no-parallel", "--http1.1", "--create-dirs", "-K", configPath.toStdString()});
        const Finished unpack = fetch.exitCode == 0 ? Run(gzip) : Finished{};
        if (fetch.exitCode != 0 || unpack.exitCode != 0) {
            const std::string why = "curl or gzip failed " + world.source->Ended();
            state.SkipWithError(why.c_str());
            return;
        }
        const bool first = Samples()[name].empty();
        if (const auto fault = CheckInstallation(target.path(), world.version, first)) {
            state.SkipWithError(fault->c_str());
            return;
        }
        Record(state, name.c_str(), fetch.seconds + unpack.seconds, fetch.cpuSeconds + unpack.cpuSeconds,
               std::max(fetch.peakKiB, unpack.peakKiB));
        Samples()["curl"].push_back({fetch.seconds, fetch.cpuSeconds, fetch.peakKiB});
        Samples()[synchronous ? "gzip -d --synchronous" : "gzip -d"].push_back(
            {unpack.seconds, unpack.cpuSeconds, unpack.peakKiB});
    }
}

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
    std::printf(
        "\nversion: %zu files, images %.1f MiB, installed %.1f MiB, largest file %.1f MiB, largest image %.1f MiB\n",
        version.rows.size(), static_cast<double>(version.imageBytes) / kMiB,
        static_cast<double>(version.contentBytes) / kMiB, static_cast<double>(version.largestContent) / kMiB,
        static_cast<double>(version.largestImage) / kMiB);
    const double ours = MedianSeconds("Install/Kelvane");
    const double oursCpu = MedianSeconds("Install/Kelvane", true);
    std::printf("median times (wall, then CPU of the processes):\n");
    std::printf("  Kelvane                         %7.3f s %7.3f s  (download %.3f s, unpack and write %.3f s)\n", ours,
                oursCpu, MedianSeconds("download"), MedianSeconds("unpack and write"));
    for (const auto& [peer, gzip] : {std::pair<std::string, std::string>{"Install/CurlAndGzip", "gzip -d"},
                                     {"Install/CurlAndGzipSynchronous", "gzip -d --synchronous"}}) {
        const double wall = MedianSeconds(peer);
        const double cpu = MedianSeconds(peer, true);
        if (wall <= 0) continue;
        std::printf("  curl + %-24s %7.3f s %7.3f s  (%s %.3f s); Kelvane takes %.2fx its wall time, %.2fx its CPU\n",
                    gzip.c_str(), wall, cpu, gzip.c_str(), MedianSeconds(gzip), ours / wall, oursCpu / cpu);
    }
    std::printf("  curl alone                      %7.3f s %7.3f s\n", MedianSeconds("curl"),
                MedianSeconds("curl", true));
    std::printf("goal: Kelvane within 1.20x the wall time of curl + gzip -d\n");

    // Start-up alone: the same child with nothing to do.
    const double startup = static_cast<double>(Run({TheWorld().self, "--idle-child"}).peakKiB) / 1024.0;
    const double bound = static_cast<double>(version.imageBytes + 2 * version.largestContent) / kMiB;
    const double peak = PeakMiB("Install/Kelvane");
    std::printf("peak memory: Kelvane %.1f MiB (a child that only starts: %.1f MiB), curl + gzip -d %.1f MiB\n", peak,
                startup, PeakMiB("Install/CurlAndGzip"));
    std::printf("images + 2 x largest file = %.1f MiB; Kelvane's peak is %+.1f MiB from it (goal: at most +40 MiB)\n",
                bound, peak - bound);
}

std::optional<std::string> ArgumentValue(int& argc, char** argv, const std::string& name) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind(name + "=", 0) != 0) continue;
        std::string value = arg.substr(name.size() + 1);
        for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
        --argc;
        return value;
    }
    return std::nullopt;
}

std::string DefaultDemoSource(const std::string& self) {
    if (const char* given = std::getenv("KELVANE_DEMO_SOURCE")) return given;
    // The build puts benches in <build>/bench and tools' programs in <build>/bin.
    return QFileInfo(QString::fromStdString(self))
        .dir()
        .filePath(QStringLiteral("../bin/kelvane-demo-source"))
        .toStdString();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "--install-child")
        return InstallChild(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                            QString::fromLocal8Bit(argv[4]), QString::fromLocal8Bit(argv[5]));
    if (argc == 2 && std::string(argv[1]) == "--idle-child") {
        kelvane::HttpClient client;  // what every install has loaded and set up before its first byte
        return 0;
    }

    Settings& settings = TheSettings();
    char selfPath[4096] = {};
    const ssize_t length = ::readlink("/proc/self/exe", selfPath, sizeof selfPath - 1);
    World& world = TheWorld();
    world.self = length > 0 ? std::string(selfPath, static_cast<std::size_t>(length)) : std::string(argv[0]);
    if (auto value = ArgumentValue(argc, argv, "--files")) settings.files = std::stoi(*value);
    if (auto value = ArgumentValue(argc, argv, "--size")) settings.averageSize = *value;
    if (auto value = ArgumentValue(argc, argv, "--repetitions")) settings.repetitions = std::stoi(*value);
    if (auto value = ArgumentValue(argc, argv, "--work-dir")) settings.workDirectory = QString::fromStdString(*value);
    settings.demoSource = ArgumentValue(argc, argv, "--demo-source").value_or(DefaultDemoSource(world.self));
    if (!QFileInfo(QString::fromStdString(settings.demoSource)).isExecutable()) {
        std::fprintf(stderr,
                     "The demo update source is missing: %s\nBuild it (target kelvane-demo-source) or name it with "
                     "--demo-source=PATH.\n",
                     settings.demoSource.c_str());
        return 2;
    }

    try {
        world.source = std::make_unique<DemoSource>(settings);
        kelvane::HttpClient client;
        const QString manifest = client.GetText(kelvane::ManifestUrl(world.source->BaseUrl(), kVersion, kPlatform));
        world.version.manifestPath = world.scratch.filePath(QStringLiteral("Kelvane.tmp"));
        kelvane::FileSystem::WriteTextLines(world.version.manifestPath, kelvane::FileSystem::SplitIntoLines(manifest));
        world.version.rows = ReadRows(world.version.manifestPath);
        for (const auto& [section, row] : world.version.rows) {
            world.version.imageBytes += row.imageSize.toLongLong();
            world.version.contentBytes += row.targetSize.toLongLong();
            world.version.largestContent =
                std::max<std::int64_t>(world.version.largestContent, row.targetSize.toLongLong());
            world.version.largestImage = std::max<std::int64_t>(world.version.largestImage, row.imageSize.toLongLong());
        }
        // The demo source compresses an image when it is first asked for: ask for all of them once, untimed.
        QByteArray warm;
        for (const auto& [section, row] : world.version.rows) {
            warm.clear();
            client.GetToStream(kelvane::ImageUrl(world.source->BaseUrl(), kVersion, section, row.imagePath), warm);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "cannot set up the served version: %s\n", error.what());
        return 2;
    }

    for (auto* bench : {benchmark::RegisterBenchmark("Install/Kelvane", BM_InstallKelvane),
                        benchmark::RegisterBenchmark("Install/CurlAndGzip", BM_InstallCurlAndGzip, false),
                        benchmark::RegisterBenchmark("Install/CurlAndGzipSynchronous", BM_InstallCurlAndGzip, true)}) {
        bench->UseManualTime()->Iterations(1)->Repetitions(settings.repetitions)->Unit(benchmark::kMillisecond);
    }
    // Interleaved, so that a busy moment of the shared machine does not fall on one peer only.
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.push_back(interleave.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintSummary();
    world.source.reset();
    return 0;
}
