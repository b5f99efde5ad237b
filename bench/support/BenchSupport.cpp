/*
 * Runs child programs to their end and measures their wall time, CPU time and peak memory, keeps
 * the demo update source alive as a child read through a pipe and queried over HTTP, and checks an
 * installed tree against the rows read from a manifest copy. RunInstall starts this same bench
 * again with kInstallChildFlag, and RunInstallChild in that child plans and downloads, then writes
 * "download rest peak" to a result file. RunInstall reads that file only after CheckInstallation
 * has passed the target. Record hands each run to Google Benchmark and also keeps it in one static
 * map, which MedianSeconds and PeakMiB read for the summary.
 */
#include "support/BenchSupport.h"

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>

#include "core/install/ImageCache.h"
#include "core/install/ImageDownloads.h"
#include "core/install/InstallSteps.h"
#include "core/source/ManifestCopy.h"
#include "core/source/UpdateUrls.h"
#include "digest/md5.h"
#include "platform/FileMd5.h"
#include "platform/HttpClient.h"
#include "platform/IniFile.h"

// Children get this process's current environment, so the XDG_CACHE_HOME that RunInstall sets with
// qputenv reaches the install child.
extern char** environ;

namespace kelvane::bench {
namespace {

// The pointers borrow the strings' storage, so args must outlive the returned vector; the trailing
// nullptr is the terminator exec-style calls require.
std::vector<char*> Argv(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Example: {tv_sec 2, tv_usec 500000} gives 2.5.
double Seconds(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// Converts served rows into InstallRow's field order, keeping the rows' order (common section
// first).
std::vector<InstallRow> InstallRows(const ServedVersion& version) {
    std::vector<InstallRow> install;
    for (const auto& [section, row] : version.rows)
        install.push_back({row.installedPath, section, row.imagePath, row.imageSize, row.targetSize, row.targetMd5});
    return install;
}

}  // namespace

// Takes a copy so sorting leaves the caller's data alone; {3,1,2} sorts to 1,2,3 and gives
// values[1] = 2, while {4,1,3,2} gives (2+3)/2 = 2.5.
double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// With Output::Kept the child inherits this process's standard output; on a spawn failure the
// default Finished comes back with exitCode -1 and zero figures.
Finished Run(const std::vector<std::string>& args, Output output, const std::string& errorsPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output == Output::Discarded)
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (!errorsPath.empty())
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    std::vector<char*> argv = Argv(args);
    const auto start = Clock::now();
    pid_t pid = -1;
    // posix_spawnp looks argv[0] up in PATH and returns an error number rather than setting errno.
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    Finished finished;
    if (spawned != 0) {
        std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(spawned));
        return finished;
    }
    int status = 0;
    rusage usage{};
    // Retries only when a signal interrupted the wait; the rusage filled in is that of this one
    // child.
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    finished.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    finished.cpuSeconds = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
    // On Linux ru_maxrss is already in KiB.
    finished.peakKiB = usage.ru_maxrss;
    // A signalled child is given the shell's convention: killed by signal 9 it reports 137.
    finished.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return finished;
}

Finished RunOwnPeak(const std::vector<std::string>& args, Output output, const std::string& errorsPath) {
    // mkstemp replaces the X's in place, so peakPath then names the created file; the descriptor
    // is closed because time writes to it by path.
    char peakPath[] = "/tmp/kelvane-bench-peak-XXXXXX";
    const int fd = ::mkstemp(peakPath);
    // Without the temporary file the run still happens, and the peak stays wait4's figure.
    if (fd < 0) return Run(args, output, errorsPath);
    ::close(fd);
    // "%M" is the maximum resident set size in KiB; "-o" keeps it out of the child's standard
    // error.
    std::vector<std::string> timed = {"/usr/bin/time", "-f", "%M", "-o", peakPath};
    timed.insert(timed.end(), args.begin(), args.end());
    Finished finished = Run(timed, output, errorsPath);
    // A failed command puts a line about its exit status before the figure.
    QFile peak(QString::fromLocal8Bit(peakPath));
    if (peak.open(QIODevice::ReadOnly)) {
        // The figure is taken from the last line only.
        const QList<QByteArray> lines = peak.readAll().trimmed().split('\n');
        bool ok = false;
        const long kib = lines.back().trimmed().toLong(&ok);
        // When the last line does not parse, the wait4 figure from Run stays.
        if (ok) finished.peakKiB = kib;
    }
    ::unlink(peakPath);
    return finished;
}

// A line like "VmHWM:    12345 kB" becomes "12345 kB" after mid(6) and trimming, then 12345; a
// missing file or line gives 0.
long OwnPeakKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
    return 0;
}

