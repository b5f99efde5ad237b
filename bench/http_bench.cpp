// Downloads 1,000 files of an install-like size mix, one after another, from a server in this process: through one
// HttpClient (as the download window does, with and without an anti-freeze), and through the curl command line
// fetching the same URLs over one connection. Both peers hit the same server in the same run; the summary at the
// end gives each peer's throughput and the ratio to curl.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/AntiFreeze.h"
#include "platform/HttpClient.h"

namespace {

constexpr int kFileCount = 1000;
constexpr size_t kPoolSize = 4u << 20;

struct File {
    size_t offset;
    size_t size;
};

// Mostly small files (1-64 KiB), every tenth or so a large one (100 KiB - 2 MiB), always the same.
class Corpus {
public:
    Corpus() : pool_(kPoolSize, '\0') {
        std::uint32_t state = 20240611;
        const auto next = [&state] {
            state = state * 1664525u + 1013904223u;
            return state >> 8;
        };
        for (char& byte : pool_) byte = static_cast<char>(next());
        for (int i = 0; i < kFileCount; ++i) {
            const bool large = next() % 10 == 0;
            const size_t size = large ? (100u << 10) + next() % ((2u << 20) - (100u << 10) + 1)
                                      : (1u << 10) + next() % ((64u << 10) - (1u << 10) + 1);
            files_.push_back({next() % (kPoolSize - size), size});
            total_ += size;
        }
    }
    const File& at(size_t index) const { return files_.at(index); }
    const char* data(const File& file) const { return pool_.data() + file.offset; }
    size_t total() const { return total_; }

private:
    std::string pool_;
    std::vector<File> files_;
    size_t total_ = 0;
};

const Corpus& TheCorpus() {
    static const Corpus corpus;
    return corpus;
}

// The server both peers download from; it counts the connections each round uses.
class BenchServer {
public:
    BenchServer() {
        // One connection carries every request of a round, and small responses must not wait for delayed ACKs.
        server_.set_keep_alive_max_count(1'000'000);
        server_.set_keep_alive_timeout(30);
        server_.set_tcp_nodelay(true);
        server_.Get(R"(/files/(\d+)\.bin)", [this](const httplib::Request& request, httplib::Response& response) {
            const size_t index = std::stoul(request.matches[1]);
            if (index >= kFileCount) {
                response.status = 404;
                return;
            }
            const File file = TheCorpus().at(index);
            {
                std::lock_guard lock(mutex_);
                ports_.insert(request.remote_port);
                served_ += file.size;
            }
            response.set_content_provider(file.size, "application/octet-stream",
                                          [file](size_t offset, size_t length, httplib::DataSink& sink) {
                                              return sink.write(TheCorpus().data(file) + offset, length);
                                          });
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~BenchServer() {
        server_.stop();
        thread_.join();
    }
    std::string Url(int index) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/files/" + std::to_string(index) + ".bin";
    }
    // The connections used and the body bytes served since the last call.
    std::pair<size_t, size_t> TakeCounts() {
        std::lock_guard lock(mutex_);
        const std::pair<size_t, size_t> counts{ports_.size(), served_};
        ports_.clear();
        served_ = 0;
        return counts;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = -1;
    std::mutex mutex_;
    std::set<int> ports_;
    size_t served_ = 0;
};

// Both peers must have fetched every byte of every round, over as few connections as the counter shows.
void Finish(benchmark::State& state, BenchServer& server, size_t rounds) {
    const auto [connections, served] = server.TakeCounts();
    if (served != rounds * TheCorpus().total()) state.SkipWithError("not every file was served in full");
    state.SetBytesProcessed(static_cast<int64_t>(rounds * TheCorpus().total()));
    state.counters["connections"] = static_cast<double>(connections);
}

BenchServer& TheServer() {
    static BenchServer server;
    return server;
}

void DownloadThroughHttpClient(benchmark::State& state, bool withAntiFreeze) {
    BenchServer& server = TheServer();
    std::vector<QString> urls;
    for (int i = 0; i < kFileCount; ++i) urls.push_back(QString::fromStdString(server.Url(i)));
    std::unique_ptr<kelvane::AntiFreeze> antiFreeze;
    if (withAntiFreeze) antiFreeze = std::make_unique<kelvane::AntiFreeze>();

    kelvane::HttpClient client;
    qint64 lastCount = 0;
    client.SetWorkHandler([&lastCount](qint64 count) { lastCount = count; });  // as the progress bar does
    server.TakeCounts();
    size_t rounds = 0;
    size_t received = 0;
    for (auto _ : state) {
        for (const QString& url : urls) {
            QByteArray image;  // the install passes an empty buffer per image
            client.GetToStream(url, image);
            received += static_cast<size_t>(image.size());
            benchmark::DoNotOptimize(image.constData());
        }
        ++rounds;
    }
    if (received != rounds * TheCorpus().total()) state.SkipWithError("bodies arrived incomplete");
    Finish(state, server, rounds);
    benchmark::DoNotOptimize(lastCount);
}

void BM_HttpClient(benchmark::State& state) {
    DownloadThroughHttpClient(state, false);
}
void BM_HttpClientWithAntiFreeze(benchmark::State& state) {
    DownloadThroughHttpClient(state, true);
}

void BM_CurlCommandLine(benchmark::State& state) {
    BenchServer& server = TheServer();
    QTemporaryDir dir;
    const std::string config = dir.filePath("list.cfg").toStdString();
    {
        std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(config.c_str(), "w"), &std::fclose);
        if (!file) {
            state.SkipWithError("cannot write the URL list");
            return;
        }
        for (int i = 0; i < kFileCount; ++i)
            std::fprintf(file.get(), "url = \"%s\"\noutput = \"/dev/null\"\n", server.Url(i).c_str());
    }
    const std::string command = "curl -s --no-parallel --http1.1 -K '" + config + "'";
    server.TakeCounts();
    size_t rounds = 0;
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("curl failed");
            return;
        }
        ++rounds;
    }
    Finish(state, server, rounds);
}

constexpr int kRepetitions = 9;

BENCHMARK(BM_CurlCommandLine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Repetitions(kRepetitions);
BENCHMARK(BM_HttpClient)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Repetitions(kRepetitions);
BENCHMARK(BM_HttpClientWithAntiFreeze)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2)
    ->Repetitions(kRepetitions);

// Prints as usual and keeps each benchmark's median time per round for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    SummaryReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    void PrintSummary() const {
        const double total = static_cast<double>(TheCorpus().total());
        const auto curl = medians_.find("BM_CurlCommandLine");
        std::printf("\n%d files, %.1f MiB per round (median of %d repetitions)\n", kFileCount, total / (1 << 20),
                    kRepetitions);
        for (const auto& [name, milliseconds] : medians_) {
            std::printf("%-28s %8.1f ms  %8.1f MiB/s", name.c_str(), milliseconds,
                        total / (1 << 20) / (milliseconds / 1000));
            if (curl != medians_.end()) std::printf("  %.3fx curl", curl->second / milliseconds);
            std::printf("\n");
        }
    }

private:
    std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);  // the anti-freeze processes this application's events
    // The peers' repetitions take turns, so a busy moment of the machine does not fall on one peer only.
    std::vector<char*> arguments(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    arguments.insert(arguments.begin() + 1, interleave);
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    TheCorpus();
    TheServer();
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintSummary();
    benchmark::Shutdown();
    return 0;
}
