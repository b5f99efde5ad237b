#pragma once

// What the install benches share: child processes timed from start to end with their own peak memory, the demo
// update source as a process of its own, the served version's rows and the check of an installation, and the
// medians of the summary.
#include <benchmark/benchmark.h>
#include <sys/types.h>

#include <QString>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/source/Manifest.h"

namespace kelvane::bench {

using Clock = std::chrono::steady_clock;
constexpr double kMiB = 1024.0 * 1024.0;

// How a child ended: wall time, its own CPU time (user and system) and peak resident memory.
struct Finished {
    double seconds = 0;
    double cpuSeconds = 0;
    long peakKiB = 0;
    int exitCode = -1;
};

// What becomes of a child's standard output.
enum class Output { Discarded, Kept };

// Runs a program (a path, or a name looked up in PATH) to its end; its standard error goes to errorsPath when one
// is given.
Finished Run(const std::vector<std::string>& args, Output output = Output::Discarded,
             const std::string& errorsPath = {});

// The same through /usr/bin/time, so that the peak memory is the program's own: the figure wait4 gives for a child
// spawned from here holds at least what this bench held when it started it (the kernel folds the high-water mark of
// the address space a child leaves at exec into its count).
Finished RunOwnPeak(const std::vector<std::string>& args, Output output = Output::Discarded,
                    const std::string& errorsPath = {});

// The peak resident memory of this process since its exec, from the kernel's own count (VmHWM).
long OwnPeakKiB();

// The demo update source as a child process, started with args (its path and flags); ended by its id when this
// object goes.
class DemoSource {
public:
    explicit DemoSource(const std::vector<std::string>& args);
    ~DemoSource();
    DemoSource(const DemoSource&) = delete;
    DemoSource& operator=(const DemoSource&) = delete;

    QString HostAndPort() const;
    // Why the server no longer answers, if it has ended; empty while it runs.
    std::string Ended();

    // What the server has sent of image bodies since it started or since ResetStats (from /kelvane-demo-stats).
    struct Stats {
        std::int64_t imageBytes = 0;
        std::int64_t imageAnswers = 0;
        std::int64_t partialAnswers = 0;
        std::int64_t cutConnections = 0;
    };
    Stats ReadStats() const;
    // Sets the figures to zero; with --drop-every, the next cut comes a whole interval later.
    void ResetStats() const;

private:
    pid_t pid_ = -1;
    int output_ = -1;
    int port_ = 0;
};

// One row of the served version with the manifest section it came from.
struct ServedRow {
    QString section;
    ManifestRow row;
};

struct ServedVersion {
    std::vector<ServedRow> rows;
    std::int64_t imageBytes = 0;
    std::int64_t contentBytes = 0;
    std::int64_t largestContent = 0;
    std::int64_t largestImage = 0;
};

// The rows of the common and the platform's section, read from the manifest's copy on disk as the windows read them.
ServedVersion ReadServedVersion(const QString& manifestCopy, const QString& platform);

// Every file where the manifest puts it, with its size (and digest when asked), and nothing else; else what is wrong.
std::optional<std::string> CheckInstallation(const QString& target, const ServedVersion& version, bool digests);

// What a scripted peer fetches for each row of a version: the image's URL, and the file it goes to,
// "<destination>.gzimg" below target, which one "gzip -d -S .gzimg" then unpacks into place.
struct PeerImage {
    QByteArray url;
    QString packed;
};
std::vector<PeerImage> PeerImages(const ServedVersion& served, const QString& baseUrl, const QString& version,
                                  const QString& target);

// Writes bytes as the whole file at path; false when that fails.
bool WriteWholeFile(const QString& path, const QByteArray& bytes);

// The install the download window orders, run in a child process so that its peak memory is its own: the rows of
// the manifest's copy planned into a fresh directory, then InstallImages with this many clients (one download at a
// time with one) and the default retries, without the image cache. The child is this bench started again with
// kInstallChildFlag first; its main hands such a command line to RunInstallChild.
struct InstallJob {
    std::string self;  // this bench's path
    QString manifestPath;
    QString baseUrl;
    QString version;
    QString platform;
    QString workDirectory;  // where each run's target and cache directory are made
    int clients = 1;
    bool imageCache = false;  // fill the image cache on the way, as the window does by default
};

struct InstallRun {
    Finished run;                // from outside: wall and CPU time of the child
    double downloadSeconds = 0;  // from the start to the last image's arrival
    double restSeconds = 0;      // the unpacking left after it, the flush and the renames
    long peakKiB = 0;            // the child's own
    std::string fault;           // empty when the install succeeded and the installation is as served
};

// One install into a fresh target, with a fresh XDG_CACHE_HOME (where the spool lives); then the installation is
// checked against served (MD5 as well when digests).
InstallRun RunInstall(const InstallJob& job, const ServedVersion& served, bool digests);

constexpr const char* kInstallChildFlag = "--install-child";
int RunInstallChild(int argc, char** argv);  // returns the exit code

struct Sample {
    double seconds = 0;
    double cpuSeconds = 0;
    long peakKiB = 0;
};

// Every run so far by name, for the summary.
std::map<std::string, std::vector<Sample>>& Samples();

// Hands one run's figures to Google Benchmark (as manual time) and keeps them under name.
void Record(benchmark::State& state, const std::string& name, const Sample& sample, std::int64_t bytes);

double Median(std::vector<double> values);  // 0 for none
double MedianSeconds(const std::string& name, bool cpu = false);
double PeakMiB(const std::string& name);

// Runs the registered benchmarks with their repetitions interleaved at random, so that a busy moment of the shared
// machine does not fall on one variant only; false when an argument is not Google Benchmark's.
bool RunInterleaved(int argc, char** argv);

// Takes --name=value out of argv, so that Google Benchmark does not see it.
std::optional<std::string> TakeFlag(int& argc, char** argv, const std::string& name);

// This program's path, and a path relative to its directory (benches are built into <build>/bench, the tools'
// programs into <build>/bin).
std::string SelfPath(const char* fallback);
std::string Beside(const std::string& self, const char* relative);

}  // namespace kelvane::bench
