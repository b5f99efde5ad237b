// Installs a generated client version (about 1,500 files and 100 MB of images) from the demo update source, which runs
// as a process of its own on 127.0.0.1, into an empty directory: every row is missing, so every image is fetched.
//
// - Install/Kelvane: the core install path the download window orders (PlanInstall, then InstallImages: every
//   image in list order into a spool file, unpacked on a second thread into a pending file as the next ones arrive,
//   checked against its trailer, "Ziel-Größe" and "Ziel-MD5"; one flush, then the renames in list order).
//   It runs in a child process (this program started again with --install-child), which reports its own peak
//   resident memory (VmHWM), so the figure is the install's own.
// - Install/CurlAndGzip: the peer. curl fetches the same URLs over one connection (one config file of url/output
//   pairs, --create-dirs) into "<destination>.gzimg" files, then one gzip -d unpacks them all into place.
// - Install/CurlAndGzipSynchronous: the same with gzip -d --synchronous, which flushes every file to the disk as the
//   install does before it renames a file into place: the peer with the same promise about a crash.
// - Install/CurlParallelGzipSync: curl with eight transfers at once (--parallel --parallel-max 8), then gzip -d, then
//   one sync: the same promise paid once, as the install pays it.
//
// Both run in the same process tree against the same server, their repetitions interleaved at random. After each
// run every installed file is checked against the manifest (sizes; MD5 as well on each peer's first run). The summary
// at the end gives the median wall times, the ratio to the peer, and the install's peak memory against the images
// plus twice the largest inflated file.
#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Error.h"
#include "core/ImageDownloads.h"
#include "core/InstallPlan.h"
#include "core/InstallSession.h"
#include "core/ManifestCopy.h"
#include "core/UpdateUrls.h"
#include "platform/HttpClient.h"
#include "support/BenchSupport.h"

namespace {

using namespace kelvane::bench;
using kelvane::Error;

constexpr int kUpdateHostSource = 1;
const QString kPlatform = QStringLiteral("win32");
const QString kVersion = QStringLiteral("1000");  // the demo's first (and here only) version

struct Settings {
    int files = 1500;
    std::string averageSize = "124K";  // of an installed file; gives about 100 MB of images
    int repetitions = 5;
    QString workDirectory = QDir::tempPath();
    std::string throttle;    // bytes per second for every image body, as the demo source reads it; empty = unpaced
    std::string demoSource;  // the demo source's executable
};

Settings& TheSettings() {
    static Settings settings;
    return settings;
}

QString BaseUrl(const DemoSource& source) {
    return kelvane::SourceBaseUrl(kUpdateHostSource, source.HostAndPort());
}

std::vector<kelvane::InstallRow> InstallRows(const ServedVersion& version) {
    std::vector<kelvane::InstallRow> install;
    for (const auto& [section, row] : version.rows)
        install.push_back({row.installedPath, section, row.imagePath, row.imageSize, row.targetSize, row.targetMd5});
    return install;
}

// The peak resident memory of this process since its exec, from the kernel's own count (VmHWM). The rusage that
// wait4 reports for a spawned child cannot serve: at exec the kernel folds the high-water mark of the address space
// the child leaves into the child's figure, and posix_spawn leaves the spawning process's own, so every child
// would seem to hold at least what this bench holds (its copy of a large manifest, among others).
long OwnPeakKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
    return 0;
}

// The child's work: what the download window does with every row checked, without the window. The wall time of its
// two phases goes to phasesPath, followed by its own peak memory in KiB.
int InstallChild(const QString& manifestPath, const QString& baseUrl, const QString& target,
                 const QString& phasesPath) {
    try {
        const auto start = Clock::now();
        const kelvane::InstallPlan plan =
            kelvane::PlanInstall(InstallRows(ReadServedVersion(manifestPath, kPlatform)), target, baseUrl, kVersion);
        kelvane::HttpClient client;
        // The images are unpacked on a second thread while the next ones arrive; the second phase is what is left
        // after the last download: the rest of the unpacking, the flush and the renames.
        auto downloaded = start;
        kelvane::InstallImages(
            plan, {&client}, {},
            [&](const kelvane::DownloadStatus& status) {
                if (status.filesDone == plan.images.size() && downloaded == start) downloaded = Clock::now();
            },
            std::chrono::milliseconds(5));
        const auto written = Clock::now();
        QFile phases(phasesPath);
        if (phases.open(QIODevice::WriteOnly | QIODevice::Truncate))
            phases.write(QByteArray::number(std::chrono::duration<double>(downloaded - start).count()) + ' ' +
                         QByteArray::number(std::chrono::duration<double>(written - downloaded).count()) + ' ' +
                         QByteArray::number(OwnPeakKiB()));
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "install failed: %s\n", error.what());
        return 1;
    }
}

struct World {
    std::unique_ptr<DemoSource> source;
    QTemporaryDir scratch;  // the manifest's copy and the peer's config
    QString manifestPath;
    ServedVersion version;
    std::string self;
};

