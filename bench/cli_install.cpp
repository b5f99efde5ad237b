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
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/source/ManifestCopy.h"
#include "core/source/UpdateUrls.h"
#include "platform/FileSystem.h"
#include "platform/HttpClient.h"
#include "support/BenchSupport.h"

#if __has_include("Unit1.h")  // the windows' include directory comes with the kelvane_app library
#define KELVANE_BENCH_WINDOWS 1
#include "support/WindowInstall.h"
#endif

namespace {

using namespace kelvane::bench;

constexpr int kSource = 1;  // the update host
const QString kVersion = QStringLiteral("1000");
const QString kPlatform = QStringLiteral("win32");  // the stored platform's default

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

struct World {
    std::unique_ptr<DemoSource> source;
    std::unique_ptr<QTemporaryDir> cliDirectory;     // kelvane-cli's copy with its Kelvane.ini
    std::unique_ptr<QTemporaryDir> windowDirectory;  // the windows' Kelvane.ini, rewritten per run
    ServedVersion version;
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

ServedVersion ReadVersion(const QString& scratch) {
    kelvane::HttpClient client;
    const QString base = kelvane::SourceBaseUrl(kSource, TheWorld().source->HostAndPort());
    const QString copy = scratch + QStringLiteral("/manifest.ini");
    kelvane::WriteManifestCopy(copy, client.GetText(kelvane::ManifestUrl(base, kVersion, kPlatform)));
    return ReadServedVersion(copy, kPlatform);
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
                      Output::Discarded, errors);
        } else {
            WriteSettings(world.windowDirectory->path(), QStringLiteral("Client=%1\r\n").arg(target.path()));
            run = Run({world.self, "--window-child", world.windowDirectory->path().toStdString()}, Output::Discarded,
                      errors);
        }
        if (run.exitCode != 0) {
            QFile said(QString::fromStdString(errors));
            if (said.open(QIODevice::ReadOnly)) std::fprintf(stderr, "%s", said.readAll().constData());
            state.SkipWithError("the install failed");
            return;
        }
        if (const auto fault = CheckInstallation(target.path(), world.version, Samples()[name].empty())) {
            state.SkipWithError(fault->c_str());
            return;
        }
        Record(state, name, {run.seconds, run.cpuSeconds, run.peakKiB}, world.version.imageBytes);
    }
}

#ifdef KELVANE_BENCH_WINDOWS
int WindowChild(const QString& directory) {
    return kelvane::bench::InstallThroughTheWindows("bench_cli_install", directory, kSource, kVersion);
}
#endif

void PrintSummary() {
    const ServedVersion& version = TheWorld().version;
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

}  // namespace

int main(int argc, char** argv) {
#ifdef KELVANE_BENCH_WINDOWS
    if (argc == 3 && std::string(argv[1]) == "--window-child") return WindowChild(QString::fromLocal8Bit(argv[2]));
#endif
    World& world = TheWorld();
    world.self = SelfPath("");
    if (world.self.empty()) return 1;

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
        world.source = std::make_unique<DemoSource>(
            std::vector<std::string>{settings.demoSource, "--files", settings.files, "--size", settings.size,
                                     "--versions", "1", "--throttle", settings.throttle});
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
        const Finished run =
            Run({world.cli, "install", "--source", std::to_string(kSource), "--version", kVersion.toStdString(),
                 "--target", warm.path().toStdString(), "--jobs", "8"},
                Output::Discarded, world.cliDirectory->filePath(QStringLiteral("errors.txt")).toStdString());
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
