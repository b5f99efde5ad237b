// The local comparison over a whole installation (size text and digest text of every listed file, compared with the
// manifest's texts) against md5sum hashing the same files, page cache warm, in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/compare/DigestCache.h"
#include "core/compare/LocalComparison.h"

extern char** environ;

namespace {

constexpr int kLargeFileCount = 10;  // the rest of the total goes into a few big files
constexpr std::int64_t kTotalBytes = std::int64_t{250} << 20;
constexpr int kRepetitions = 7;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "comparison_bench: %s\n", what);
    std::exit(1);
}

struct Row {
    QString caption;     // relative path, "/" between parts
    QString targetSize;  // as a manifest lists it
    QString targetMd5;
};

// A generated client installation: most files small (log-uniform from 256 B to 1 MiB, as resources and scripts
// are), a few large ones (as libraries and archives), spread over nested directories; pseudo-random content
// with a fixed seed. Removed when the program ends.
class Installation {
public:
    // fileCount files, all but the large ones log-uniform from 256 B to largestSmall bytes.
    Installation(int fileCount, double largestSmall) {
        if (!dir_.isValid()) Fail("cannot create a temporary directory");
        std::mt19937_64 random(2024);
        std::vector<std::int64_t> sizes;
        std::uniform_real_distribution<double> logSize(std::log(256.0), std::log(largestSmall));
        std::int64_t small = 0;
        for (int i = 0; i < fileCount - kLargeFileCount; ++i) {
            sizes.push_back(static_cast<std::int64_t>(std::exp(logSize(random))));
            small += sizes.back();
        }
        if (small >= kTotalBytes) Fail("small files exceed the total");
        for (int i = 0; i < kLargeFileCount; ++i)
            sizes.push_back((kTotalBytes - small) / kLargeFileCount +
                            (i == 0 ? (kTotalBytes - small) % kLargeFileCount : 0));

        QByteArray list;  // NUL-separated paths for md5sum
        for (int i = 0; i < fileCount; ++i) {
            const QString caption = QStringLiteral("data%1/sub%2/file%3.bin").arg(i % 7).arg(i % 13).arg(i);
            const QByteArray content = Content(random, sizes[static_cast<std::size_t>(i)]);
            const QString path = dir_.filePath(QStringLiteral("Client/") + caption);
            QDir().mkpath(QFileInfo(path).path());
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size()) Fail("cannot write a file");
            rows_.push_back({caption, QString::number(content.size()), Md5Hex(content)});
            comparisonRows_.push_back({caption, rows_.back().targetSize, rows_.back().targetMd5});
            list += QFile::encodeName(path) + '\0';
            total_ += content.size();
        }
        listPath_ = QFile::encodeName(dir_.filePath("files.list"));
        QFile listFile(QString::fromLocal8Bit(listPath_));
        if (!listFile.open(QIODevice::WriteOnly) || listFile.write(list) != list.size()) Fail("cannot write the list");
    }

    QString Target() const { return dir_.filePath("Client"); }
    const std::vector<Row>& Rows() const { return rows_; }
    const std::vector<kelvane::ComparisonRow>& ComparisonRows() const { return comparisonRows_; }
    // Where this installation's digest cache lives.
    QString CacheFile() const { return dir_.filePath("cache/kelvane/digests"); }
    std::int64_t Total() const { return total_; }
    const QByteArray& ListPath() const { return listPath_; }

private:
    static QByteArray Content(std::mt19937_64& random, std::int64_t size) {
        QByteArray bytes(size, Qt::Uninitialized);
        for (std::int64_t at = 0; at < size; at += 8) {
            const std::uint64_t word = random();
            std::memcpy(bytes.data() + at, &word, static_cast<std::size_t>(std::min<std::int64_t>(8, size - at)));
        }
        return bytes;
    }

    static QString Md5Hex(const QByteArray& bytes) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_Digest(bytes.constData(), static_cast<std::size_t>(bytes.size()), digest, &length, EVP_md5(),
                       nullptr) != 1)
            Fail("EVP_Digest failed");
        return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), static_cast<int>(length)).toHex());
    }

    QTemporaryDir dir_;
    std::vector<Row> rows_;
    std::vector<kelvane::ComparisonRow> comparisonRows_;
    std::int64_t total_ = 0;
    QByteArray listPath_;
};

// The installations by the benchmarks' first argument: 1,500 files as a client has them, and the same bytes in
// 15,000 files, whose difference shows what each file costs beyond its bytes.
constexpr int kInstallationFiles[] = {1500, 15000};

