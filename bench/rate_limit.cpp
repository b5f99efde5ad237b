// The bandwidth limit from outside: installs a demo version of about 50 MiB of images (unthrottled source, a process
// of its own on 127.0.0.1) into an empty directory with the limit at 5 MiB/s and four downloads, and measures
//
// - kelvane-cli install --limit-rate 5M --jobs 4 --no-cache: the wall time against images / limit (10 s for 50 MiB);
// - the real windows, offscreen, in a child process (this program started again with --window-child), with
//   "MaxRate=5M", "Downloads=4" and the image cache off: the same time, and the download window's bar sampled every
//   half second, so that its steps show whether it moves steadily.
//
// Flags: --files=400 --size=160K --rate=5M --repetitions=3 --cli=PATH --demo-source=PATH (both default to <build>/bin
// beside <build>/bench) --work=DIR (default: the temp directory).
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
#include "core/settings/ProgramSettings.h"
#include "core/source/UpdateUrls.h"
#include "platform/FileSystem.h"
#include "platform/HttpClient.h"
#include "support/BenchSupport.h"

#if __has_include("Unit1.h")  // the windows' include directory comes with the kelvane_app library
#define KELVANE_BENCH_WINDOWS 1
#include <QProgressBar>

#include "Unit3.h"
#include "support/WindowInstall.h"
#endif

namespace {

using namespace kelvane::bench;

constexpr int kSource = 1;
const QString kVersion = QStringLiteral("1000");
const QString kPlatform = QStringLiteral("win32");

void WriteSettings(const QString& directory, const QString& host, const QString& extra) {
    kelvane::FileSystem::WriteFileAtomically(
        directory + QStringLiteral("/Kelvane.ini"),
        QStringLiteral("[Kelvane]\r\nMirrorHost=%1\r\nUpdateHost=%1\r\n%2").arg(host, extra).toUtf8());
}

#ifdef KELVANE_BENCH_WINDOWS
// The windows' install as a user makes it, with the download window's bar sampled every half second from its
// start; prints the samples and the steps between them.
int WindowChild(const QString& directory) {
    std::vector<std::pair<double, double>> samples;  // seconds since "Installieren", share of the bar
    Clock::time_point started;
    QTimer sampler;
    sampler.setInterval(500);
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        if (!kelvane::Form3) return;
        const QProgressBar* bar = kelvane::Form3->ProgressBar1;
        samples.emplace_back(std::chrono::duration<double>(Clock::now() - started).count(),
                             bar->maximum() > 0 ? static_cast<double>(bar->value()) / bar->maximum() : 0.0);
    });
    const int status = kelvane::bench::InstallThroughTheWindows(
        "bench_rate_limit", directory, kSource, kVersion,
        [&] {
            started = Clock::now();
            sampler.start();
        },
        [&] { sampler.stop(); });

    std::printf("the download window's bar, every half second (seconds: share of the bar, step):\n");
    double previous = 0;
    std::vector<double> steps;
    for (const auto& [seconds, share] : samples) {
        std::printf("  %5.1f s: %5.1f %%  +%4.1f\n", seconds, share * 100, (share - previous) * 100);
        if (share < 1.0 && previous > 0) steps.push_back(share - previous);
        previous = share;
    }
    if (!steps.empty()) {
        const auto [low, high] = std::minmax_element(steps.begin(), steps.end());
        std::printf(
            "steps while the bar moved (first and last left out): median %.1f %%, smallest %.1f %%, largest "
            "%.1f %%\n",
            Median(steps) * 100, *low * 100, *high * 100);
    }
    std::fflush(stdout);
    return status;
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef KELVANE_BENCH_WINDOWS
    if (argc == 3 && std::string(argv[1]) == "--window-child") return WindowChild(QString::fromLocal8Bit(argv[2]));
