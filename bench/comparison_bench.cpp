// The local comparison over a whole installation (size text and digest text of every listed file, compared with the
// manifest's texts) against md5sum hashing the same files, page cache warm, in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/mman.h>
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
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/LocalComparison.h"

extern char** environ;

namespace {

constexpr int kFileCount = 1500;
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
    Installation() {
        if (!dir_.isValid()) Fail("cannot create a temporary directory");
        std::mt19937_64 random(2024);
        std::vector<std::int64_t> sizes;
        std::uniform_real_distribution<double> logSize(std::log(256.0), std::log(1024.0 * 1024.0));
        std::int64_t small = 0;
        for (int i = 0; i < kFileCount - kLargeFileCount; ++i) {
            sizes.push_back(static_cast<std::int64_t>(std::exp(logSize(random))));
            small += sizes.back();
        }
        if (small >= kTotalBytes) Fail("small files exceed the total");
        for (int i = 0; i < kLargeFileCount; ++i)
            sizes.push_back((kTotalBytes - small) / kLargeFileCount +
                            (i == 0 ? (kTotalBytes - small) % kLargeFileCount : 0));

        QByteArray list;  // NUL-separated paths for md5sum
        for (int i = 0; i < kFileCount; ++i) {
            const QString caption = QStringLiteral("data%1/sub%2/file%3.bin").arg(i % 7).arg(i % 13).arg(i);
            const QByteArray content = Content(random, sizes[static_cast<std::size_t>(i)]);
            const QString path = dir_.filePath(QStringLiteral("Client/") + caption);
            QDir().mkpath(QFileInfo(path).path());
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size()) Fail("cannot write a file");
            rows_.push_back({caption, QString::number(content.size()), Md5Hex(content)});
            list += QFile::encodeName(path) + '\0';
            total_ += content.size();
        }
        listPath_ = QFile::encodeName(dir_.filePath("files.list"));
        QFile listFile(QString::fromLocal8Bit(listPath_));
        if (!listFile.open(QIODevice::WriteOnly) || listFile.write(list) != list.size()) Fail("cannot write the list");
    }

    QString Target() const { return dir_.filePath("Client"); }
    const std::vector<Row>& Rows() const { return rows_; }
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
    std::int64_t total_ = 0;
    QByteArray listPath_;
};

Installation& TheInstallation() {
    static Installation installation;
    return installation;
}

// What the difference window does for every row: inspect the installed file, then compare it with the manifest.
int CompareAll(const Installation& installation) {
    int differing = 0;
    for (const Row& row : installation.Rows()) {
        const kelvane::LocalFileState local = kelvane::InspectLocalFile(installation.Target(), row.caption);
        if (kelvane::DiffersFromManifest(local, row.targetSize, row.targetMd5)) ++differing;
    }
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

void LocalComparison(benchmark::State& state) {
    const Installation& installation = TheInstallation();
    double cpu = 0;
    for (auto _ : state) {
        const double before = CpuSeconds(RUSAGE_SELF);
        const int differing = CompareAll(installation);
        cpu += CpuSeconds(RUSAGE_SELF) - before;
        if (differing != 0) state.SkipWithError("a generated file differs from its manifest entry");
        benchmark::DoNotOptimize(differing);
    }
    state.SetBytesProcessed(state.iterations() * installation.Total());
    SetCpuCounter(state, cpu);
}

void Md5sum(benchmark::State& state) {
    const Installation& installation = TheInstallation();
    double cpu = 0;
    for (auto _ : state) {
        const double before = CpuSeconds(RUSAGE_CHILDREN);
        if (!RunMd5sum(installation)) state.SkipWithError("xargs md5sum failed");
        cpu += CpuSeconds(RUSAGE_CHILDREN) - before;
    }
    state.SetBytesProcessed(state.iterations() * installation.Total());
    SetCpuCounter(state, cpu);
}

// The same per-file work with OpenSSL hashing each file through a plain read-only mapping: it separates what the
// mapping itself costs from what our code adds.
void OpenSslOverMapping(benchmark::State& state) {
    const Installation& installation = TheInstallation();
    std::vector<QByteArray> paths;
    for (const Row& row : installation.Rows())
        paths.push_back(QFile::encodeName(installation.Target() + "/" + row.caption));
    double cpu = 0;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (auto _ : state) {
        const double before = CpuSeconds(RUSAGE_SELF);
        for (const QByteArray& path : paths) {
            const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
            struct stat info {};
            if (fd < 0 || ::fstat(fd, &info) != 0) state.SkipWithError("cannot open a generated file");
            const auto size = static_cast<std::size_t>(info.st_size);
            void* view = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
            if (view == MAP_FAILED || EVP_Digest(view, size, digest, &length, EVP_md5(), nullptr) != 1)
                state.SkipWithError("mapping or EVP_Digest failed");
            if (view != MAP_FAILED) ::munmap(view, size);
            ::close(fd);
            benchmark::DoNotOptimize(digest);
        }
        cpu += CpuSeconds(RUSAGE_SELF) - before;
    }
    state.SetBytesProcessed(state.iterations() * installation.Total());
    SetCpuCounter(state, cpu);
}

// OpenSSL over a 64 KiB read loop, as md5sum reads: what a read loop instead of a mapping would cost.
void OpenSslOverReadLoop(benchmark::State& state) {
    const Installation& installation = TheInstallation();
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

// md5sum runs in child processes, so wall time and the CPU counter compare them, not the library's CPU time.
BENCHMARK(LocalComparison)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Repetitions(kRepetitions);
BENCHMARK(OpenSslOverMapping)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Repetitions(kRepetitions);
BENCHMARK(OpenSslOverReadLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Repetitions(kRepetitions);
BENCHMARK(Md5sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Repetitions(kRepetitions);

// Prints as usual, then each benchmark's median throughput and the ratio to md5sum.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
            const auto cpu = run.counters.find("cpu_ms");
            medians_[run.run_name.function_name] = {run.GetAdjustedRealTime() / 1000.0,
                                                    cpu == run.counters.end() ? 0.0 : cpu->second.value / 1000.0};
        }
    }
    void PrintSummary() const {
        const Installation& installation = TheInstallation();
        const double megabytes = static_cast<double>(installation.Total()) / 1e6;
        std::printf("\n%zu files, %.1f MB; medians of %d repetitions\n", installation.Rows().size(), megabytes,
                    kRepetitions);
        const auto peer = medians_.find("Md5sum");
        for (const auto& [name, median] : medians_) {
            std::printf("%-19s wall %7.1f ms %7.1f MB/s", name.c_str(), median.wall * 1000, megabytes / median.wall);
            if (peer != medians_.end()) std::printf(" %.2fx", peer->second.wall / median.wall);
            std::printf("   cpu %7.1f ms %7.1f MB/s", median.cpu * 1000, megabytes / median.cpu);
            if (peer != medians_.end()) std::printf(" %.2fx", peer->second.cpu / median.cpu);
            std::printf("\n");
        }
        std::printf("(ratios are md5sum's time over the row's time: above 1 is faster than md5sum)\n");
    }

private:
    struct Median {
        double wall;
        double cpu;
    };
    std::map<std::string, Median> medians_;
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

    // Generate, check once that every row matches, and warm the page cache with both readers.
    const Installation& installation = TheInstallation();
    if (CompareAll(installation) != 0) Fail("the generated installation does not match its manifest");
    if (!RunMd5sum(installation)) Fail("xargs md5sum failed");

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintSummary();
    benchmark::Shutdown();
    return 0;
}
