// Installs a generated client version (about 1,500 files and 100 MB of images) from the demo update source, which runs
// as a process of its own on 127.0.0.1, into an empty directory: every row is missing, so every image is fetched.
//
// - Install/Kelvane: the core install path the download window orders with Downloads=1 (PlanInstall, then
//   InstallImages with one client: every image in list order into a spool file, unpacked on a second thread into a
//   pending file as the next ones arrive, checked against its trailer, "Ziel-Größe" and "Ziel-MD5"; one flush, then
//   the renames in list order). It runs in a child process (this program started again with --install-child), which
//   reports its own peak resident memory (VmHWM), so the figure is the install's own.
// - Install/KelvaneDownloads4: the same with four clients, as the window runs it with Downloads=4 (its default).
// - Install/CurlAndGzip: the peer. curl fetches the same URLs over one connection (one config file of url/output
//   pairs, --create-dirs) into "<destination>.gzimg" files, then one gzip -d unpacks them all into place.
// - Install/CurlAndGzipSynchronous: the same with gzip -d --synchronous, which flushes every file to the disk as the
//   install does before it renames a file into place: the peer with the same promise about a crash.
// - Install/CurlParallelGzipSync: curl with eight transfers at once (--parallel --parallel-max 8), then gzip -d, then
//   one sync: the same promise paid once, as the install pays it.
// - Install/CurlParallel4Gzip: curl with four transfers at once, then gzip -d: the peer of four downloads. A sync
//   after it is timed on its own ("sync after curl -Z 4 + gzip -d"), so the summary can give the peer with and
//   without the flush the install pays.
//
// Every peer's curl and gzip run under /usr/bin/time, so their peak memory is their own. All variants run in the same
// process tree against the same server, their repetitions interleaved at random; each install child gets a fresh
// cache directory (XDG_CACHE_HOME, where its spool lives). After each run every installed file is checked against
// the manifest (sizes; MD5 as well on each variant's first run). The summary at the end gives the median wall times,
// the ratio to the peer, and the install's peak memory against the images plus twice the largest inflated file.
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
#include "core/source/ManifestCopy.h"
#include "core/source/UpdateUrls.h"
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

// The install with this many downloads at once; 1 is the window's one-at-a-time order.
void BM_InstallKelvane(benchmark::State& state, int clients, bool imageCache) {
    World& world = TheWorld();
    const std::string name = (clients == 1 ? "Install/Kelvane" : "Install/KelvaneDownloads" + std::to_string(clients)) +
                             (imageCache ? "Cache" : "");
    const std::string suffix = (clients == 1 ? "" : " (" + std::to_string(clients) + ")") +
                               (imageCache ? " (cache)" : "");
    const InstallJob job{.self = world.self,
                         .manifestPath = world.manifestPath,
                         .baseUrl = BaseUrl(*world.source),
                         .version = kVersion,
                         .platform = kPlatform,
                         .workDirectory = TheSettings().workDirectory,
                         .clients = clients,
                         .imageCache = imageCache};
    for (auto _ : state) {
        const InstallRun install = RunInstall(job, world.version, Samples()[name].empty());
        if (!install.fault.empty()) {
            const std::string why = install.fault + " " + world.source->Ended();
            state.SkipWithError(why.c_str());
            return;
        }
        Record(state, name, {install.run.seconds, install.run.cpuSeconds, install.peakKiB}, world.version.imageBytes);
        Samples()["download" + suffix].push_back({install.downloadSeconds, 0, 0});
        Samples()["unpack and write" + suffix].push_back({install.restSeconds, 0, 0});
    }
}

// How the peer fetches and keeps its promise about a crash.
enum class Peer {
    OneConnection,  // curl over one connection, then gzip -d
    Synchronous,    // the same with gzip -d --synchronous, which flushes every file as it writes it
    ParallelSync,   // curl --parallel --parallel-max 8, then gzip -d, then one sync: the install's own order
    Parallel4,      // curl --parallel --parallel-max 4, then gzip -d; the sync after it is timed on its own
};