#endif
    const std::string self = SelfPath("");
    if (self.empty()) return 1;
    const std::string cliPath = TakeFlag(argc, argv, "--cli").value_or(Beside(self, "../bin/kelvane-cli"));
    const std::string sourcePath =
        TakeFlag(argc, argv, "--demo-source").value_or(Beside(self, "../bin/kelvane-demo-source"));
    const std::string files = TakeFlag(argc, argv, "--files").value_or("400");
    const std::string size = TakeFlag(argc, argv, "--size").value_or("160K");
    const std::string rate = TakeFlag(argc, argv, "--rate").value_or("5M");
    const int repetitions = std::max(1, std::stoi(TakeFlag(argc, argv, "--repetitions").value_or("3")));
    const QString work =
        QString::fromStdString(TakeFlag(argc, argv, "--work").value_or(QDir::tempPath().toStdString()));
    const std::optional<qint64> bytesPerSecond = kelvane::ParseByteRate(QString::fromStdString(rate));
    if (!bytesPerSecond || *bytesPerSecond <= 0) {
        std::fprintf(stderr, "--rate takes bytes a second above 0, with K or M\n");
        return 1;
    }
    for (const std::string& program : {cliPath, sourcePath}) {
        if (::access(program.c_str(), X_OK) != 0) {
            std::fprintf(stderr, "%s is missing: build kelvane-cli and kelvane-demo-source first\n", program.c_str());
            return 1;
        }
    }
    QCoreApplication application(argc, argv);

    DemoSource source({sourcePath, "--files", files, "--size", size, "--versions", "1"});
    QTemporaryDir cliDirectory(work + QStringLiteral("/kelvane-rate-cli-XXXXXX"));
    QTemporaryDir windowDirectory(work + QStringLiteral("/kelvane-rate-window-XXXXXX"));
    const std::string cli = cliDirectory.filePath(QStringLiteral("kelvane-cli")).toStdString();
    if (!QFile::copy(QString::fromStdString(cliPath), QString::fromStdString(cli))) return 1;
    WriteSettings(cliDirectory.path(), source.HostAndPort(), QStringLiteral("ImageCacheMiB=0\r\n"));

    kelvane::HttpClient client;
    const QString copy = cliDirectory.filePath(QStringLiteral("manifest.ini"));
    kelvane::WriteManifestCopy(copy, client.GetText(kelvane::ManifestUrl(
                                         kelvane::SourceBaseUrl(kSource, source.HostAndPort()), kVersion, kPlatform)));
    const ServedVersion version = ReadServedVersion(copy, kPlatform);
    const double ideal = static_cast<double>(version.imageBytes) / static_cast<double>(*bytesPerSecond);
    std::printf("version %s: %zu files, images %.1f MiB; limit %s (%lld bytes a second): %.2f s for the images\n",
                kVersion.toUtf8().constData(), version.rows.size(), static_cast<double>(version.imageBytes) / kMiB,
                rate.c_str(), static_cast<long long>(*bytesPerSecond), ideal);
    const std::string errors = cliDirectory.filePath(QStringLiteral("errors.txt")).toStdString();

    // The demo source compresses each image on its first request; one unlimited install warms it up.
    {
        QTemporaryDir warm(work + QStringLiteral("/kelvane-rate-warm-XXXXXX"));
        if (Run({cli, "install", "-s1", "-v1000", "-p", kPlatform.toStdString(), "-t", warm.path().toStdString(),
                 "-j4"},
                Output::Discarded, errors)
                .exitCode != 0) {
            std::fprintf(stderr, "the warm-up install failed\n");
            return 1;
        }
    }

    for (int repetition = 0; repetition < repetitions; ++repetition) {
        QTemporaryDir target(work + QStringLiteral("/kelvane-rate-target-XXXXXX"));
        source.ResetStats();
        const Finished run = Run({cli, "install", "-s1", "-v1000", "-p", kPlatform.toStdString(), "-t",
                                  target.path().toStdString(), "-j4", "--limit-rate", rate},
                                 Output::Discarded, errors);
        const auto sent = source.ReadStats().imageBytes;
        const auto fault = CheckInstallation(target.path(), version, repetition == 0);
        std::printf(
            "cli --limit-rate %s -j4: %6.2f s wall (%+.1f %% against %.2f s), %.2f MiB/s; source sent %.1f MiB%s\n",
            rate.c_str(), run.seconds, (run.seconds / ideal - 1) * 100, ideal,
            static_cast<double>(sent) / kMiB / run.seconds, static_cast<double>(sent) / kMiB,
            run.exitCode != 0 ? " FAILED" : (fault ? (" " + *fault).c_str() : ""));
        std::fflush(stdout);

#ifdef KELVANE_BENCH_WINDOWS
        QTemporaryDir windowTarget(work + QStringLiteral("/kelvane-rate-target-XXXXXX"));
        WriteSettings(windowDirectory.path(), source.HostAndPort(),
                      QStringLiteral("Client=%1\r\nPlatform=3\r\nMaxRate=%2\r\nDownloads=4\r\nImageCacheMiB=0\r\n")
                          .arg(windowTarget.path(), QString::fromStdString(rate)));
        const Finished window =
            Run({self, "--window-child", windowDirectory.path().toStdString()}, Output::Kept, errors);
        const auto windowFault = CheckInstallation(windowTarget.path(), version, repetition == 0);
        std::printf("window MaxRate=%s Downloads=4: %6.2f s wall (%+.1f %% against %.2f s)%s\n\n", rate.c_str(),
                    window.seconds, (window.seconds / ideal - 1) * 100, ideal,
                    window.exitCode != 0 ? " FAILED" : (windowFault ? (" " + *windowFault).c_str() : ""));
        std::fflush(stdout);
#endif
    }
    return 0;
}