World& TheWorld() {
    static World world;
    return world;
}

void BM_InstallKelvane(benchmark::State& state) {
    World& world = TheWorld();
    for (auto _ : state) {
        QTemporaryDir target(TheSettings().workDirectory + QStringLiteral("/kelvane-install-XXXXXX"));
        const QString phasesPath = world.scratch.filePath(QStringLiteral("phases"));
        const Finished run =
            Run({world.self, "--install-child", world.manifestPath.toStdString(), BaseUrl(*world.source).toStdString(),
                 target.path().toStdString(), phasesPath.toStdString()},
                Output::Kept);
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
        QFile phases(phasesPath);
        QList<QByteArray> parts;
        if (phases.open(QIODevice::ReadOnly)) parts = phases.readAll().split(' ');
        if (parts.size() != 3) {
            state.SkipWithError("the install left no phases");
            return;
        }
        Record(state, "Install/Kelvane", {run.seconds, run.cpuSeconds, parts[2].toLong()}, world.version.imageBytes);
        Samples()["download"].push_back({parts[0].toDouble(), 0, 0});
        Samples()["unpack and write"].push_back({parts[1].toDouble(), 0, 0});
    }
}

// How the peer fetches and keeps its promise about a crash.
enum class Peer {
    OneConnection,  // curl over one connection, then gzip -d
    Synchronous,    // the same with gzip -d --synchronous, which flushes every file as it writes it
    ParallelSync,   // curl --parallel --parallel-max 8, then gzip -d, then one sync: the install's own order
};

void BM_InstallCurlAndGzip(benchmark::State& state, Peer peer) {
    const bool synchronous = peer == Peer::Synchronous;
    const std::string name = peer == Peer::Synchronous    ? "Install/CurlAndGzipSynchronous"
                             : peer == Peer::ParallelSync ? "Install/CurlParallelGzipSync"
                                                          : "Install/CurlAndGzip";
    World& world = TheWorld();
    const QString baseUrl = BaseUrl(*world.source);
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

        const Finished fetch = peer == Peer::ParallelSync
                                   ? Run({"curl", "-s", "-S", "-f", "--parallel", "--parallel-max", "8", "--http1.1",
                                          "--create-dirs", "-K", configPath.toStdString()})
                                   : Run({"curl", "-s", "-S", "-f", "--no-parallel", "--http1.1", "--create-dirs", "-K",
                                          configPath.toStdString()});
        Finished unpack = fetch.exitCode == 0 ? Run(gzip) : Finished{};
        if (peer == Peer::ParallelSync && unpack.exitCode == 0) {
            const Finished flushed = Run({"sync"});
            unpack.seconds += flushed.seconds;
            unpack.cpuSeconds += flushed.cpuSeconds;
        }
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
        Record(state, name,
               {fetch.seconds + unpack.seconds, fetch.cpuSeconds + unpack.cpuSeconds,
                std::max(fetch.peakKiB, unpack.peakKiB)},
               world.version.imageBytes);
        Samples()["curl"].push_back({fetch.seconds, fetch.cpuSeconds, fetch.peakKiB});
        Samples()[synchronous                  ? "gzip -d --synchronous"
                  : peer == Peer::ParallelSync ? "gzip -d + sync"
                                               : "gzip -d"]
            .push_back({unpack.seconds, unpack.cpuSeconds, unpack.peakKiB});
    }
}

void PrintSummary() {
    const ServedVersion& version = TheWorld().version;
    if (!TheSettings().throttle.empty())
        std::printf("\nevery image body paced at %s bytes per second", TheSettings().throttle.c_str());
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
                                     {"Install/CurlAndGzipSynchronous", "gzip -d --synchronous"},
                                     {"Install/CurlParallelGzipSync", "gzip -d + sync"}}) {
        const double wall = MedianSeconds(peer);
        const double cpu = MedianSeconds(peer, true);
        if (wall <= 0) continue;
        std::printf("  curl + %-24s %7.3f s %7.3f s  (%s %.3f s); Kelvane takes %.2fx its wall time, %.2fx its CPU\n",
                    gzip.c_str(), wall, cpu, gzip.c_str(), MedianSeconds(gzip), ours / wall, oursCpu / cpu);
    }
    std::printf("  curl alone                      %7.3f s %7.3f s\n", MedianSeconds("curl"),
                MedianSeconds("curl", true));
    // The cost of one file: what a version of many small files pays on top of its bytes.
    const double files = static_cast<double>(version.rows.size());
    std::printf("per file (median wall / files):");
    for (const auto& [name, label] : {std::pair<std::string, std::string>{"Install/Kelvane", "Kelvane"},
                                      {"Install/CurlAndGzip", "curl + gzip -d"},
                                      {"Install/CurlAndGzipSynchronous", "curl + gzip -d --synchronous"},
                                      {"Install/CurlParallelGzipSync", "curl --parallel-max 8 + gzip -d + sync"}}) {
        const double wall = MedianSeconds(name);
        if (wall > 0) std::printf("  %s %.0f us;", label.c_str(), wall / files * 1e6);
    }
    std::printf("\n");
    std::printf("goal: Kelvane within 0.5x the wall time of curl --parallel-max 8 + gzip -d + sync\n");

    // Start-up alone: the same child with nothing to do.
    const QString idlePath = TheWorld().scratch.filePath(QStringLiteral("idle-peak"));
    Run({TheWorld().self, "--idle-child", idlePath.toStdString()});
    QFile idle(idlePath);
    const double startup = idle.open(QIODevice::ReadOnly) ? idle.readAll().toDouble() / 1024.0 : 0;
    const double bound = static_cast<double>(version.imageBytes + 2 * version.largestContent) / kMiB;
    const double peak = PeakMiB("Install/Kelvane");
    // The peers' figure comes from wait4 and so is at least what this bench held when it started them.
    std::printf(
        "peak memory: Kelvane %.1f MiB (a child that only starts: %.1f MiB); curl + gzip -d at most %.1f MiB (wait4: "
        "includes this bench's own peak)\n",
        peak, startup, PeakMiB("Install/CurlAndGzip"));
    std::printf(
        "images + 2 x largest file = %.1f MiB; Kelvane's peak is %+.1f MiB from it (goal: at most 64 MiB in "
        "all, whatever the size of the update)\n",
        bound, peak - bound);
}

