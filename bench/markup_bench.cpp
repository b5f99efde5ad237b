// Walking a listing with the markup reader the way the version catalogue does (every tag, "href" of every "a"),
// at 1 MB and 10 MB: a real directory listing, then hostile texts where a reader that scanned every tag on its
// own would go quadratic. The ratio of the 10 MB time to the 1 MB time shows whether the walk is linear (10x; the
// goal is at most 12x). QXmlStreamReader on the same listing is the peer for the normal case.
#include "markup/MorvaineXML.h"

#include <benchmark/benchmark.h>

#include <QString>
#include <QXmlStreamReader>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr qsizetype kMegabyte = qsizetype{1} << 20;

QString Repeat(const QString& piece, qsizetype size) {
    QString text = piece.repeated(size / piece.size() + 1);
    text.truncate(size);
    return text;
}

// A directory index as web servers write it, kept well-formed so the XML peer can read it too.
QString DirectoryListing(qsizetype size) {
    QString text = QStringLiteral(
        "<html>\n<head>\n<title>Index of /updater-images/client</title>\n</head>\n<body>\n"
        "<h1>Index of /updater-images/client</h1>\n<table>\n"
        "<tr><th><img src=\"/icons/blank.gif\" alt=\"[ICO]\"/></th><th><a href=\"?C=N;O=D\">Name</a></th></tr>\n");
    const QString tail = QStringLiteral("</table>\n</body>\n</html>\n");
    for (int version = 1000; text.size() + tail.size() < size; ++version) {
        text += QStringLiteral(
                    "<tr><td valign=\"top\"><img src=\"/icons/folder.gif\" alt=\"[DIR]\"/></td>"
                    "<td><a href=\"%1/\">%1/</a></td><td align=\"right\">2023-06-01 12:00  </td>"
                    "<td align=\"right\">  - </td></tr>\n")
                    .arg(version);
    }
    return text + tail;
}

enum class Input { Listing, LessThanOnly, LessThanThenFarGreater, UnbalancedQuotes, ManyAttributes, HugeValue };

// Fills size with piece, then ends with tail.
QString RepeatThen(const QString& piece, const QString& tail, qsizetype size) {
    return Repeat(piece, size - tail.size()) + tail;
}

// Tags whose scans all run into one attribute near the end: each "<a" is a tag named a whose attributes x and
// "<a x" go on to the one href with its huge value, which every one of them is asked for.
QString HugeValueText(qsizetype size) {
    const QString head = Repeat(QStringLiteral("<a x=1 "), size / 2);
    const QString tail = QStringLiteral("\">");
    return head + QStringLiteral(" href=\"") + Repeat(QStringLiteral("x&amp;"), size - head.size() - 7 - tail.size()) +
           tail;
}

const QString& Text(Input input, qsizetype megabytes) {
    static std::map<std::pair<Input, qsizetype>, QString> texts;
    QString& text = texts[{input, megabytes}];
    if (text.isEmpty()) {
        const qsizetype size = megabytes * kMegabyte;
        switch (input) {
            case Input::Listing:
                text = DirectoryListing(size);
                break;
            case Input::LessThanOnly:
                text = QString(size, u'<');
                break;
            case Input::LessThanThenFarGreater:
                text = RepeatThen(QStringLiteral("<"), QStringLiteral(">"), size);
                break;
            case Input::UnbalancedQuotes:
                text = RepeatThen(QStringLiteral("<a href=\""), QStringLiteral(">"), size);
                break;
            case Input::ManyAttributes:
                // One "a" tag per attribute, and each has every attribute after it but no href.
                text = QStringLiteral("<a");
                for (int n = 1; text.size() < size - 1; ++n) text += QStringLiteral(" a%1=<a").arg(n);
                text.truncate(size - 1);
                text += u'>';
                break;
            case Input::HugeValue:
                text = HugeValueText(size);
                break;
        }
    }
    return text;
}

void WalkWithReader(benchmark::State& state, Input input) {
    const QString& text = Text(input, state.range(0));
    qsizetype links = 0;
    for (auto _ : state) {
        kelvane::TMorvaineXML reader(text);
        while (reader.NextTag()) {
            if (reader.TagName() == u"a") links += reader.GetAttribute(QStringLiteral("href")).size();
        }
        benchmark::DoNotOptimize(links);
    }
    state.SetBytesProcessed(state.iterations() * text.size());
}

