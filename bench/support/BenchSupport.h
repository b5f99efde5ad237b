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

#include "core/InstallPlan.h"
#include "core/Manifest.h"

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

std::vector<InstallRow> InstallRows(const ServedVersion& version);

// The install the download window orders, run in a child process so that its peak memory is its own: the rows of
// the manifest's copy planned into target, then InstallImages with this many clients (one download at a time with
// one) and the default retries, without the image cache. The child is this bench started again with the arguments
// of InstallChildArgs; its main hands them to RunInstallChild when it sees kInstallChildFlag.
struct InstallChildResult {
    double downloadSeconds = 0;  // from the start to the last image's arrival
    double restSeconds = 0;      // the unpacking left after it, the flush and the renames
    long peakKiB = 0;
};
constexpr const char* kInstallChildFlag = "--install-child";
std::vector<std::string> InstallChildArgs(const std::string& self, const QString& manifestPath, const QString& baseUrl,
                                          const QString& version, const QString& platform, const QString& target,
                                          int clients, const QString& resultPath);
// argv as InstallChildArgs made it; returns the exit code.
int RunInstallChild(int argc, char** argv);
std::optional<InstallChildResult> ReadInstallChildResult(const QString& resultPath);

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

// Takes --name=value out of argv, so that Google Benchmark does not see it.
std::optional<std::string> TakeFlag(int& argc, char** argv, const std::string& name);

// This program's path, and a path relative to its directory (benches are built into <build>/bench, the tools'
// programs into <build>/bin).
std::string SelfPath(const char* fallback);
std::string Beside(const std::string& self, const char* relative);

}  // namespace kelvane::bench
