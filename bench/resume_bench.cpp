// What resuming a cut download saves on a line that drops: the same install, from a paced demo source that cuts the
// connection after every 10 MiB of image bodies, once from a source that answers Range requests and once from one
// that ignores them (--no-ranges), so that every retry there fetches its image from the start again.
//
// - Resume/ranges:    kelvane-demo-source --throttle 20M --drop-every 10M
// - Resume/no-ranges: the same with --no-ranges
//
// Both install the same version (about 80 files, 250 MiB of images, the largest about 6.5 MiB) into an empty
// directory with the core path the download window orders, InstallImages, with one client and the default retries
// (3, after 1 s, 2 s, 4 s) and no image cache; each run has a cache directory of its own (XDG_CACHE_HOME), where its
// spool lives. The install runs in a child process (this program started again), which reports its own peak memory.
// Before each run the source's figures are reset, so its first cut comes 10 MiB into the run; after it the source
// tells how many image body bytes it sent, how many connections it cut and how many answers were 206. Every
// installation is checked against the manifest (sizes, and MD5 on each variant's first run).
//
// Why these sizes: with one download at a time the cuts fall at fixed points of the run, so every repetition sends
// the same bytes and the two variants differ only in what a cut costs. Each cut falls inside some image (250 MiB
// give about 25 of them), and the larger an image the likelier it is hit, so what a restart throws away is a fair
// sample of partly sent images. Every image is well under 10 MiB: a restarted image begins right after a cut and so
// always arrives whole before the next one. An image over 10 MiB could never arrive without Range at all.
//
// The same cutting source with Range, as a user meets it by default and as a script would fetch from it:
// - Resume/ranges-4:  Kelvane with four clients (Downloads=4, the default);
// - Resume/curl-loop: the peer: a curl resume loop, four images at once (xargs -P 4, as Downloads=4), each one
//   `curl -f -C - -o FILE URL` again until it exits 0 (at most 10 times), then one gzip -d over all images and one
//   sync (the install's promise: nothing is done before it is on the disk). curl asks
//   for the rest of a cut file with "Range: bytes=N-" at once, without a pause, as the simplest loop a user writes
//   does (curl's own --retry waits a second and does not count a cut as transient).
// Both send the source the same requests' bytes: every image once, the rest of a cut one by Range.
//
// Flags besides Google Benchmark's: --files=80 --size=6M --throttle=20M --drop-every=10M --repetitions=3
// --work-dir=DIR (default: the temp directory) --demo-source=PATH (default: <build>/bin/kelvane-demo-source).
#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/source/ManifestCopy.h"
#include "core/source/UpdateUrls.h"
#include "platform/HttpClient.h"
#include "support/BenchSupport.h"

namespace {

using namespace kelvane::bench;

constexpr int kUpdateHostSource = 1;
const QString kPlatform = QStringLiteral("win32");
const QString kVersion = QStringLiteral("1000");  // the demo's first (and here only) version

struct Settings {
    std::string files = "80";
    std::string averageSize = "6M";
    std::string throttle = "20M";
    std::string dropEvery = "10M";
    int repetitions = 3;
    QString workDirectory = QDir::tempPath();
    std::string demoSource;
};

Settings& TheSettings() {
    static Settings settings;
    return settings;
}

struct World {
    std::unique_ptr<DemoSource> ranges;
    std::unique_ptr<DemoSource> noRanges;
    QTemporaryDir scratch;
    QString manifestPath;
    ServedVersion version;
    std::string self;
    std::map<std::string, std::vector<DemoSource::Stats>> sent;  // per variant, per run
};

World& TheWorld() {
    static World world;
    return world;
}

void BM_Install(benchmark::State& state, const std::string& name, DemoSource* source, int clients) {
    World& world = TheWorld();
    const InstallJob job{.self = world.self,
                         .manifestPath = world.manifestPath,
                         .baseUrl = kelvane::SourceBaseUrl(kUpdateHostSource, source->HostAndPort()),
                         .version = kVersion,
                         .platform = kPlatform,
                         .workDirectory = TheSettings().workDirectory,
                         .clients = clients};
    for (auto _ : state) {
        source->ResetStats();
        const InstallRun install = RunInstall(job, world.version, world.sent[name].empty());
        const DemoSource::Stats sent = source->ReadStats();
        if (!install.fault.empty()) {
            const std::string why = install.fault + " " + source->Ended();
            state.SkipWithError(why.c_str());
            return;
        }
        Record(state, name, {install.run.seconds, install.run.cpuSeconds, install.peakKiB}, world.version.imageBytes);
        state.counters["sent_MiB"] = static_cast<double>(sent.imageBytes) / kMiB;
        state.counters["cuts"] = static_cast<double>(sent.cutConnections);
        state.counters["answers_206"] = static_cast<double>(sent.partialAnswers);
        world.sent[name].push_back(sent);
    }
}

// Each image fetched by a curl resume loop, four at once, then gzip -d over all of them.
constexpr char kCurlLoop[] = R"(fetch() {
    for try in 1 2 3 4 5 6 7 8 9 10; do
        curl -s -f --http1.1 --create-dirs -C - -o "$2" "$1" && return 0
    done
    return 1
}
export -f fetch
xargs -0 -n 2 -P 4 bash -c 'fetch "$0" "$1"' <"$1"
)";