Installation& TheInstallation(std::int64_t index) {
    static Installation usual(kInstallationFiles[0], 1024.0 * 1024.0);
    static Installation many(kInstallationFiles[1], 64.0 * 1024.0);
    return index == 0 ? usual : many;
}

// What the difference window does: the walk over every row, each installed file compared with the manifest.
int CompareAll(const Installation& installation, int workers, kelvane::DigestCache* cache = nullptr) {
    int differing = 0;
    kelvane::CompareInstallation(
        installation.Target(), installation.ComparisonRows(),
        [&](std::size_t, const kelvane::RowComparison& result) { differing += result.differs ? 1 : 0; },
        {.workers = workers, .cache = cache});
    return differing;
}

// md5sum over every file of the list, its output discarded; true when it succeeded.
bool RunMd5sum(const Installation& installation) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const QByteArray& list = installation.ListPath();
    char* const argv[] = {const_cast<char*>("xargs"),
                          const_cast<char*>("-0"),
                          const_cast<char*>("-a"),
                          const_cast<char*>(list.constData()),
                          const_cast<char*>("md5sum"),
                          const_cast<char*>("--"),
                          nullptr};
    pid_t child = -1;
    const int spawned = posix_spawnp(&child, "xargs", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// User plus system time of this process (RUSAGE_SELF) or of its reaped descendants (RUSAGE_CHILDREN), in seconds.
double CpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Both sides get the same CPU measure (user plus system time, page faults included), which stays steady on a
// busy machine where wall time does not.
void SetCpuCounter(benchmark::State& state, double seconds) {
    state.counters["cpu_ms"] = benchmark::Counter(seconds * 1000, benchmark::Counter::kAvgIterations);
}

// The first comparison, no cache: workers as the program picks them (state.range(0) == 0) or a fixed number.
void LocalComparison(benchmark::State& state) {
    const Installation& installation = TheInstallation(state.range(0));
    double cpu = 0;
    for (auto _ : state) {
        const double before = CpuSeconds(RUSAGE_SELF);
        const int differing = CompareAll(installation, static_cast<int>(state.range(1)));
        cpu += CpuSeconds(RUSAGE_SELF) - before;
        if (differing != 0) state.SkipWithError("a generated file differs from its manifest entry");
        benchmark::DoNotOptimize(differing);
    }
    state.SetBytesProcessed(state.iterations() * installation.Total());
    SetCpuCounter(state, cpu);
}

// The second comparison of the unchanged installation: the cache is loaded from its file, as a new window or a new
// kelvane-cli run loads it, and every file is looked at and opened but not read.
void LocalComparisonCached(benchmark::State& state) {
    const Installation& installation = TheInstallation(state.range(0));
    double cpu = 0;
    for (auto _ : state) {
        const double before = CpuSeconds(RUSAGE_SELF);
        kelvane::DigestCache cache(installation.CacheFile());
        const int differing = CompareAll(installation, 0, &cache);
        cpu += CpuSeconds(RUSAGE_SELF) - before;
        if (differing != 0) state.SkipWithError("a generated file differs from its manifest entry");
        if (cache.Size() < installation.Rows().size()) state.SkipWithError("the cache does not know every file");
    }
    state.SetBytesProcessed(state.iterations() * installation.Total());
    SetCpuCounter(state, cpu);
}

void Md5sum(benchmark::State& state) {
    const Installation& installation = TheInstallation(state.range(0));
    double cpu = 0;
    for (auto _ : state) {
        const double before = CpuSeconds(RUSAGE_CHILDREN);
        if (!RunMd5sum(installation)) state.SkipWithError("xargs md5sum failed");
        cpu += CpuSeconds(RUSAGE_CHILDREN) - before;
    }
    state.SetBytesProcessed(state.iterations() * installation.Total());
    SetCpuCounter(state, cpu);
}

// OpenSSL over a 64 KiB read loop, one file after the other, as md5sum reads: the fastest single-threaded peer.
void OpenSslOverReadLoop(benchmark::State& state) {
    const Installation& installation = TheInstallation(state.range(0));
    std::vector<QByteArray> paths;
    for (const Row& row : installation.Rows())
        paths.push_back(QFile::encodeName(installation.Target() + "/" + row.caption));
    std::vector<char> buffer(64 * 1024);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    double cpu = 0;
    for (auto _ : state) {
        const double before = CpuSeconds(RUSAGE_SELF);
        for (const QByteArray& path : paths) {
            const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) state.SkipWithError("cannot open a generated file");
            EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr);
            for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;)
                EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
            EVP_DigestFinal_ex(context.get(), digest, &length);
            ::close(fd);
            benchmark::DoNotOptimize(digest);
        }
        cpu += CpuSeconds(RUSAGE_SELF) - before;
    }
    state.SetBytesProcessed(state.iterations() * installation.Total());
    SetCpuCounter(state, cpu);
}