void BM_InstallCurlAndGzip(benchmark::State& state, Peer peer) {
    const bool synchronous = peer == Peer::Synchronous;
    const bool parallel = peer == Peer::ParallelSync || peer == Peer::Parallel4;
    const std::string name = peer == Peer::Synchronous    ? "Install/CurlAndGzipSynchronous"
                             : peer == Peer::ParallelSync ? "Install/CurlParallelGzipSync"
                             : peer == Peer::Parallel4    ? "Install/CurlParallel4Gzip"
                                                          : "Install/CurlAndGzip";
    World& world = TheWorld();
    const QString baseUrl = BaseUrl(*world.source);
    for (auto _ : state) {
        QTemporaryDir target(TheSettings().workDirectory + QStringLiteral("/kelvane-peer-XXXXXX"));
        QByteArray config;
        std::vector<std::string> gzip = {"gzip", "-d", "-q", "-S", ".gzimg"};
        if (synchronous) gzip.push_back("--synchronous");
        gzip.push_back("--");
        for (const PeerImage& image : PeerImages(world.version, baseUrl, kVersion, target.path())) {
            config += "url = \"" + image.url + "\"\n";
            config += "output = \"" + image.packed.toUtf8() + "\"\n";
            gzip.push_back(image.packed.toStdString());
        }
        const QString configPath = world.scratch.filePath(QStringLiteral("curl.cfg"));
        if (!WriteWholeFile(configPath, config)) {
            state.SkipWithError("cannot write curl's config");
            return;
        }

        // In parallel mode curl draws its progress meter even with -s; --no-progress-meter stops it and still
        // reports errors.
        std::vector<std::string> curl = {"curl", "--no-progress-meter", "-f", "--http1.1", "--create-dirs"};
        if (parallel) {
            curl.insert(curl.end(), {"--parallel", "--parallel-max", peer == Peer::Parallel4 ? "4" : "8"});
        } else {
            curl.push_back("--no-parallel");
        }
        curl.insert(curl.end(), {"-K", configPath.toStdString()});
        const Finished fetch = RunOwnPeak(curl);
        Finished unpack = fetch.exitCode == 0 ? RunOwnPeak(gzip) : Finished{};
        if (parallel && unpack.exitCode == 0) {
            const Finished flushed = Run({"sync"});
            if (peer == Peer::ParallelSync) {
                unpack.seconds += flushed.seconds;
                unpack.cpuSeconds += flushed.cpuSeconds;
            } else {
                Samples()["sync after curl -Z 4 + gzip -d"].push_back({flushed.seconds, flushed.cpuSeconds, 0});
            }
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
        Samples()[peer == Peer::Parallel4 ? "curl -Z 4" : "curl"].push_back(
            {fetch.seconds, fetch.cpuSeconds, fetch.peakKiB});
        Samples()[synchronous                  ? "gzip -d --synchronous"
                  : peer == Peer::ParallelSync ? "gzip -d + sync"
                  : peer == Peer::Parallel4    ? "gzip -d (after curl -Z 4)"
                                               : "gzip -d"]
            .push_back({unpack.seconds, unpack.cpuSeconds, unpack.peakKiB});
    }
}

// The download window's install with one and with four downloads at once against curl with four transfers.
void PrintWindowSummary() {
    const double one = MedianSeconds("Install/Kelvane");
    const double four = MedianSeconds("Install/KelvaneDownloads4");
    const double peer = MedianSeconds("Install/CurlParallel4Gzip");
    if (four <= 0) return;
    std::printf("the window's install (wall, CPU of the processes, peak memory; medians):\n");
    if (one > 0)
        std::printf("  Downloads=1                  %7.3f s %7.3f s %6.1f MiB  (download %.3f s, then %.3f s)\n", one,
                    MedianSeconds("Install/Kelvane", true), PeakMiB("Install/Kelvane"), MedianSeconds("download"),
                    MedianSeconds("unpack and write"));
    std::printf("  Downloads=4                  %7.3f s %7.3f s %6.1f MiB  (download %.3f s, then %.3f s)\n", four,
                MedianSeconds("Install/KelvaneDownloads4", true), PeakMiB("Install/KelvaneDownloads4"),
                MedianSeconds("download (4)"), MedianSeconds("unpack and write (4)"));
    if (const double cached = MedianSeconds("Install/KelvaneDownloads4Cache"); cached > 0)
        std::printf("  Downloads=4, cache filled     %7.3f s %7.3f s %6.1f MiB  (download %.3f s, then %.3f s)\n",
                    cached, MedianSeconds("Install/KelvaneDownloads4Cache", true),
                    PeakMiB("Install/KelvaneDownloads4Cache"), MedianSeconds("download (4) (cache)"),
                    MedianSeconds("unpack and write (4) (cache)"));
    const double sync = MedianSeconds("sync after curl -Z 4 + gzip -d");
    if (peer > 0) {
        std::printf(
            "  curl -Z 4 + gzip -d          %7.3f s %7.3f s %6.1f MiB  (curl %.3f s %.1f MiB, gzip -d %.3f s %.1f MiB; "
            "a sync after it %.3f s)\n",
            peer, MedianSeconds("Install/CurlParallel4Gzip", true), PeakMiB("Install/CurlParallel4Gzip"),
            MedianSeconds("curl -Z 4"), PeakMiB("curl -Z 4"), MedianSeconds("gzip -d (after curl -Z 4)"),
            PeakMiB("gzip -d (after curl -Z 4)"), sync);
        std::printf("  Downloads=4 takes %.2fx the wall time of curl -Z 4 + gzip -d (%.2fx of it with the sync)\n",
                    four / peer, four / (peer + sync));
        if (one > 0) std::printf("  Downloads=1 takes %.2fx the wall time of curl -Z 4 + gzip -d\n", one / peer);
    }
    if (one > 0) std::printf("  Downloads=4 is %.2fx as fast as Downloads=1\n", one / four);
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
    PrintWindowSummary();
    const double ours = MedianSeconds("Install/Kelvane");
    const double oursCpu = MedianSeconds("Install/Kelvane", true);
    if (ours <= 0) return;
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
    if (!Samples()["curl"].empty())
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
    std::printf("peak memory: Kelvane %.1f MiB (a child that only starts: %.1f MiB)", peak, startup);
    if (!Samples()["Install/CurlAndGzip"].empty())
        std::printf("; curl + gzip -d %.1f MiB", PeakMiB("Install/CurlAndGzip"));
    std::printf("\n");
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
    if (argc > 1 && std::string(argv[1]) == kInstallChildFlag) return RunInstallChild(argc, argv);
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
         {benchmark::RegisterBenchmark("Install/Kelvane", BM_InstallKelvane, 1, false),
          benchmark::RegisterBenchmark("Install/KelvaneDownloads4", BM_InstallKelvane, 4, false),
          benchmark::RegisterBenchmark("Install/KelvaneDownloads4Cache", BM_InstallKelvane, 4, true),
          benchmark::RegisterBenchmark("Install/CurlAndGzip", BM_InstallCurlAndGzip, Peer::OneConnection),
          benchmark::RegisterBenchmark("Install/CurlAndGzipSynchronous", BM_InstallCurlAndGzip, Peer::Synchronous),
          benchmark::RegisterBenchmark("Install/CurlParallelGzipSync", BM_InstallCurlAndGzip, Peer::ParallelSync),
          benchmark::RegisterBenchmark("Install/CurlParallel4Gzip", BM_InstallCurlAndGzip, Peer::Parallel4)}) {
        bench->UseManualTime()->Iterations(1)->Repetitions(settings.repetitions)->Unit(benchmark::kMillisecond);
    }
    if (!RunInterleaved(argc, argv)) return 1;
    PrintSummary();
    world.source.reset();
    return 0;
}