void BM_CurlLoop(benchmark::State& state, const std::string& name, DemoSource* source) {
    World& world = TheWorld();
    const QString baseUrl = kelvane::SourceBaseUrl(kUpdateHostSource, source->HostAndPort());
    for (auto _ : state) {
        QTemporaryDir target(TheSettings().workDirectory + QStringLiteral("/kelvane-peer-XXXXXX"));
        QByteArray list;
        std::vector<std::string> gzip = {"gzip", "-d", "-q", "-S", ".gzimg", "--"};
        for (const PeerImage& image : PeerImages(world.version, baseUrl, kVersion, target.path())) {
            list += image.url + '\0' + image.packed.toUtf8() + '\0';
            gzip.push_back(image.packed.toStdString());
        }
        const QString listPath = world.scratch.filePath(QStringLiteral("images.list"));
        if (!WriteWholeFile(listPath, list)) {
            state.SkipWithError("cannot write the image list");
            return;
        }
        source->ResetStats();
        const Finished fetch = RunOwnPeak({"bash", "-c", kCurlLoop, "curl-loop", listPath.toStdString()});
        Finished unpack = fetch.exitCode == 0 ? RunOwnPeak(gzip) : Finished{};
        if (unpack.exitCode == 0) {
            // The install's promise: nothing counts as done before it is on the disk.
            const Finished flushed = Run({"sync"});
            unpack.seconds += flushed.seconds;
            Samples()["sync after the curl loop"].push_back({flushed.seconds, flushed.cpuSeconds, 0});
        }
        const DemoSource::Stats sent = source->ReadStats();
        if (fetch.exitCode != 0 || unpack.exitCode != 0) {
            const std::string why = "the curl loop or gzip failed " + source->Ended();
            state.SkipWithError(why.c_str());
            return;
        }
        if (const auto fault = CheckInstallation(target.path(), world.version, world.sent[name].empty())) {
            state.SkipWithError(fault->c_str());
            return;
        }
        Record(state, name,
               {fetch.seconds + unpack.seconds, fetch.cpuSeconds + unpack.cpuSeconds,
                std::max(fetch.peakKiB, unpack.peakKiB)},
               world.version.imageBytes);
        state.counters["sent_MiB"] = static_cast<double>(sent.imageBytes) / kMiB;
        state.counters["cuts"] = static_cast<double>(sent.cutConnections);
        state.counters["answers_206"] = static_cast<double>(sent.partialAnswers);
        world.sent[name].push_back(sent);
    }
}

// The median of one figure of the source over a variant's runs.
double MedianSent(const std::string& name, std::int64_t DemoSource::Stats::*figure) {
    std::vector<double> values;
    for (const auto& stats : TheWorld().sent[name]) values.push_back(static_cast<double>(stats.*figure));
    return Median(values);
}

void PrintSummary() {
    const Settings& settings = TheSettings();
    const ServedVersion& version = TheWorld().version;
    const double images = static_cast<double>(version.imageBytes);
    std::printf(
        "\nversion: %zu files, images %.1f MiB (largest %.2f MiB), installed %.1f MiB; every image paced at %s/s, a "
        "connection cut after every %s of image bodies\n",
        version.rows.size(), images / kMiB, static_cast<double>(version.largestImage) / kMiB,
        static_cast<double>(version.contentBytes) / kMiB, settings.throttle.c_str(), settings.dropEvery.c_str());
    std::printf("medians: wall, CPU of the install, its peak memory; image body bytes the source sent\n");
    for (const auto& [name, label] : {std::pair<std::string, std::string>{"Resume/ranges", "resumed by Range"},
                                      {"Resume/no-ranges", "restarted (no Range)"},
                                      {"Resume/ranges-4", "Downloads=4, Range"},
                                      {"Resume/curl-loop", "curl loop, 4 at once"}}) {
        if (TheWorld().sent[name].empty()) continue;
        const double sent = MedianSent(name, &DemoSource::Stats::imageBytes);
        std::printf(
            "  %-22s %7.2f s %6.2f s %6.1f MiB  sent %7.1f MiB (%.3fx the images, %+.1f MiB), %3.0f cuts, %3.0f "
            "answers 206\n",
            label.c_str(), MedianSeconds(name), MedianSeconds(name, true), PeakMiB(name), sent / kMiB, sent / images,
            (sent - images) / kMiB, MedianSent(name, &DemoSource::Stats::cutConnections),
            MedianSent(name, &DemoSource::Stats::partialAnswers));
    }
    const double resumed = MedianSent("Resume/ranges", &DemoSource::Stats::imageBytes);
    const double restarted = MedianSent("Resume/no-ranges", &DemoSource::Stats::imageBytes);
    if (resumed > 0 && restarted > 0) {
        std::printf("without Range: %.2fx the bytes and %.2fx the wall time of the install that resumes\n",
                    restarted / resumed, MedianSeconds("Resume/no-ranges") / MedianSeconds("Resume/ranges"));
    }
    const double four = MedianSeconds("Resume/ranges-4");
    const double loop = MedianSeconds("Resume/curl-loop");
    if (four > 0 && loop > 0) {
        std::printf("(the curl loop's sync: %.2f s)\n", MedianSeconds("sync after the curl loop"));
        std::printf("Downloads=4 against the curl loop: %.2fx the wall time, %.3fx the bytes sent\n", four / loop,
                    MedianSent("Resume/ranges-4", &DemoSource::Stats::imageBytes) /
                        MedianSent("Resume/curl-loop", &DemoSource::Stats::imageBytes));
    }
}