// md5sum runs in child processes, so wall time and the CPU counter compare them, not the library's CPU time. The
// first argument picks the installation; the second of the comparison, its workers (0: as the program picks them).
void Register(const char* name, void (*function)(benchmark::State&), std::int64_t workers = -1) {
    for (std::int64_t installation : {0, 1}) {
        auto* benchmark = benchmark::RegisterBenchmark(name, function);
        if (workers < 0)
            benchmark->Args({installation})->ArgNames({"set"});
        else
            benchmark->Args({installation, workers})->ArgNames({"set", "workers"});
        benchmark->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Repetitions(kRepetitions);
    }
}

// Prints as usual, then each benchmark's median throughput and the ratio to md5sum.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
            const auto cpu = run.counters.find("cpu_ms");
            medians_[{run.run_name.function_name, run.run_name.args}] = {
                run.GetAdjustedRealTime() / 1000.0, cpu == run.counters.end() ? 0.0 : cpu->second.value / 1000.0};
        }
    }
    void PrintSummary() const {
        std::printf("\nmedians of %d repetitions; ratios are md5sum's time over the row's (above 1: faster)\n",
                    kRepetitions);
        for (std::int64_t set : {0, 1}) {
            const Installation& installation = TheInstallation(set);
            const double megabytes = static_cast<double>(installation.Total()) / 1e6;
            std::printf("\n%zu files, %.1f MB\n", installation.Rows().size(), megabytes);
            const auto peer = Find("Md5sum", set);
            for (const auto& [key, median] : medians_) {
                if (!key.second.starts_with("set:" + std::to_string(set))) continue;
                std::printf("%-25s wall %7.1f ms %7.1f MB/s", key.first.c_str(), median.wall * 1000,
                            megabytes / median.wall);
                if (peer) std::printf(" %5.2fx", peer->wall / median.wall);
                std::printf("   cpu %7.1f ms", median.cpu * 1000);
                if (peer) std::printf(" %5.2fx", peer->cpu / median.cpu);
                std::printf("\n");
            }
        }
        // What a file costs beyond its bytes: the difference between the two sets, which hold the same bytes.
        std::printf("\nper file beyond its bytes ((15,000 files - 1,500 files) / 13,500):\n");
        for (const auto& [key, median] : medians_) {
            if (!key.second.starts_with("set:0")) continue;
            std::string many = key.second;
            many.replace(0, 5, "set:1");
            const auto other = medians_.find({key.first, many});
            if (other == medians_.end()) continue;
            const double files = kInstallationFiles[1] - kInstallationFiles[0];
            std::printf("%-25s wall %6.1f us   cpu %6.1f us\n", key.first.c_str(),
                        (other->second.wall - median.wall) / files * 1e6,
                        (other->second.cpu - median.cpu) / files * 1e6);
        }
    }

private:
    struct Median {
        double wall;
        double cpu;
    };
    std::optional<Median> Find(const std::string& name, std::int64_t set) const {
        for (const auto& [key, median] : medians_)
            if (key.first == name && key.second.starts_with("set:" + std::to_string(set))) return median;
        return std::nullopt;
    }
    std::map<std::pair<std::string, std::string>, Median> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // The two take turns, so a busy moment of the shared machine does not fall on one of them only.
    std::vector<char*> arguments(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    arguments.insert(arguments.begin() + 1, interleave);
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());

    Register("LocalComparison", LocalComparison, 0);
    Register("LocalComparisonOneWorker", LocalComparison, 1);
    Register("LocalComparisonCached", LocalComparisonCached);
    Register("OpenSslOverReadLoop", OpenSslOverReadLoop);
    Register("Md5sum", Md5sum);

    // Generate, check once that every row matches, and warm the page cache with both readers.
    for (std::int64_t set : {0, 1}) {
        const Installation& installation = TheInstallation(set);
        if (CompareAll(installation, 0) != 0) Fail("the generated installation does not match its manifest");
        if (!RunMd5sum(installation)) Fail("xargs md5sum failed");
    }
    // The cache records only files last changed before the second of the look, as after any real install.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    for (std::int64_t set : {0, 1}) {
        const Installation& installation = TheInstallation(set);
        kelvane::DigestCache cache(installation.CacheFile());
        if (CompareAll(installation, 0, &cache) != 0 || cache.Size() != installation.Rows().size())
            Fail("the first comparison did not fill the digest cache");
    }

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintSummary();
    benchmark::Shutdown();
    return 0;
}