std::string DefaultDemoSource(const std::string& self) {
    if (const char* given = std::getenv("KELVANE_DEMO_SOURCE")) return given;
    return Beside(self, "../bin/kelvane-demo-source");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "--install-child")
        return InstallChild(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                            QString::fromLocal8Bit(argv[4]), QString::fromLocal8Bit(argv[5]));
    if (argc == 3 && std::string(argv[1]) == "--idle-child") {
        kelvane::HttpClient client;  // what every install has loaded and set up before its first byte
        QFile peak(QString::fromLocal8Bit(argv[2]));
        return peak.open(QIODevice::WriteOnly | QIODevice::Truncate) && peak.write(QByteArray::number(OwnPeakKiB())) > 0
                   ? 0
                   : 1;
    }

    Settings& settings = TheSettings();
    World& world = TheWorld();
    world.self = SelfPath(argv[0]);
    if (auto value = TakeFlag(argc, argv, "--files")) settings.files = std::stoi(*value);
    if (auto value = TakeFlag(argc, argv, "--size")) settings.averageSize = *value;
    if (auto value = TakeFlag(argc, argv, "--repetitions")) settings.repetitions = std::stoi(*value);
    if (auto value = TakeFlag(argc, argv, "--work-dir")) settings.workDirectory = QString::fromStdString(*value);
    if (auto value = TakeFlag(argc, argv, "--throttle")) settings.throttle = *value;
    settings.demoSource = TakeFlag(argc, argv, "--demo-source").value_or(DefaultDemoSource(world.self));
    if (!QFileInfo(QString::fromStdString(settings.demoSource)).isExecutable()) {
        std::fprintf(stderr,
                     "The demo update source is missing: %s\nBuild it (target kelvane-demo-source) or name it with "
                     "--demo-source=PATH.\n",
                     settings.demoSource.c_str());
        return 2;
    }

    try {
        std::vector<std::string> sourceArgs = {
            settings.demoSource, "--files", std::to_string(settings.files), "--size", settings.averageSize,
            "--versions",        "1"};
        if (!settings.throttle.empty()) {
            sourceArgs.push_back("--throttle");
            sourceArgs.push_back(settings.throttle);
        }
        world.source = std::make_unique<DemoSource>(sourceArgs);
        kelvane::HttpClient client;
        const QString manifest = client.GetText(kelvane::ManifestUrl(BaseUrl(*world.source), kVersion, kPlatform));
        world.manifestPath = world.scratch.filePath(QStringLiteral("Kelvane.tmp"));
        kelvane::WriteManifestCopy(world.manifestPath, manifest);
        world.version = ReadServedVersion(world.manifestPath, kPlatform);
        // The demo source compresses an image when it is first asked for: ask for all of them once, untimed.
        QByteArray warm;
        for (const auto& [section, row] : world.version.rows) {
            warm.clear();
            client.GetToStream(kelvane::ImageUrl(BaseUrl(*world.source), kVersion, section, row.imagePath), warm);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "cannot set up the served version: %s\n", error.what());
        return 2;
    }

    for (auto* bench :
         {benchmark::RegisterBenchmark("Install/Kelvane", BM_InstallKelvane),
          benchmark::RegisterBenchmark("Install/CurlAndGzip", BM_InstallCurlAndGzip, Peer::OneConnection),
          benchmark::RegisterBenchmark("Install/CurlAndGzipSynchronous", BM_InstallCurlAndGzip, Peer::Synchronous),
          benchmark::RegisterBenchmark("Install/CurlParallelGzipSync", BM_InstallCurlAndGzip, Peer::ParallelSync)}) {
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
