/*
 * Checks how one manifest row is compared with the installed file, and how CompareInstallation
 * walks many rows. InspectLocalFile gives a file's existence, size text and MD5 text below a
 * target directory, and DiffersFromManifest compares those texts with the manifest's as exact
 * strings. CompareInstallation runs that inspection for every row on one or more workers and hands
 * each result to an apply callback on the caller's thread, in row order, stopping at a file that
 * cannot be opened. Helpers drop the thread's file-access capabilities so permission bits bind
 * even root, and count opens in a directory through inotify. Most walk tests compare a run with
 * several workers against the one-worker run of the same rows.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "base/Error.h"
#include "core/compare/DigestCache.h"
#include "core/compare/LocalComparison.h"
#include "platform/FileSystem.h"
#include "support/Digests.h"
#include "support/TempTree.h"

namespace kelvane {
namespace {

using test::TempTree;

// The MD5 text of zero bytes, as InspectLocalFile gives it for empty.dat.
const QString kEmptyDigest = QStringLiteral("d41d8cd98f00b204e9800998ecf8427e");
const QByteArray kHello = "hello";
const QString kHelloDigest = QStringLiteral("5d41402abc4b2a76b9719d911017c592");

// Standard strings, so that gtest prints mismatching texts readably.
std::string Printable(const QString& text) {
    return text.toStdString();
}

// Root reads any file whatever its permission bits. Dropping the two file-access overrides from this thread's
// effective capabilities makes permission bits count again, so "exists but cannot be opened" is a real case for
// root too; the permitted set keeps them, so they come back afterwards.
class WithoutFileAccessOverride {
public:
    // Lowers only the calling thread's effective set; if capget fails nothing changes, and the
    // destructor restores nothing.
    WithoutFileAccessOverride() {
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct lowered[2];
        std::memcpy(lowered, saved_, sizeof lowered);
        // Both capabilities are numbered below 32, so they live in the first of the two data
        // words. The permitted set is copied unchanged, which lets the destructor raise them
        // again.
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        // Remembered so that only a capset that succeeded is undone.
        active_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~WithoutFileAccessOverride() {
        if (active_) ::syscall(SYS_capset, &header_, saved_);
    }
    WithoutFileAccessOverride(const WithoutFileAccessOverride&) = delete;
    WithoutFileAccessOverride& operator=(const WithoutFileAccessOverride&) = delete;

private:
    // Version 3 of the interface takes two data structs, one per 32 capability bits; pid 0 means
    // the calling thread.
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};

bool CanOpenForReading(const QString& path) {
    // O_NONBLOCK keeps open from waiting on a FIFO; the descriptor is closed at once, since only
    // whether open succeeded counts.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

// Counts the opens of files directly inside one directory, whoever makes them.
class OpenWatch {
public:
    // Non-blocking, so Drain stops when no event is pending instead of waiting for one.
    explicit OpenWatch(const QString& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        // On a directory, IN_OPEN and IN_ACCESS report opens and reads of entries directly in it,
        // and of the directory itself with no name; nothing deeper is watched.
        if (fd_ >= 0) ::inotify_add_watch(fd_, QFile::encodeName(dir).constData(), IN_OPEN | IN_ACCESS);
    }
    ~OpenWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    bool IsValid() const { return fd_ >= 0; }
    // The names opened or read since the last call.
    QStringList Drain() {
        QStringList names;
        // Aligned for inotify_event, since events are read in place from the buffer.
        alignas(inotify_event) char buffer[4096];
        // Reads until the non-blocking read has no more events and returns -1.
        for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // len is 0 for an event on the watched directory itself, recorded as an empty
                // name.
                names << QString::fromUtf8(event->len ? event->name : "");
                // Each event is a fixed header followed by len bytes of padded name, so the next
                // event starts after both.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return names;
    }

private:
    // Negative when inotify_init1 failed; IsValid then reports false, and the tests assert on it.
    int fd_;
};

class LocalComparisonTest : public ::testing::Test {
protected:
    QString Target() const { return tree_.Path("Client"); }
    void Install(const QString& relative, const QByteArray& bytes) { tree_.Write("Client/" + relative, bytes); }

    TempTree tree_;
};

// ---- What the comparison finds for one row and whether the row gets a mark ----

struct RowCase {
    const char* name;
    QString caption;
    QString targetSize;  // as the manifest lists it
    QString targetMd5;
    bool exists;
    QString sizeText;  // the local columns the row then shows
    QString md5Text;
    // Whether DiffersFromManifest marks the row.
    bool differs;
};

TEST_F(LocalComparisonTest, ComparesSizeAndDigestAsExactText) {
    Install("bin/hello.txt", kHello);
    Install("empty.dat", QByteArray());
    Install(QStringLiteral("Daten/Größe ä.txt"), kHello);
    ASSERT_TRUE(QDir().mkpath(tree_.Path("Client/plugins/folder.dll")));

    // The comparison is of texts, not numbers: "05", "5 " and "$5" all differ from the size text
    // "5", and a digest in capitals differs from the lowercase one. A missing row shows empty
    // columns and differs. A directory, a path through a file, a trailing slash and an empty
    // caption all count as missing.
    const RowCase cases[] = {
        {"missing", "bin/none.txt", "5", kHelloDigest, false, "", "", true},
        {"same size and digest", "bin/hello.txt", "5", kHelloDigest, true, "5", kHelloDigest, false},
        {"other size", "bin/hello.txt", "6", kHelloDigest, true, "5", kHelloDigest, true},
        {"other digest", "bin/hello.txt", "5", kEmptyDigest, true, "5", kHelloDigest, true},
        {"digest in capitals", "bin/hello.txt", "5", kHelloDigest.toUpper(), true, "5", kHelloDigest, true},
        {"size with a leading zero", "bin/hello.txt", "05", kHelloDigest, true, "5", kHelloDigest, true},
        {"size with a blank", "bin/hello.txt", "5 ", kHelloDigest, true, "5", kHelloDigest, true},
        {"size written as hex", "bin/hello.txt", "$5", kHelloDigest, true, "5", kHelloDigest, true},
        {"empty manifest fields", "bin/hello.txt", "", "", true, "5", kHelloDigest, true},
        {"zero-length file", "empty.dat", "0", kEmptyDigest, true, "0", kEmptyDigest, false},
        {"zero-length file, other size", "empty.dat", "", kEmptyDigest, true, "0", kEmptyDigest, true},
        {"name outside ASCII", QStringLiteral("Daten/Größe ä.txt"), "5", kHelloDigest, true, "5", kHelloDigest, false},
        {"directory in place of the file", "plugins/folder.dll", "0", kEmptyDigest, false, "", "", true},
        {"path below a file", "bin/hello.txt/x", "5", kHelloDigest, false, "", "", true},
        {"trailing separator", "bin/hello.txt/", "5", kHelloDigest, false, "", "", true},
        {"empty caption", "", "0", kEmptyDigest, false, "", "", true},
    };
    for (const RowCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Inspected without a cache, one row at a time.
        const LocalFileState local = InspectLocalFile(Target(), c.caption);
        EXPECT_EQ(local.exists, c.exists);
        EXPECT_EQ(Printable(local.sizeText), Printable(c.sizeText));
        EXPECT_EQ(Printable(local.md5Text), Printable(c.md5Text));
        // The mark depends only on the local state and the two manifest texts.
        EXPECT_EQ(DiffersFromManifest(local, c.targetSize, c.targetMd5), c.differs);
    }
}

TEST_F(LocalComparisonTest, TargetWithOrWithoutTrailingSeparatorFindsTheSameFile) {
    Install("a/b.dat", kHello);
    // Extra slashes at the end of the target make no difference.
    for (const QString& target : {Target(), Target() + "/", Target() + "//"}) {
        const LocalFileState local = InspectLocalFile(target, "a/b.dat");
        EXPECT_TRUE(local.exists) << Printable(target);
        EXPECT_EQ(local.md5Text, kHelloDigest) << Printable(target);
    }
}

TEST_F(LocalComparisonTest, EverythingIsMissingBelowATargetThatDoesNotExist) {
    // Nowhere is never created, so every path below it is missing.
    const LocalFileState local = InspectLocalFile(tree_.Path("Nowhere"), "a/b.dat");
    EXPECT_FALSE(local.exists);
    EXPECT_TRUE(local.sizeText.isEmpty());
    // Even a row listing an empty file differs when the file is missing, because a missing file
    // shows no size text.
    EXPECT_TRUE(DiffersFromManifest(local, "0", kEmptyDigest));
}

TEST_F(LocalComparisonTest, SymbolicLinksAreFollowedOnlyToRegularFiles) {
    Install("real.dat", kHello);
    ASSERT_TRUE(QDir().mkpath(Target()));
    // Creates a symbolic link in the target whose content is to, resolved relative to the target.
    auto link = [&](const char* to, const char* name) {
        ASSERT_EQ(::symlink(to, QFile::encodeName(tree_.Path(QStringLiteral("Client/") + name)).constData()), 0);
    };
    link("real.dat", "alias.dat");
    link("gone.dat", "dangling.dat");
    // A link to itself: following it fails with a loop, which counts as missing.
    link("loop.dat", "loop.dat");
    ASSERT_EQ(::mkfifo(QFile::encodeName(tree_.Path("Client/pipe.dat")).constData(), 0600), 0);

    // A link to a regular file is followed, and the real file's digest is shown.
    EXPECT_EQ(InspectLocalFile(Target(), "alias.dat").md5Text, kHelloDigest);
    // A FIFO must count as missing and must not block the walk.
    for (const char* missing : {"dangling.dat", "loop.dat", "pipe.dat"})
        EXPECT_FALSE(InspectLocalFile(Target(), missing).exists) << missing;
}

// ---- Manifest paths are outside input: one that leaves the target directory is never read ----

TEST_F(LocalComparisonTest, PathsLeavingTheTargetCountAsMissingAndAreNotOpened) {
    Install("inside.dat", kHello);
    const QString outside = tree_.Write("secret.dat", kHello);  // beside the target directory
    // Watches the tree's root, the directory holding both secret.dat and the target.
    OpenWatch watch(tree_.Root());
    ASSERT_TRUE(watch.IsValid());

    // Parent steps at any depth, secret.dat's absolute path, "..", ".", an absolute path outside
    // the tree, and even "./inside.dat", which would stay inside: every one is refused.
    const QString leaving[] = {"../secret.dat", "./../secret.dat", "sub/../../secret.dat", outside, "..", ".",
                               "./inside.dat",  "/etc/hostname"};
    for (const QString& caption : leaving) {
        const LocalFileState local = InspectLocalFile(Target(), caption);
        EXPECT_FALSE(local.exists) << Printable(caption);
        EXPECT_TRUE(local.sizeText.isEmpty() && local.md5Text.isEmpty()) << Printable(caption);
        EXPECT_TRUE(DiffersFromManifest(local, "5", kHelloDigest)) << Printable(caption);
    }
    // Nothing directly in the tree's root was opened or read during those inspections.
    EXPECT_EQ(watch.Drain(), QStringList());

    // The watch does see opens: inspecting the same file as a target of its own opens it.
    EXPECT_TRUE(InspectLocalFile(tree_.Root(), "secret.dat").exists);
    // With the root as target the same file is opened and seen, so the empty list above did not
    // come from a blind watch.
    EXPECT_TRUE(watch.Drain().contains("secret.dat"));
}

// ---- A file that exists but cannot be opened ----

TEST_F(LocalComparisonTest, AFileThatCannotBeOpenedRaisesTheFileOpenMessage) {
    const QString path = tree_.Write("Client/locked.dat", kHello);
    // Mode 0: only a process that overrides permission bits may read it.
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0), 0);
    WithoutFileAccessOverride restricted;
    // If the drop did not take effect, the case cannot be built and the test stops here.
    if (CanOpenForReading(path)) GTEST_SKIP() << "this process reads files whatever their permission bits";

    // The message carries the file's absolute path with native separators, then the system's text
    // for EACCES.
    const QString expected =
        QStringLiteral("Datei %1 kann nicht geöffnet werden. %2")
            .arg(QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()), FileSystem::ErrorText(EACCES));
    // The unary plus turns each captureless lambda into a plain function pointer, so both fit in
    // one list; both entry points must raise the same message.
    for (auto call : {+[](const QString& t) { InspectLocalFile(t, "locked.dat"); },
                      +[](const QString& t) { LocalFileSize(t + "/locked.dat"); }}) {
        try {
            call(Target());
            ADD_FAILURE() << "no error raised";
        } catch (const Error& error) {
            EXPECT_EQ(Printable(error.message()), Printable(expected));
        }
    }
}

// ---- The whole walk: several files at once, results handed over in row order ----

// Everything the caller of one walk sees: the results in the order they came, and the error that ended it.
struct Walk {
    std::vector<std::size_t> order;
    std::vector<RowComparison> results;
    std::optional<QString> error;
    bool allOnCallerThread = true;
};

// Runs one walk and records each result in the order apply received it. An Error ends the walk and
// its message is kept; any other exception passes through.
Walk RunWalk(const QString& target, const std::vector<ComparisonRow>& rows, int workers) {
    Walk walk;
    const std::thread::id caller = std::this_thread::get_id();
    try {
        CompareInstallation(target, rows,
                            [&](std::size_t row, const RowComparison& result) {
                                walk.order.push_back(row);
                                walk.results.push_back(result);
                                // Stays true only if every apply call ran on the thread that
                                // started the walk.
                                walk.allOnCallerThread = walk.allOnCallerThread && std::this_thread::get_id() == caller;
                            },
                            {.workers = workers});
    } catch (const Error& error) {
        walk.error = error.message();
    }
    return walk;
}

// The parallel walk must hand over the same rows in the same order, with the same texts and marks,
// and end with the same error or none. Only the parallel side's thread check is asserted.
void ExpectSameWalk(const Walk& parallel, const Walk& sequential) {
    EXPECT_TRUE(parallel.allOnCallerThread);
    EXPECT_EQ(parallel.order, sequential.order);
    ASSERT_EQ(parallel.results.size(), sequential.results.size());
    for (std::size_t i = 0; i < parallel.results.size(); ++i) {
        const RowComparison& p = parallel.results[i];
        const RowComparison& s = sequential.results[i];
        EXPECT_EQ(p.local.exists, s.local.exists) << "row " << i;
        EXPECT_EQ(Printable(p.local.sizeText), Printable(s.local.sizeText)) << "row " << i;
        EXPECT_EQ(Printable(p.local.md5Text), Printable(s.local.md5Text)) << "row " << i;
        EXPECT_EQ(p.differs, s.differs) << "row " << i;
    }
    // A missing error becomes the same placeholder on both sides, so two walks without errors
    // compare equal.
    EXPECT_EQ(Printable(parallel.error.value_or("(no error)")), Printable(sequential.error.value_or("(no error)")));
}

TEST_F(LocalComparisonTest, ParallelAndSequentialWalksGiveTheSameRows) {
    Install("same.dat", kHello);
    Install("other.dat", "world!");
    Install("twin.dat", "hellO");  // the same size as "hello", other content
    Install("empty.dat", QByteArray());
    Install(QStringLiteral("Daten/Größe ä.txt"), kHello);
    ASSERT_TRUE(QDir().mkpath(Target() + "/folder.dat"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(Target() + "/pipe.dat").constData(), 0600), 0);
    ASSERT_EQ(::symlink("gone.dat", QFile::encodeName(Target() + "/dangling.dat").constData()), 0);
    tree_.Write("outside.dat", kHello);
    // Many files of mixed sizes, so that workers finish out of order.
    std::vector<ComparisonRow> many;
    for (int i = 0; i < 120; ++i) {
        // Sizes of (i × 7919) mod 300000 bytes spread from 0 up to almost 300000: i = 1 gives 7919
        // bytes of 'b', and i = 0 an empty file.
        const QByteArray content(static_cast<qsizetype>((i * 7919) % 300000), static_cast<char>('a' + i % 26));
        const QString caption = QStringLiteral("many/%1.bin").arg(i);
        Install(caption, content);
        // Two rows in three list kHelloDigest and the rest an empty digest; since no content is
        // "hello", every one of these rows differs.
        many.push_back({caption, QString::number(content.size()), i % 3 ? kHelloDigest : QString()});
    }
    const QString lockedPath = tree_.Write("Client/locked.dat", kHello);
    ASSERT_EQ(::chmod(QFile::encodeName(lockedPath).constData(), 0), 0);

    const std::vector<ComparisonRow> ordinary = {
        {"missing.dat", "5", kHelloDigest},
        {"same.dat", "5", kHelloDigest},
        {"other.dat", "5", kHelloDigest},
        {"twin.dat", "5", kHelloDigest},
        {"empty.dat", "0", kEmptyDigest},
        {QStringLiteral("Daten/Größe ä.txt"), "5", kHelloDigest},
        {"pipe.dat", "0", kEmptyDigest},
        {"dangling.dat", "0", kEmptyDigest},
        {"folder.dat", "0", kEmptyDigest},
        {"../outside.dat", "5", kHelloDigest},
        {"/etc/hostname", "5", kHelloDigest},
        {"same.dat/", "5", kHelloDigest},
        {"", "0", kEmptyDigest},
        {"same.dat", "5", kHelloDigest},  // a file listed twice
    };
    std::vector<ComparisonRow> stopping = many;
    // Inserted before the 41st row, making 121 rows; a walk that meets it stops there with 40
    // results.
    stopping.insert(stopping.begin() + 40, {"locked.dat", "5", kHelloDigest});
    std::vector<ComparisonRow> mixed = ordinary;
    mixed.insert(mixed.end(), many.begin(), many.end());

    struct InstallationCase {
        const char* name;
        std::vector<ComparisonRow> rows;
    };
    const InstallationCase installations[] = {
        {"no rows", {}},
        {"one row", {ordinary[1]}},
        {"every kind of row", ordinary},
        {"many files", many},
        {"every kind of row and many files", mixed},
        {"a file that cannot be opened at row 40 of 121", stopping},
        {"a file that cannot be opened first", {{"locked.dat", "5", kHelloDigest}, ordinary[1]}},
    };

    // Lowered for the rest of the test, so that locked.dat can refuse opens under root too.
    WithoutFileAccessOverride restricted;
    // Taken after the drop: false when this process still reads any file, and then no walk meets
    // an error.
    const bool canLock = !CanOpenForReading(lockedPath);
    for (const InstallationCase& installation : installations) {
        SCOPED_TRACE(installation.name);
        const Walk sequential = RunWalk(Target(), installation.rows, 1);
        // 0 workers is tried as well; every count must match the one-worker walk exactly.
        for (const int workers : {2, 3, 8, 0}) {
            SCOPED_TRACE(testing::Message() << workers << " workers");
            ExpectSameWalk(RunWalk(Target(), installation.rows, workers), sequential);
        }
    }

    // The walks did what one row after the other does.
    const Walk walk = RunWalk(Target(), ordinary, 4);
    ASSERT_EQ(walk.results.size(), ordinary.size());
    for (std::size_t i = 0; i < ordinary.size(); ++i) {
        // Each row inspected on its own, outside any walk.
        const LocalFileState alone = InspectLocalFile(Target(), ordinary[i].caption);
        EXPECT_EQ(Printable(walk.results[i].local.md5Text), Printable(alone.md5Text)) << i;
        EXPECT_EQ(walk.results[i].differs, DiffersFromManifest(alone, ordinary[i].targetSize, ordinary[i].targetMd5))
            << i;
    }
    if (!canLock) GTEST_SKIP() << "this process reads files whatever their permission bits; no row could stop";
    const Walk stopped = RunWalk(Target(), stopping, 4);
    // Rows 0 to 39 were handed over; the row that cannot be opened and the 80 after it were not.
    EXPECT_EQ(stopped.results.size(), 40u);
    ASSERT_TRUE(stopped.error);
    EXPECT_EQ(Printable(*stopped.error),
              Printable(QStringLiteral("Datei %1 kann nicht geöffnet werden. %2")
                            .arg(FileSystem::FullPath(lockedPath), FileSystem::ErrorText(EACCES))));
}

// A file the digest cache knows is looked at once and not read; what the row shows is what reading it gives, also
// after the file changed, was replaced, became a directory or cannot be opened any more.
TEST_F(LocalComparisonTest, AWalkWithTheDigestCacheShowsWhatReadingShows) {
    std::vector<ComparisonRow> rows;
    // Six files holding kHello, each changed differently once the cache knows it: unchanged,
    // grown, replaced, turned into a folder, removed and locked.
    for (const char* name : {"same.dat", "grown.dat", "replaced.dat", "folder.dat", "gone.dat", "locked.dat"}) {
        Install(name, kHello);
        rows.push_back({name, "5", kHelloDigest});
    }
    for (int i = 0; i < 60; ++i) {
        const QString caption = QStringLiteral("many/%1.bin").arg(i);
        // Sizes 0, 100, ..., 5900 bytes of 'x'; every row lists kHelloDigest, so these rows differ
        // but still fill the cache.
        Install(caption, QByteArray(i * 100, 'x'));
        rows.push_back({caption, QString::number(i * 100), kHelloDigest});
    }
    // Recorded with a clock a minute ahead, so that files written just now are not too fresh to be kept.
    const std::int64_t later = (QDateTime::currentSecsSinceEpoch() + 60) * std::int64_t{1'000'000'000};
    // A fixed clock a minute ahead of now.
    DigestCache cache(tree_.Path("digests"), DigestCache::kDefaultMaxEntries, [later] { return later; });
    for (const ComparisonRow& row : rows) InspectLocalFile(Target(), row.caption, &cache);
    // Every row, the empty file included, was recorded: 66 entries.
    ASSERT_EQ(cache.Size(), rows.size());

    // Now 12 bytes, so both size and ctime change.
    Install("grown.dat", "hello, world");
    tree_.Write("new.dat", "HELLO");
    // Renamed over the old file: a new inode with the same size of 5.
    ASSERT_EQ(::rename(QFile::encodeName(tree_.Path("new.dat")).constData(),
                       QFile::encodeName(Target() + "/replaced.dat").constData()),
              0);
    ASSERT_TRUE(QFile::remove(Target() + "/folder.dat") && QDir().mkpath(Target() + "/folder.dat"));
    ASSERT_TRUE(QFile::remove(Target() + "/gone.dat"));
    const QString lockedPath = Target() + "/locked.dat";
    // The chmod itself moves the file's ctime.
    ASSERT_EQ(::chmod(QFile::encodeName(lockedPath).constData(), 0), 0);
    WithoutFileAccessOverride restricted;

    for (const int workers : {1, 4}) {
        SCOPED_TRACE(testing::Message() << workers << " workers");
        // The same rows without the cache, as the reference.
        const Walk uncached = RunWalk(Target(), rows, workers);
        Walk cached;
        try {
            CompareInstallation(
                Target(), rows,
                [&](std::size_t row, const RowComparison& result) {
                    cached.order.push_back(row);
                    cached.results.push_back(result);
                },
                {.workers = workers, .cache = &cache});
        } catch (const Error& error) {
            cached.error = error.message();
        }
        ExpectSameWalk(cached, uncached);
        // At least rows 0 to 4 came back; locked.dat is row 5 and may end the walk there.
        ASSERT_GE(cached.results.size(), 5u);
        // "hello, world" is 12 bytes.
        EXPECT_EQ(Printable(cached.results[1].local.sizeText), "12");
        EXPECT_EQ(Printable(cached.results[2].local.md5Text), Printable(Md5ToHex(test::Md5Of("HELLO"))));
        // Row 3, now a directory, and row 4, removed, both count as missing.
        EXPECT_FALSE(cached.results[3].local.exists);
        EXPECT_FALSE(cached.results[4].local.exists);
    }
}

// A file the digest cache knows but that cannot be opened (nothing the cache keys on changed, as when another user
// compares, or the file's group no longer includes this one) stops the walk as it does without the cache: the same
// message, counted as a failure of the local files.
TEST_F(LocalComparisonTest, AFileTheCacheKnowsThatCannotBeOpenedFailsAsWithoutTheCache) {
    const QString path = tree_.Write("Client/locked.dat", kHello);
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0), 0);
    WithoutFileAccessOverride restricted;
    if (CanOpenForReading(path)) GTEST_SKIP() << "this process reads files whatever their permission bits";
    const std::int64_t later = (QDateTime::currentSecsSinceEpoch() + 60) * std::int64_t{1'000'000'000};
    DigestCache cache(tree_.Path("digests"), DigestCache::kDefaultMaxEntries, [later] { return later; });
    // Recorded with the status the file has now, as if it had been read before it could no longer be opened.
    const std::optional<FileStatus> status = FileSystem::RegularFileStatus(path);
    ASSERT_TRUE(status);
    // Stored with the clock's own time, which is later than the file's times, so the entry is
    // kept.
    cache.Store(*status, test::Md5Of(kHello), later);
    ASSERT_EQ(cache.Size(), 1u);

    const QString expected =
        QStringLiteral("Datei %1 kann nicht geöffnet werden. %2")
            .arg(QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()), FileSystem::ErrorText(EACCES));
    const std::vector<ComparisonRow> rows{{"locked.dat", "5", kHelloDigest}};
    // First the walk without a cache, then with the cache that could give the digest without
    // opening the file.
    for (DigestCache* used : {static_cast<DigestCache*>(nullptr), &cache}) {
        SCOPED_TRACE(used ? "with the cache" : "without the cache");
        try {
            CompareInstallation(Target(), rows, [](std::size_t, const RowComparison&) {}, {.cache = used});
            ADD_FAILURE() << "no error raised";
        } catch (const Error& error) {
            EXPECT_EQ(Printable(error.message()), Printable(expected));
            // The failure counts against the local files, with the cache and without it.
            EXPECT_EQ(error.cause(), ErrorCause::LocalFiles);
        }
    }
}

// Whether a file the digest cache knows may be read is its owner's read bit when this user owns it and the kernel's
// answer otherwise; either way the walk ends as it ends without the cache: the same rows, or the same message.
TEST_F(LocalComparisonTest, WhoeverOwnsAFileTheCacheKnowsTheWalkEndsAsWithoutTheCache) {
    const uid_t nobody = 65534;
    const struct {
        const char* name;
        bool ownedByOther;
        mode_t mode;
        bool readable;
    } cases[] = {
        {"mine, read bit", false, 0400, true},
        {"mine, write bit only", false, 0200, false},
        {"mine, others may read but not the owner", false, 0044, false},
        {"another user's, private", true, 0600, false},
        {"another user's, readable by all", true, 0604, true},
    };
    const std::int64_t later = (QDateTime::currentSecsSinceEpoch() + 60) * std::int64_t{1'000'000'000};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // &c - cases is the case's index, so each case gets its own file, 0.dat to 4.dat.
        const QString path = tree_.Write(QStringLiteral("Client/%1.dat").arg(&c - cases), kHello);
        const QByteArray native = QFile::encodeName(path);
        // Giving a file to another user works only for root; otherwise the case is skipped and the
        // loop goes on.
        if (c.ownedByOther && ::chown(native.constData(), nobody, nobody) != 0) {
            std::printf("skipped \"%s\": needs root to give a file away\n", c.name);
            continue;
        }
        // For a file this user owns only the owner bits count: mode 0044 lets group and others
        // read but refuses the owner.
        ASSERT_EQ(::chmod(native.constData(), c.mode), 0);
        // A new cache for each case, holding exactly this file's current status.
        DigestCache cache(tree_.Path("digests"), DigestCache::kDefaultMaxEntries, [later] { return later; });
        const std::optional<FileStatus> status = FileSystem::RegularFileStatus(path);
        ASSERT_TRUE(status);
        cache.Store(*status, test::Md5Of(kHello), later);
        const std::vector<ComparisonRow> rows{{QFileInfo(path).fileName(), "5", kHelloDigest}};

        WithoutFileAccessOverride restricted;
        // If the kernel's answer, with permission bits binding, differs from the case's
        // expectation, this process reads files regardless, and the whole test is skipped.
        if (CanOpenForReading(path) != c.readable) GTEST_SKIP() << "this process reads files whatever their bits";
        const QString refusal =
            QStringLiteral("Datei %1 kann nicht geöffnet werden. %2")
                .arg(QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()), FileSystem::ErrorText(EACCES));
        for (DigestCache* used : {static_cast<DigestCache*>(nullptr), &cache}) {
            SCOPED_TRACE(used ? "with the cache" : "without the cache");
            std::optional<RowComparison> found;
            try {
                CompareInstallation(Target(), rows, [&](std::size_t, const RowComparison& result) { found = result; },
                                    {.cache = used});
                // Reaching this line means no error was raised, which is right only for a readable
                // case.
                ASSERT_TRUE(c.readable) << "no error raised";
                ASSERT_TRUE(found);
                // A readable file that matches the manifest gives no mark.
                EXPECT_FALSE(found->differs);
                EXPECT_EQ(Printable(found->local.md5Text), Printable(kHelloDigest));
            } catch (const Error& error) {
                // An error is right only for a case that may not be read, and it must carry the
                // same refusal as without the cache.
                EXPECT_FALSE(c.readable) << Printable(error.message());
                EXPECT_EQ(Printable(error.message()), Printable(refusal));
            }
        }
        ::chmod(native.constData(), 0644);  // for the tree's removal
    }
}

// Once its result has been applied a row is not read again: apply may take its strings while later rows are walked.
TEST_F(LocalComparisonTest, ARowAppliedIsNotReadAgain) {
    std::vector<ComparisonRow> rows;
    for (int i = 0; i < 300; ++i) {
        // Seven folders, d0 to d6, take the rows in turn.
        const QString caption = QStringLiteral("d%1/f%2.dat").arg(i % 7).arg(i);
        // Every third row (i = 0, 3, 6, ...) has no file.
        if (i % 3 != 0) Install(caption, QByteArray::number(i));
        rows.push_back(
            {caption, QString::number(QByteArray::number(i).size()), Md5ToHex(test::Md5Of(QByteArray::number(i)))});
    }
    // An untouched copy to check results against, since apply empties the rows in taken.
    const std::vector<ComparisonRow> kept = rows;
    for (const int workers : {1, 2, 4}) {
        SCOPED_TRACE(testing::Message() << workers << " workers");
        std::vector<ComparisonRow> taken = kept;
        std::vector<RowComparison> results;
        CompareInstallation(Target(), taken,
                            [&](std::size_t row, const RowComparison& result) {
                                results.push_back(result);
                                // Moving the row out empties its strings, and the row is then
                                // overwritten with a path that does not exist; a walk that looked
                                // at the row again would report it missing.
                                const ComparisonRow gone = std::move(taken[row]);
                                taken[row] = {QStringLiteral("nowhere"), QStringLiteral("0"), QString(32, u'0')};
                            },
                            {.workers = workers});
        ASSERT_EQ(results.size(), kept.size());
        for (std::size_t row = 0; row < kept.size(); ++row) {
            // results is indexed by row, which relies on delivery in row order.
            EXPECT_EQ(results[row].local.exists, row % 3 != 0) << row;
            EXPECT_EQ(results[row].differs, row % 3 == 0) << row;
            if (row % 3 != 0) {
                EXPECT_EQ(Printable(results[row].local.md5Text), Printable(kept[row].targetMd5)) << row;
            }
        }
    }
}

// The target is opened once for a walk; however it is named, each row finds what its full path would name.
TEST_F(LocalComparisonTest, EveryNameOfTheTargetGivesTheSameRows) {
    Install("sub/a.dat", kHello);
    // Link sits beside the target and points to it by absolute path.
    ASSERT_EQ(::symlink(QFile::encodeName(Target()).constData(), QFile::encodeName(tree_.Path("Link")).constData()), 0);
    tree_.Write("plain.file", kHello);
    const std::vector<ComparisonRow> rows{
        {"sub/a.dat", "5", kHelloDigest}, {"sub//a.dat", "5", kHelloDigest}, {"sub/none.dat", "5", kHelloDigest}};
    const struct {
        const char* name;
        QString target;
        bool found;
    } cases[] = {
        {"as given", Target(), true},
        {"with a slash at the end", Target() + "/", true},
        {"through a link", tree_.Path("Link"), true},
        {"relative to the working directory", QDir::current().relativeFilePath(Target()), true},
        {"missing", tree_.Path("Nowhere"), false},
        {"a file", tree_.Path("plain.file"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const int workers : {1, 2}) {
            const Walk walk = RunWalk(c.target, rows, workers);
            // A missing target, or a file in its place, raises no error: every row is simply
            // missing.
            ASSERT_FALSE(walk.error) << Printable(*walk.error);
            ASSERT_EQ(walk.results.size(), rows.size());
            for (std::size_t row = 0; row < 2; ++row) {
                EXPECT_EQ(walk.results[row].local.exists, c.found);
                EXPECT_EQ(walk.results[row].differs, !c.found);
                EXPECT_EQ(Printable(walk.results[row].local.md5Text), c.found ? Printable(kHelloDigest) : "");
            }
            EXPECT_FALSE(walk.results[2].local.exists);
            // The single-file call agrees with the walk for every form of the target.
            EXPECT_EQ(InspectLocalFile(c.target, "sub/a.dat").exists, c.found);
        }
    }
}

// Whatever a row's folder is (a link, missing, a file, locked), and however the workers share the rows, each row
// finds what the one-worker walk finds.
TEST_F(LocalComparisonTest, RowsInFoldersFindWhatTheirWholePathFinds) {
    Install("sub/a.dat", kHello);
    Install("sub/deeper/b.dat", "world!");
    Install(QStringLiteral("Größe ä/tab\tname ü.dat"), kHello);
    Install("locked/c.dat", kHello);
    tree_.Write("elsewhere/d.dat", kHello);
    tree_.Write("Client/plain", kHello);
    const auto link = [&](const QByteArray& to, const char* name) {
        ASSERT_EQ(::symlink(to.constData(), QFile::encodeName(Target() + "/" + name).constData()), 0);
    };
    // linked points outside the target by absolute path, alias points to sub by a relative name,
    // and dangling points to nothing.
    link(QFile::encodeName(tree_.Path("elsewhere")), "linked");
    link("sub", "alias");
    link("gone", "dangling");
    // A folder nobody may search or list; once the capabilities are dropped below, locked/c.dat
    // cannot be reached.
    ASSERT_EQ(::chmod(QFile::encodeName(Target() + "/locked").constData(), 0), 0);
    std::vector<ComparisonRow> rows;
    // Many folders, each met twice.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 80; ++i) {
            const QString caption = QStringLiteral("f%1/x.dat").arg(i);
            if (round == 0) Install(caption, QByteArray::number(i));
            rows.push_back({caption, "1", kHelloDigest});
            // Fourteen captions in turn: through links, a file used as a folder, a missing folder,
            // a folder itself, a ".." step, and a name with non-ASCII letters and a tab.
            const QString mixed[] = {
                "sub/a.dat",        "sub/deeper/b.dat",
                "sub//a.dat",       "sub/",
                "sub/none.dat",     "none/a.dat",
                "plain/a.dat",      "linked/d.dat",
                "alias/a.dat",      "dangling/a.dat",
                "sub/deeper",       "locked/c.dat",
                "sub/../sub/a.dat", QStringLiteral("Größe ä/tab\tname ü.dat"),
            };
            // i mod 14 picks the caption, so across 80 rows per round each caption comes up
            // several times.
            const QString& caption2 = mixed[static_cast<std::size_t>(i) % std::size(mixed)];
            rows.push_back({caption2, "5", kHelloDigest});
        }
    }
    {
        WithoutFileAccessOverride restricted;  // workers started meanwhile inherit it
        const Walk sequential = RunWalk(Target(), rows, 1);
        // No row here ends the walk; a row below the locked folder does not raise the error a file
        // that cannot be opened raises.
        ASSERT_FALSE(sequential.error) << Printable(*sequential.error);
        ASSERT_EQ(sequential.results.size(), rows.size());
        EXPECT_TRUE(sequential.results[1].local.exists);  // sub/a.dat
        for (const int workers : {2, 3}) {
            SCOPED_TRACE(testing::Message() << workers << " workers");
            ExpectSameWalk(RunWalk(Target(), rows, workers), sequential);
        }
    }

    // A folder replaced after a walk: the next walk looks into the new one.
    ASSERT_TRUE(QDir(Target() + "/sub").removeRecursively());
    Install("sub/a.dat", "other");
    // The first 20 rows, which put sub/a.dat at row 1.
    const std::vector<ComparisonRow> again(rows.begin(), rows.begin() + 20);
    const Walk sequential = RunWalk(Target(), again, 1);
    // The digest of the new content shows the walk looked into the new sub rather than anything
    // kept from the earlier walk.
    EXPECT_EQ(Printable(sequential.results[1].local.md5Text), Printable(Md5ToHex(test::Md5Of("other"))));
    ExpectSameWalk(RunWalk(Target(), again, 2), sequential);
}

// With hardly any descriptors left the workers still give what the walk gives with one worker.
TEST_F(LocalComparisonTest, FoldersKeptOpenLeaveTheFilesTheirDescriptors) {
    std::vector<ComparisonRow> rows;
    for (int i = 0; i < 40; ++i) {
        const QString caption = QStringLiteral("d%1/x.dat").arg(i);
        Install(caption, kHello);
        rows.push_back({caption, "5", kHelloDigest});
    }
    const Walk sequential = RunWalk(Target(), rows, 1);
    ASSERT_FALSE(sequential.error);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup returns the lowest free descriptor number, and closing it frees that number again.
    const int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    for (const int room : {3, 4, 6, 12}) {  // the target and one file per worker need 3
        SCOPED_TRACE(testing::Message() << room << " descriptors left");
        // For example, lowestFree 5 and room 3 give a limit of 8, so descriptors 5, 6 and 7 are
        // all that new opens may get.
        const rlimit low{static_cast<rlim_t>(lowestFree + room), saved.rlim_max};
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        const Walk parallel = RunWalk(Target(), rows, 2);
        // Restored before comparing, so a failed expectation does not leave the process short of
        // descriptors.
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
        ExpectSameWalk(parallel, sequential);
    }
}

// With one worker each row is looked at after the one before it has been handed over: a folder replaced then is
// seen as it is now.
TEST_F(LocalComparisonTest, AFolderReplacedBetweenRowsIsSeenAsItIsNow) {
    Install("sub/a.dat", kHello);
    // The same file listed twice, so the second row is looked at after apply handled the first.
    const std::vector<ComparisonRow> rows{{"sub/a.dat", "5", kHelloDigest}, {"sub/a.dat", "5", kHelloDigest}};
    std::vector<RowComparison> results;
    CompareInstallation(Target(), rows,
                        [&](std::size_t row, const RowComparison& result) {
                            results.push_back(result);
                            // The folder is replaced once, after row 0 has been applied.
                            if (row != 0) return;
                            ASSERT_TRUE(QDir(Target() + "/sub").removeRecursively());
                            Install("sub/a.dat", "world!");
                        },
                        {.workers = 1});
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(Printable(results[0].local.md5Text), Printable(kHelloDigest));
    // "world!" is 6 bytes, read from the new folder.
    EXPECT_EQ(Printable(results[1].local.sizeText), "6");
    EXPECT_TRUE(results[1].differs);
}

TEST_F(LocalComparisonTest, AnErrorWhileApplyingEndsTheWalkAndStopsTheWorkers) {
    std::vector<ComparisonRow> rows;
    for (int i = 0; i < 50; ++i) {
        Install(QStringLiteral("%1.dat").arg(i), kHello);
        rows.push_back({QStringLiteral("%1.dat").arg(i), "5", kHelloDigest});
    }
    std::size_t applied = 0;
    EXPECT_THROW(CompareInstallation(Target(), rows,
                                     [&](std::size_t row, const RowComparison&) {
                                         ++applied;
                                         // Rows 0 to 10 are applied, then the Error from row 10
                                         // leaves CompareInstallation.
                                         if (row == 10) throw Error(QStringLiteral("stop"));
                                     },
                                     {.workers = 4}),
                 Error);
    // No apply call follows the throw, however far ahead the workers had read.
    EXPECT_EQ(applied, 11u);
}

// ---- LocalFileSize ----

TEST_F(LocalComparisonTest, LocalFileSizeGivesTheLengthInSixtyFourBits) {
    EXPECT_EQ(LocalFileSize(tree_.Write("five.dat", kHello)), 5);
    EXPECT_EQ(LocalFileSize(tree_.Write("none.dat", QByteArray())), 0);

    // A sparse file takes no room on the disk but has a length beyond 32 bits.
    const QString big = tree_.Write("big.dat", QByteArray());
    // 5 × 2^30 + 3 = 5368709123 bytes, more than 32 bits hold.
    ASSERT_EQ(::truncate(QFile::encodeName(big).constData(), (off_t{5} << 30) + 3), 0);
    EXPECT_EQ(LocalFileSize(big), (std::int64_t{5} << 30) + 3);
}

TEST_F(LocalComparisonTest, LocalFileSizeRefusesWhatCannotBeOpenedAsAFile) {
    ASSERT_TRUE(QDir().mkpath(tree_.Path("folder")));
    for (const QString& path : {tree_.Path("missing.dat"), tree_.Path("folder")}) {
        try {
            LocalFileSize(path);
            ADD_FAILURE() << "no error for " << Printable(path);
        } catch (const Error& error) {
            // Only the start of the message is checked, since the system's reason after it differs
            // between a missing path and a folder.
            EXPECT_TRUE(error.message().startsWith("Datei " + FileSystem::FullPath(path) +
                                                   " kann nicht geöffnet "
                                                   "werden. "))
                << Printable(error.message());
        }
    }
}

}  // namespace
}  // namespace kelvane