// O_CLOEXEC keeps both pipe ends out of the child except as the dup2'd stdout; the parent closes
// its write end so a read hits end of file if the child dies.
DemoSource::DemoSource(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> argv = Argv(args);
    // posix_spawn does no PATH lookup, so args must start with a path.
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    output_ = fds[0];
    if (spawned != 0) throw std::runtime_error("cannot start " + args.front() + ": " + std::strerror(spawned));
    std::string line;  // the first line is "port N"
    char c = 0;
    while (::read(output_, &c, 1) == 1 && c != '\n') line += c;
    if (line.rfind("port ", 0) != 0) throw std::runtime_error("the demo source did not start: " + line);
    // "port 8080" gives substr "8080" and port 8080.
    port_ = std::stoi(line.substr(5));
}

// pid_ is -1 once Ended has reaped the child, so a finished child is neither signalled nor waited
// for again.
DemoSource::~DemoSource() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (output_ >= 0) ::close(output_);
}

QString DemoSource::HostAndPort() const {
    return QStringLiteral("127.0.0.1:%1").arg(port_);
}

// With WNOHANG, waitpid returns 0 while the child runs, which gives the empty string; once reaped,
// pid_ is cleared so the destructor skips it.
std::string DemoSource::Ended() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != pid_) return {};
    pid_ = -1;
    return WIFSIGNALED(status) ? "the demo source was ended by signal " + std::to_string(WTERMSIG(status))
                               : "the demo source ended with exit code " + std::to_string(WEXITSTATUS(status));
}

// Each call opens its own client; lines are "name value", unknown names are ignored, and names
// that never appear stay 0.
DemoSource::Stats DemoSource::ReadStats() const {
    httplib::Client http("127.0.0.1", port_);
    const auto answer = http.Get("/kelvane-demo-stats");
    if (!answer || answer->status != 200) throw std::runtime_error("the demo source tells no figures");
    Stats stats;
    const std::pair<const char*, std::int64_t*> fields[] = {{"image-bytes", &stats.imageBytes},
                                                            {"image-answers", &stats.imageAnswers},
                                                            {"partial-answers", &stats.partialAnswers},
                                                            {"cut-connections", &stats.cutConnections}};
    for (const QByteArray& line : QByteArray::fromStdString(answer->body).split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        for (const auto& [name, value] : fields)
            if (parts.size() == 2 && parts[0] == name) *value = parts[1].toLongLong();
    }
    return stats;
}

void DemoSource::ResetStats() const {
    httplib::Client http("127.0.0.1", port_);
    const auto answer = http.Delete("/kelvane-demo-stats");
    // Only 204 No Content counts as a reset.
    if (!answer || answer->status != 204) throw std::runtime_error("the demo source did not reset its figures");
}

// The common section is read before the platform's; sizes are the manifest's strings, so one that
// does not parse adds 0.
ServedVersion ReadServedVersion(const QString& manifestCopy, const QString& platform) {
    const IniFile manifest(manifestCopy);
    ServedVersion version;
    for (const QString& section : {kCommonSection, PlatformSection(platform)}) {
        for (ManifestRow& row : ReadManifestSection(manifest, section)) {
            version.imageBytes += row.imageSize.toLongLong();
            version.contentBytes += row.targetSize.toLongLong();
            version.largestContent = std::max<std::int64_t>(version.largestContent, row.targetSize.toLongLong());
            version.largestImage = std::max<std::int64_t>(version.largestImage, row.imageSize.toLongLong());
            // The row is moved into the version, leaving the read section's copy empty.
            version.rows.push_back({section, std::move(row)});
        }
    }
    return version;
}