void ListingWithQXmlStreamReader(benchmark::State& state) {
    const QString& text = Text(Input::Listing, state.range(0));
    qsizetype links = 0;
    for (auto _ : state) {
        QXmlStreamReader xml(text);
        xml.setNamespaceProcessing(false);
        while (!xml.atEnd()) {
            if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == u"a") {
                links += xml.attributes().value(QStringLiteral("href")).size();
            }
        }
        if (xml.hasError()) state.SkipWithError(qPrintable(xml.errorString()));
        benchmark::DoNotOptimize(links);
    }
    state.SetBytesProcessed(state.iterations() * text.size());
}

// The texts the reader walks, in the order they run; the peer runs right after the listing.
constexpr std::pair<const char*, Input> kReaderInputs[] = {
    {"Listing", Input::Listing},
    {"LessThanOnly", Input::LessThanOnly},
    {"LessThanThenFarGreater", Input::LessThanThenFarGreater},
    {"UnbalancedQuotes", Input::UnbalancedQuotes},
    {"ManyAttributes", Input::ManyAttributes},
    {"HugeValue", Input::HugeValue},
};
constexpr const char* kPeer = "ListingWithQXmlStreamReader";

void RegisterBenchmarks() {
    for (const auto& [name, input] : kReaderInputs) {
        benchmark::RegisterBenchmark(name, [input = input](benchmark::State& state) { WalkWithReader(state, input); })
            ->Arg(1)
            ->Arg(10)
            ->Unit(benchmark::kMillisecond);
        if (input == Input::Listing) {
            benchmark::RegisterBenchmark(kPeer, ListingWithQXmlStreamReader)
                ->Arg(1)
                ->Arg(10)
                ->Unit(benchmark::kMillisecond);
        }
    }
}

// Prints the usual table, then for every benchmark the ratio of its 10 MB time to its 1 MB time and, for the
// listing, the reader's time against the peer's. The ratios use CPU time, the fastest run of each (or the median when
// only aggregates are reported), so other work on a shared machine disturbs them less than it does wall time.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.iterations == 0) continue;
            const double seconds = run.cpu_accumulated_time / static_cast<double>(run.iterations);
            if (run.run_type == Run::RT_Iteration) {
                auto [it, inserted] = fastest_.try_emplace(run.run_name.str(), seconds);
                if (!inserted) it->second = std::min(it->second, seconds);
            } else if (run.aggregate_name == "median") {
                // Only aggregates reach the reporter with --benchmark_report_aggregates_only.
                medians_[run.run_name.str()] =
                    run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            }
        }
    }

    void PrintRatios() const {
        std::printf("\n");
        std::vector<std::string> names{kPeer};
        for (const auto& entry : kReaderInputs) names.emplace_back(entry.first);
        for (const std::string& name : names) {
            const double* small = Find(name + "/1");
            const double* large = Find(name + "/10");
            if (small && large) std::printf("%-28s 10 MB / 1 MB = %5.2fx\n", name.c_str(), *large / *small);
        }
        for (const char* size : {"/1", "/10"}) {
            const double* reader = Find(std::string("Listing") + size);
            const double* peer = Find(std::string(kPeer) + size);
            if (reader && peer) {
                std::printf("Listing%-21s reader / QXmlStreamReader = %5.2fx\n", size, *reader / *peer);
            }
        }
    }

private:
    const double* Find(const std::string& name) const {
        for (const auto* times : {&fastest_, &medians_}) {
            const auto found = times->find(name);
            if (found != times->end()) return &found->second;
        }
        return nullptr;
    }

    std::map<std::string, double> fastest_;
    std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    // Keep the texts' buffers (up to 20 MB each) on the heap and the heap from shrinking, so that every iteration
    // of either size reuses the memory of the one before. Otherwise glibc hands the 10 MB runs fresh pages in some
    // runs and not in others, and on this virtual machine each fresh page costs about 5 us, which 1 MB runs,
    // always reusing theirs, never pay.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RegisterBenchmarks();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