std::unique_ptr<DemoSource> StartSource(bool ranges) {
    const Settings& settings = TheSettings();
    std::vector<std::string> args = {
        settings.demoSource, "--files", settings.files, "--size",          settings.averageSize,
        "--versions",        "1",       "--throttle",   settings.throttle, "--drop-every",
        settings.dropEvery};
    if (!ranges) args.push_back("--no-ranges");
    return std::make_unique<DemoSource>(args);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == kInstallChildFlag) return RunInstallChild(argc, argv);

    Settings& settings = TheSettings();
    World& world = TheWorld();
    world.self = SelfPath(argv[0]);
    if (auto value = TakeFlag(argc, argv, "--files")) settings.files = *value;
    if (auto value = TakeFlag(argc, argv, "--size")) settings.averageSize = *value;
    if (auto value = TakeFlag(argc, argv, "--throttle")) settings.throttle = *value;
    if (auto value = TakeFlag(argc, argv, "--drop-every")) settings.dropEvery = *value;
    if (auto value = TakeFlag(argc, argv, "--repetitions")) settings.repetitions = std::max(1, std::stoi(*value));
    if (auto value = TakeFlag(argc, argv, "--work-dir")) settings.workDirectory = QString::fromStdString(*value);
    settings.demoSource =
        TakeFlag(argc, argv, "--demo-source").value_or(Beside(world.self, "../bin/kelvane-demo-source"));
    if (!QFileInfo(QString::fromStdString(settings.demoSource)).isExecutable()) {
        std::fprintf(stderr, "The demo update source is missing: %s\nBuild it or name it with --demo-source=PATH.\n",
                     settings.demoSource.c_str());
        return 2;
    }

    try {
        world.ranges = StartSource(true);
        world.noRanges = StartSource(false);
        // The manifest states every image's size and digest, so asking for it makes a source compress them all;
        // both sources generate the same catalogue.
        kelvane::HttpClient client;
        QString manifests[2];
        for (int i = 0; i < 2; ++i) {
            const DemoSource& source = i == 0 ? *world.ranges : *world.noRanges;
            manifests[i] = client.GetText(kelvane::ManifestUrl(
                kelvane::SourceBaseUrl(kUpdateHostSource, source.HostAndPort()), kVersion, kPlatform));
        }
        if (manifests[0] != manifests[1]) throw std::runtime_error("the two sources serve different versions");
        world.manifestPath = world.scratch.filePath(QStringLiteral("Kelvane.tmp"));
        kelvane::WriteManifestCopy(world.manifestPath, manifests[0]);
        world.version = ReadServedVersion(world.manifestPath, kPlatform);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "cannot set up the served version: %s\n", error.what());
        return 2;
    }

    for (auto* bench :
         {benchmark::RegisterBenchmark("Resume/ranges", BM_Install, "Resume/ranges", world.ranges.get(), 1),
          benchmark::RegisterBenchmark("Resume/no-ranges", BM_Install, "Resume/no-ranges", world.noRanges.get(), 1),
          benchmark::RegisterBenchmark("Resume/ranges-4", BM_Install, "Resume/ranges-4", world.ranges.get(), 4),
          benchmark::RegisterBenchmark("Resume/curl-loop", BM_CurlLoop, "Resume/curl-loop", world.ranges.get())}) {
        bench->UseManualTime()->Iterations(1)->Repetitions(settings.repetitions)->Unit(benchmark::kSecond);
    }
    if (!RunInterleaved(argc, argv)) return 1;
    PrintSummary();
    world.ranges.reset();
    world.noRanges.reset();
    return 0;
}