std::vector<PeerImage> PeerImages(const ServedVersion& served, const QString& baseUrl, const QString& version,
                                  const QString& target) {
    std::vector<PeerImage> images;
    images.reserve(served.rows.size());
    // Example: installedPath "bin/tool" goes to "<target>/bin/tool.gzimg".
    for (const auto& [section, row] : served.rows) {
        images.push_back({ImageUrl(baseUrl, version, section, row.imagePath).toUtf8(),
                          target + u'/' + row.installedPath + QStringLiteral(".gzimg")});
    }
    return images;
}

bool WriteWholeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    // True only if the file opened, every byte was written and the flush succeeded.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size() && file.flush();
}

// Returns the first fault in row order; the size is compared as decimal text with the manifest's
// string, and MD5 is read only when digests is set.
std::optional<std::string> CheckInstallation(const QString& target, const ServedVersion& version, bool digests) {
    std::set<QString> expected;
    for (const auto& [section, row] : version.rows) {
        const QString path = QDir::cleanPath(target + u'/' + row.installedPath);
        expected.insert(path);
        const QFileInfo info(path);
        if (!info.isFile()) return "missing " + row.installedPath.toStdString();
        if (QString::number(info.size()) != row.targetSize) return "wrong size of " + row.installedPath.toStdString();
        if (digests && Md5ToHex(FileMd5(path)) != row.targetMd5)
            return "wrong content of " + row.installedPath.toStdString();
    }
    // The install keeps its own records (lock, history, backups) in .kelvane at the target's root.
    const QString records = QDir::cleanPath(target + u'/' + QLatin1StringView(kelvane::kRecordDirectoryName)) + u'/';
    // Hidden files are walked too, so any stray dotfile outside the records counts as left behind.
    QDirIterator files(target, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = QDir::cleanPath(files.next());
        if (!expected.count(path) && !path.startsWith(records)) return "left behind: " + path.toStdString();
    }
    return std::nullopt;
}

InstallRun RunInstall(const InstallJob& job, const ServedVersion& served, bool digests) {
    InstallRun install;
    // Both directories are removed when this function returns, after the check; XDG_CACHE_HOME
    // still names the removed one afterwards.
    QTemporaryDir target(job.workDirectory + QStringLiteral("/kelvane-install-XXXXXX"));
    QTemporaryDir cacheHome(job.workDirectory + QStringLiteral("/kelvane-cache-XXXXXX"));
    qputenv("XDG_CACHE_HOME", cacheHome.path().toLocal8Bit());
    const QString resultPath = cacheHome.filePath(QStringLiteral("result"));
    // The order must match RunInstallChild's indices: argv[1] is the flag, then manifest, base
    // URL, version, platform, target, clients, result path and cache word.
    install.run = Run({job.self, kInstallChildFlag, job.manifestPath.toStdString(), job.baseUrl.toStdString(),
                       job.version.toStdString(), job.platform.toStdString(), target.path().toStdString(),
                       std::to_string(job.clients), resultPath.toStdString(), job.imageCache ? "cache" : "no-cache"},
                      Output::Kept);
    if (install.run.exitCode != 0) {
        install.fault = "the install failed";
        return install;
    }
    if (const auto fault = CheckInstallation(target.path(), served, digests)) {
        install.fault = *fault;
        return install;
    }
    QFile result(resultPath);
    // A missing or unreadable result file yields no parts and is reported as such.
    const QList<QByteArray> parts =
        result.open(QIODevice::ReadOnly) ? result.readAll().split(' ') : QList<QByteArray>();
    if (parts.size() != 3) {
        install.fault = "the install left no result";
        return install;
    }
    install.downloadSeconds = parts[0].toDouble();
    install.restSeconds = parts[1].toDouble();
    install.peakKiB = parts[2].toLong();
    return install;
}

