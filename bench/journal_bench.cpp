// What the way back costs: an install of 1,500 files with UndoKeep=3 (journal, hard links, history) against the
// same install with UndoKeep=0 (journal and history, no links), in the same run; and undo of that install against
// the install itself; and the commit alone. The images are handed to the session from memory, so the figures are the
// unpacking, the flushes and the renames, without a network.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "core/install/InstallPlan.h"
#include "core/install/InstallRecord.h"
#include "core/install/InstallSession.h"
#include "core/install/InstallSteps.h"
#include "platform/FileSystem.h"

namespace kelvane {
namespace {

constexpr int kFiles = 1500;

QByteArray GzipMember(const QByteArray& content) {
    z_stream stream{};
    if (deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    QByteArray member(static_cast<qsizetype>(deflateBound(&stream, static_cast<uLong>(content.size()))) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.constData()));
    stream.avail_in = static_cast<uInt>(content.size());
    stream.next_out = reinterpret_cast<Bytef*>(member.data());
    stream.avail_out = static_cast<uInt>(member.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) std::abort();
    member.truncate(static_cast<qsizetype>(stream.total_out));
    deflateEnd(&stream);
    return member;
}

// The old and new content of every file (a few KiB each, in 20 directories) and the new version's images.
struct Corpus {
    std::vector<QString> paths;
    std::vector<QByteArray> old;
    std::vector<QByteArray> images;
    std::vector<InstallRow> rows;

    Corpus() {
        for (int i = 0; i < kFiles; ++i) {
            paths.push_back(QStringLiteral("dir%1/file%2.dat").arg(i % 20).arg(i));
            old.push_back(QByteArray("old ") + QByteArray(1024 + (i * 131) % 6144, static_cast<char>('a' + i % 26)));
            const QByteArray content =
                QByteArray("new ") + QByteArray(1024 + (i * 173) % 6144, static_cast<char>('A' + i % 26));
            images.push_back(GzipMember(content));
            const ExpectedContent expected = ExpectedContentOf(content);
            rows.push_back({paths.back(), QStringLiteral("common_client"), paths.back() + QStringLiteral(".gz"),
                            QString::number(images.back().size()), QString::number(content.size()), expected.md5});
        }
    }
};

const Corpus& TheCorpus() {
    static const Corpus corpus;
    return corpus;
}

void LayOutOldVersion(const QString& root) {
    const Corpus& corpus = TheCorpus();
    for (int i = 0; i < kFiles; ++i) {
        const QString path = root + u'/' + corpus.paths[static_cast<std::size_t>(i)];
        QDir().mkpath(path.section(u'/', 0, -2));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(corpus.old[static_cast<std::size_t>(i)]) < 0) std::abort();
    }
}

// Returns how long the commit took; with unpackedFirst it starts only once every image has been unpacked, so that it
// is the commit alone.
std::chrono::steady_clock::duration Install(const QString& root, const QString& spool, int undoKeep,
                                            bool unpackedFirst = false) {
    const Corpus& corpus = TheCorpus();
    InstallPlan plan = PlanInstall(corpus.rows, root, QStringLiteral("http://127.0.0.1:9/"), QStringLiteral("1"));
    plan.undoKeep = undoKeep;
    InstallSession session(plan, spool);
    std::int64_t content = 0;
    for (std::size_t i = 0; i < corpus.images.size(); ++i) {
        FileSystem::SpoolFile file = session.NewSpoolFile();
        if (::pwrite(file.Descriptor(), corpus.images[i].constData(), corpus.images[i].size(), 0) !=
            corpus.images[i].size())
            std::abort();
        session.Downloaded(i, std::move(file));
        content += corpus.rows[i].targetSizeText.toLongLong();
    }
    while (unpackedFirst && session.UnpackedBytes() < content)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    const auto start = std::chrono::steady_clock::now();
    session.Commit();
    return std::chrono::steady_clock::now() - start;
}

// Installs the new version over a fresh old one per iteration; with removalTimed the installation's removal counts
// too: a backup keeps the old file's blocks until it is dropped, so without it UndoKeep=3 would look cheaper than
// UndoKeep=0, whose renames free them at once.
void RunInstalls(benchmark::State& state, bool removalTimed) {
    const int undoKeep = static_cast<int>(state.range(0));
    QTemporaryDir spool;
    for (auto _ : state) {
        state.PauseTiming();
        std::optional<QTemporaryDir> target(std::in_place);
        LayOutOldVersion(target->path());
        state.ResumeTiming();
        Install(target->path(), spool.path(), undoKeep);
        if (!removalTimed) state.PauseTiming();
        target.reset();
        if (!removalTimed) state.ResumeTiming();
    }
}

void InstallOf1500Files(benchmark::State& state) {
    RunInstalls(state, false);
}
BENCHMARK(InstallOf1500Files)->ArgName("UndoKeep")->Arg(3)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void InstallAndDropOf1500Files(benchmark::State& state) {
    RunInstalls(state, true);
}
BENCHMARK(InstallAndDropOf1500Files)->ArgName("UndoKeep")->Arg(3)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The commit alone, timed once every image has been unpacked: naming the pending files, the flush, the journal, the
// backups and the steps, the directory flushes and the history line.
void CommitOf1500Files(benchmark::State& state) {
    const int undoKeep = static_cast<int>(state.range(0));
    QTemporaryDir spool;
    for (auto _ : state) {
        std::optional<QTemporaryDir> target(std::in_place);
        LayOutOldVersion(target->path());
        const auto commit = Install(target->path(), spool.path(), undoKeep, true);
        state.SetIterationTime(std::chrono::duration<double>(commit).count());
        target.reset();
    }
}
BENCHMARK(CommitOf1500Files)->ArgName("UndoKeep")->Arg(3)->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime();

void UndoOf1500Files(benchmark::State& state) {
    QTemporaryDir spool;
    for (auto _ : state) {
        state.PauseTiming();
        std::optional<QTemporaryDir> target(std::in_place);
        LayOutOldVersion(target->path());
        Install(target->path(), spool.path(), 3);
        state.ResumeTiming();
        UndoChanges(target->path(), std::nullopt, false, 3, nullptr);
        state.PauseTiming();
        target.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(UndoOf1500Files)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelvane

BENCHMARK_MAIN();