int RunInstallChild(int argc, char** argv) {
    // The flag plus eight values after argv[0] make ten.
    if (argc != 10) {
        std::fprintf(stderr, "%s takes nine arguments\n", kInstallChildFlag);
        return 2;
    }
    const auto arg = [argv](int i) { return QString::fromLocal8Bit(argv[i]); };
    try {
        const auto start = Clock::now();
        // PlanInstall gets the rows, the target (arg 6), the base URL (arg 3) and the version (arg
        // 4).
        const InstallPlan plan = PlanInstall(InstallRows(ReadServedVersion(arg(2), arg(5))), arg(6), arg(3), arg(4));
        // A clients value that is not a number or below 1 gives one client; the vector is never
        // resized, so the pointers in workers stay valid.
        std::vector<HttpClient> clients(static_cast<std::size_t>(std::max(1, std::atoi(argv[7]))));
        std::vector<HttpClient*> workers;
        for (HttpClient& client : clients) workers.push_back(&client);
        // Each run has a cache directory of its own, so an image cache there starts empty: every image is
        // checked and kept on the way, none is taken from it.
        std::optional<ImageCache> cache;
        // The cache limit is 2048 << 20 bytes, i.e. 2 GiB.
        if (std::strcmp(argv[9], "cache") == 0) cache.emplace(ImageCacheDirectory(), std::int64_t{2048} << 20);
        // The downloads' end as the window sees it: the first report with every image in.
        std::optional<Clock::time_point> downloaded;
        InstallImages(
            plan, workers, DownloadOptions{.cache = cache ? &*cache : nullptr},
            [&](const DownloadStatus& status) {
                // Only the first report with filesDone equal to the image count sets the time;
                // later reports leave it.
                if (!downloaded && status.filesDone == plan.images.size()) downloaded = Clock::now();
            },
            std::chrono::milliseconds(20));
        const auto written = Clock::now();
        // If no report ever saw every image, the download counts as ending when InstallImages
        // returned, so restSeconds is 0.
        if (!downloaded) downloaded = written;
        QFile result(arg(8));
        if (!result.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 1;
        result.write(QByteArray::number(std::chrono::duration<double>(*downloaded - start).count()) + ' ' +
                     QByteArray::number(std::chrono::duration<double>(written - *downloaded).count()) + ' ' +
                     QByteArray::number(OwnPeakKiB()));
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "install failed: %s\n", error.what());
        return 1;
    }
}

// Built on first call and shared by Record, MedianSeconds and PeakMiB.
std::map<std::string, std::vector<Sample>>& Samples() {
    static std::map<std::string, std::vector<Sample>> samples;
    return samples;
}

void Record(benchmark::State& state, const std::string& name, const Sample& sample, std::int64_t bytes) {
    // SetIterationTime is what manual time reads, so the benchmark must use manual time for it to
    // count.
    state.SetIterationTime(sample.seconds);
    state.SetBytesProcessed(bytes);
    state.counters["child_cpu_s"] = sample.cpuSeconds;
    state.counters["peak_MiB"] = static_cast<double>(sample.peakKiB) / 1024.0;
    Samples()[name].push_back(sample);
}

// Samples()[name] inserts an empty entry for an unknown name, which yields a median of 0.
double MedianSeconds(const std::string& name, bool cpu) {
    std::vector<double> values;
    for (const Sample& sample : Samples()[name]) values.push_back(cpu ? sample.cpuSeconds : sample.seconds);
    return Median(values);
}

double PeakMiB(const std::string& name) {
    long peak = 0;
    // The largest peak over all runs under name; 0 when there are none.
    for (const Sample& sample : Samples()[name]) peak = std::max(peak, sample.peakKiB);
    return static_cast<double>(peak) / 1024.0;
}

bool RunInterleaved(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    // interleave lives until after Initialize, which the pointer into it needs.
    args.push_back(interleave.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    // Initialize removes the arguments it recognises, so anything left beyond argv[0] is reported.
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return false;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return true;
}

// Only "--name=value" matches, not "--name value"; example: {prog, --source=x,
// --benchmark_filter=y} with "--source" returns "x" and leaves argc 2.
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

std::string SelfPath(const char* fallback) {
    char path[4096] = {};
    // readlink writes no terminator, so the string is built from length; a failure (-1) or empty
    // result falls back.
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string(fallback);
}

std::string Beside(const std::string& self, const char* relative) {
    // relative is joined onto the directory holding self, not onto the working directory.
    return QFileInfo(QString::fromStdString(self)).dir().filePath(QString::fromUtf8(relative)).toStdString();
}

}  // namespace kelvane::bench
