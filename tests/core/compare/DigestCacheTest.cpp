/*
 * Exercises the digest cache, which maps a file's status (device, inode, size, mtime and ctime to
 * the nanosecond) to an MD5 so that an unchanged file need not be read again. The first tests
 * build statuses by hand and store them with a look time taken from a test clock. They then check
 * Find, what Save writes to the cache file, which cache files a new instance refuses to load, and
 * which entries survive the bound. The second fixture runs InspectLocalFile and
 * CompareInstallation on real files, with its clock a minute ahead so that fresh files may be
 * recorded. The last test checks where OpenDigestCache puts the file and the setting that turns it
 * off.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <chrono>
#include <cstdlib>

#include "core/compare/DigestCache.h"
#include "core/compare/LocalComparison.h"
#include "platform/FileSystem.h"
#include "platform/IniFile.h"
#include "support/PrivateUserDirectories.h"
#include "support/Digests.h"
#include "support/ReadWatch.h"
#include "support/TempTree.h"
#include "support/TestFiles.h"

namespace kelvane {
namespace {

using test::TempTree;

// Nanoseconds per second; every status time and clock value here is in nanoseconds since the
// epoch.
constexpr std::int64_t kSecond = 1'000'000'000;
const QByteArray kHello = "hello";
// The lowercase hex text InspectLocalFile gives for kHello, as the real-file tests check.
const QString kHelloDigest = QStringLiteral("5d41402abc4b2a76b9719d911017c592");

// Builds a regular-file status whose mtime lies 7 ns before changedSecond begins and whose ctime
// lies 3 ns after. With changedSecond 1'000'000'000, both times are far older than the test
// clock's second, so such an entry is recorded.
FileStatus Status(std::uint64_t inode, std::int64_t changedSecond) {
    FileStatus status;
    status.isRegular = true;
    status.device = 2049;
    status.inode = inode;
    status.size = 5;
    status.modifiedNs = changedSecond * kSecond - 7;
    status.changedNs = changedSecond * kSecond + 3;
    return status;
}

// A clock the test sets; a real one would make a file written just now too fresh to be recorded.
struct TestClock {
    // Starts on a whole second (2'000'000'000 s), which the racy-case test takes as the second of
    // the look.
    std::int64_t now = 2'000'000'000 * kSecond;
    // The returned clock reads now through this pointer, so later changes to now reach the cache,
    // and the TestClock must outlive every cache given it; the fixture member does.
    DigestCache::Clock Get() {
        return [this] { return now; };
    }
};

void SetModified(const QString& path, std::int64_t seconds) {
    // The first timespec is the access time, left alone by UTIME_OMIT; the second sets the mtime
    // to the whole second given. Changing the times also moves the file's ctime to the present.
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

class DigestCacheTest : public ::testing::Test {
protected:
    // Inside the temporary tree, so saves never touch the user's real cache.
    QString CacheFile() const { return tree_.Path("cache/kelvane/digests"); }

    TempTree tree_;
    TestClock clock_;
};

// ---- Which entries are used ----

TEST_F(DigestCacheTest, AnEntryIsUsedOnlyWhileEveryKeyFieldMatches) {
    DigestCache cache(CacheFile(), DigestCache::kDefaultMaxEntries, clock_.Get());
    const FileStatus stored = Status(11, 1'000'000'000);
    // The last argument is the time of the look that gave the digest; the stored times lie long
    // before it, so the entry is kept.
    cache.Store(stored, test::Md5Of(kHello), clock_.now);
    ASSERT_EQ(cache.Find(stored), test::Md5Of(kHello));

    struct FieldCase {
        const char* field;
        void (*change)(FileStatus&);
    };
    // Each case moves exactly one key field of a copy; one nanosecond in either time is enough to
    // miss.
    const FieldCase cases[] = {
        {"device", [](FileStatus& s) { s.device += 1; }},
        {"inode", [](FileStatus& s) { s.inode += 1; }},
        {"size", [](FileStatus& s) { s.size += 1; }},
        {"mtime by one nanosecond", [](FileStatus& s) { s.modifiedNs += 1; }},
        {"ctime by one nanosecond", [](FileStatus& s) { s.changedNs += 1; }},
    };
    for (const FieldCase& c : cases) {
        FileStatus changed = stored;
        c.change(changed);
        EXPECT_FALSE(cache.Find(changed)) << c.field;
    }
}

// A file changed in the same second as the look could change again without its times moving.
TEST_F(DigestCacheTest, AFileChangedInTheSecondOfTheLookIsNotRecorded) {
    struct RacyCase {
        const char* name;
        std::int64_t modifiedNs;
        std::int64_t changedNs;
        bool recorded;
    };
    const std::int64_t look = clock_.now + kSecond / 2;  // half a second into its second
    const std::int64_t secondOfLook = clock_.now;
    // Trace: the second of the look starts at now, and look is now + 0.5 s. An entry is kept only
    // when both times fall before that second. secondOfLook - 1 is the last nanosecond before it,
    // secondOfLook + 1 already lies inside it, and times after the look are refused too.
    const RacyCase cases[] = {
        {"both long before", secondOfLook - 100 * kSecond, secondOfLook - 90 * kSecond, true},
        {"both just before the second", secondOfLook - 1, secondOfLook - 1, true},
        {"ctime in the same second", secondOfLook - 100 * kSecond, secondOfLook, false},
        {"mtime in the same second", secondOfLook + 1, secondOfLook - 1, false},
        {"ctime after the look", secondOfLook - 100 * kSecond, look + kSecond, false},
        {"mtime set into the future", look + 3600 * kSecond, secondOfLook - 1, false},
    };
    std::uint64_t inode = 100;
    for (const RacyCase& c : cases) {
        DigestCache cache(CacheFile(), DigestCache::kDefaultMaxEntries, clock_.Get());
        // A fresh cache and a new inode for each case, so one case's entry cannot answer another
        // case's Find.
        FileStatus status = Status(++inode, 0);
        status.modifiedNs = c.modifiedNs;
        status.changedNs = c.changedNs;
        cache.Store(status, test::Md5Of(kHello), look);
        // Find succeeds exactly when Store kept the entry, which is what recorded states.
        EXPECT_EQ(cache.Find(status).has_value(), c.recorded) << c.name;
    }
}

// ---- The cache file ----

TEST_F(DigestCacheTest, SavedEntriesAreFoundByTheNextProcess) {
    {
        DigestCache cache(CacheFile(), DigestCache::kDefaultMaxEntries, clock_.Get());
        cache.Store(Status(1, 1'000'000'000), test::Md5Of(kHello), clock_.now);
        cache.Store(Status(2, 1'000'000'000), test::Md5Of("other"), clock_.now);
        // Save writes the entries to CacheFile and creates cache/kelvane on the way.
        cache.Save();
    }
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(tree_.Path("cache/kelvane")).constData(), &info), 0);
    // The directory Save created may be entered only by its owner.
    EXPECT_EQ(info.st_mode & 0777, 0700u) << "one user's cache directory";

    // A second instance on the same path reads the file in its constructor, standing in for the
    // next process.
    DigestCache loaded(CacheFile(), DigestCache::kDefaultMaxEntries, clock_.Get());
    EXPECT_EQ(loaded.Size(), 2u);
    EXPECT_EQ(loaded.Find(Status(1, 1'000'000'000)), test::Md5Of(kHello));
    EXPECT_EQ(loaded.Find(Status(2, 1'000'000'000)), test::Md5Of("other"));
}

// Many entries whose keys differ in one field only, some stored twice: each is found with its last digest, in the
// cache that grew to hold them and in the one loaded from its file.
TEST_F(DigestCacheTest, ManyNeighbouringEntriesAreEachFoundWithTheirLastDigest) {
    // Variant 0 is the base status, 1 differs only in device, and 2 differs only by one nanosecond
    // of ctime, so the three keys are close neighbours.
    const auto status = [](std::uint64_t n, int variant) {
        FileStatus s = Status(n, 1'000'000'000);
        if (variant == 1) ++s.device;
        if (variant == 2) s.changedNs += 1;
        return s;
    };
    // A distinct digest per key; again marks the second store of a key, so a stale first digest
    // would be caught.
    const auto digestOf = [](std::uint64_t n, int variant, bool again) {
        return test::Md5Of(QByteArray::number(n) + '/' + QByteArray::number(variant) + (again ? "+" : ""));
    };
    // 3000 × 3 = 9000 distinct keys, all expected to stay, so the default bound must hold at least
    // that many.
    constexpr std::uint64_t kCount = 3000;
    DigestCache cache(CacheFile(), DigestCache::kDefaultMaxEntries, clock_.Get());
    for (std::uint64_t n = 0; n < kCount; ++n)
        for (int variant = 0; variant < 3; ++variant)
            cache.Store(status(n, variant), digestOf(n, variant, false), clock_.now);
    // Every seventh variant-2 key (n = 0, 7, 14, ...) is stored again with another digest. The
    // size stays 9000 because a repeated key replaces its entry instead of adding one.
    for (std::uint64_t n = 0; n < kCount; n += 7) cache.Store(status(n, 2), digestOf(n, 2, true), clock_.now);
    cache.Save();
    DigestCache loaded(CacheFile(), DigestCache::kDefaultMaxEntries, clock_.Get());
    for (DigestCache* c : {&cache, &loaded}) {
        // Both the filled cache and the one loaded from its file must hold each key once and give
        // its latest digest.
        EXPECT_EQ(c->Size(), 3 * kCount);
        for (std::uint64_t n = 0; n < kCount; ++n) {
            for (int variant = 0; variant < 3; ++variant)
                ASSERT_EQ(c->Find(status(n, variant)), digestOf(n, variant, variant == 2 && n % 7 == 0)) << n;
        }
        // An inode one past the last stored, and below it a key that differs from a stored one
        // only in mtime: neither may match a neighbour.
        EXPECT_FALSE(c->Find(status(kCount, 0)));
        FileStatus other = status(5, 0);
        other.modifiedNs += 1;
        EXPECT_FALSE(c->Find(other));
    }
}

// Digests someone else could have written would let him hide a changed file: a cache file that its group or others
// may write, or that belongs to another user, is not loaded.
TEST_F(DigestCacheTest, ACacheFileOthersCouldWriteIsNotLoaded) {
    {
        DigestCache cache(CacheFile(), DigestCache::kDefaultMaxEntries, clock_.Get());
        cache.Store(Status(1, 1'000'000'000), test::Md5Of(kHello), clock_.now);
        cache.Save();
    }
    const QByteArray native = QFile::encodeName(CacheFile());
    // Group write permission alone makes the file refused, and the new instance starts empty.
    ASSERT_EQ(::chmod(native.constData(), 0664), 0);
    EXPECT_EQ(DigestCache(CacheFile(), DigestCache::kDefaultMaxEntries, clock_.Get()).Size(), 0u);
    ASSERT_EQ(::chmod(native.constData(), 0644), 0);
    // Same content, with only the owner able to write: the file loads again, so the refusal above
    // came from the mode.
    EXPECT_EQ(DigestCache(CacheFile(), DigestCache::kDefaultMaxEntries, clock_.Get()).Size(), 1u);
    // Giving a file to another user needs root; without it the rest of the test is skipped.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
    // The file now belongs to uid 65534 rather than this process, and is refused although its mode
    // is 0644.
    ASSERT_EQ(::chown(native.constData(), 65534, 65534), 0);
    EXPECT_EQ(DigestCache(CacheFile(), DigestCache::kDefaultMaxEntries, clock_.Get()).Size(), 0u);
}

TEST_F(DigestCacheTest, ADamagedOrForeignCacheFileIsIgnoredAndRebuilt) {
    {
        DigestCache cache(CacheFile(), DigestCache::kDefaultMaxEntries, clock_.Get());
        for (std::uint64_t inode = 1; inode <= 3; ++inode)
            cache.Store(Status(inode, 1'000'000'000), test::Md5Of(kHello), clock_.now);
        cache.Save();
    }
    const QByteArray good = tree_.Read("cache/kelvane/digests");
    // Three entries give 24 + 3 × 64 = 216 bytes: a 24-byte header, then 64 bytes per entry, which
    // the offsets below rely on.
    ASSERT_EQ(good.size(), 24 + 3 * 64);
    // Copies the good bytes with the lowest bit of one byte inverted, so each damage case differs
    // from the good file in one place only.
    auto flipped = [&](qsizetype at) {
        QByteArray bytes = good;
        bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
        return bytes;
    };
    struct DamageCase {
        const char* name;
        QByteArray bytes;
    };
    // Header offsets 0, 8, 12 and 16 are each changed once. Offset 24 is the first byte of the
    // first key, and the last byte belongs to the last entry's digest.
    const DamageCase cases[] = {
        {"empty", QByteArray()},
        {"torn in the header", good.left(10)},
        {"torn in an entry", good.left(good.size() - 20)},
        {"one more byte", good + 'x'},
        {"garbage", QByteArray(good.size(), '\x5a')},
        {"other magic", flipped(0)},
        {"other format", flipped(8)},
        {"checksum changed", flipped(12)},
        {"count changed", flipped(16)},
        {"a digest changed", flipped(good.size() - 1)},
        {"a key changed", flipped(24)},
        {"text", QByteArray("[Kelvane]\nDigestCache=1\n")},
    };
    // Each case overwrites the file, so it starts from its own damage and not from the previous
    // case's rebuilt file.
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        tree_.Write("cache/kelvane/digests", c.bytes);
        DigestCache cache(CacheFile(), DigestCache::kDefaultMaxEntries, clock_.Get());
        EXPECT_EQ(cache.Size(), 0u);
        EXPECT_FALSE(cache.Find(Status(1, 1'000'000'000)));
        // The next save replaces it with a good file.
        cache.Store(Status(1, 1'000'000'000), test::Md5Of(kHello), clock_.now);
        cache.Save();
        // A new instance loads the rebuilt file, which shows the damaged one was replaced rather
        // than kept.
        EXPECT_EQ(DigestCache(CacheFile(), DigestCache::kDefaultMaxEntries, clock_.Get()).Size(), 1u);
    }

    // Something other than a file at the cache's path is ignored too; a FIFO must not block the load.
    ASSERT_TRUE(QFile::remove(CacheFile()));
    // A FIFO at the cache path: the constructor returning at all shows the load does not wait for
    // a writer.
    ASSERT_EQ(::mkfifo(QFile::encodeName(CacheFile()).constData(), 0600), 0);
    EXPECT_EQ(DigestCache(CacheFile(), DigestCache::kDefaultMaxEntries, clock_.Get()).Size(), 0u);
}

TEST_F(DigestCacheTest, TheMostRecentlyUsedEntriesAreKeptWithinTheBound) {
    {
        // A bound of three entries.
        DigestCache cache(CacheFile(), 3, clock_.Get());
        for (std::uint64_t inode = 1; inode <= 5; ++inode) {
            // Stores three days apart give each entry its own age; inode 1 is the oldest and 5 the
            // newest.
            clock_.now += 3 * 24 * 3600 * kSecond;  // days apart
            cache.Store(Status(inode, 1'000'000'000), test::Md5Of(kHello), clock_.now);
        }
        clock_.now += 3 * 24 * 3600 * kSecond;
        // All five entries are still in memory, as this assertion needs. The Find moves inode 1's
        // last use to the latest clock time, so the three kept in the saved file are 1, 4 and 5,
        // while 2 and 3, the least recently used, drop out.
        ASSERT_TRUE(cache.Find(Status(1, 1'000'000'000)));  // the oldest, used again
        cache.Save();
    }
    DigestCache loaded(CacheFile(), 3, clock_.Get());
    EXPECT_EQ(loaded.Size(), 3u);
    for (std::uint64_t inode : {1u, 4u, 5u}) EXPECT_TRUE(loaded.Find(Status(inode, 1'000'000'000))) << inode;
    for (std::uint64_t inode : {2u, 3u}) EXPECT_FALSE(loaded.Find(Status(inode, 1'000'000'000))) << inode;
}

TEST_F(DigestCacheTest, ACacheThatCannotBeWrittenIsSkippedSilently) {
    tree_.Write("home-is-a-file", "x");  // nothing can be created below it, not even by root
    const QString path = tree_.Path("home-is-a-file/kelvane/digests");
    DigestCache cache(path, DigestCache::kDefaultMaxEntries, clock_.Get());
    cache.Store(Status(1, 1'000'000'000), test::Md5Of(kHello), clock_.now);
    // Save swallows its failure to create the directory.
    EXPECT_NO_THROW(cache.Save());
    // The entry in memory survives the failed save.
    EXPECT_TRUE(cache.Find(Status(1, 1'000'000'000)));
    // Nothing was created in the tree besides the file the test wrote.
    EXPECT_EQ(tree_.Entries(), QStringList{"home-is-a-file"});
}

// ---- With real files ----

class DigestCacheFilesTest : public DigestCacheTest {
protected:
    QString Target() const { return tree_.Path("Client"); }
    // InspectLocalFile both consults and fills the cache it is given.
    LocalFileState Inspect(DigestCache& cache, const QString& relative) {
        return InspectLocalFile(Target(), relative, &cache);
    }
    // The test's clock runs a minute ahead, so that files written just now count as settled.
    void SetUp() override {
        // Wall-clock nanoseconds plus 60 s.
        clock_.now =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count() +
            60 * kSecond;
    }
};

TEST_F(DigestCacheFilesTest, AnUnchangedFileIsNotReadAgain) {
    const QString path = tree_.Write("Client/a.dat", kHello);
    DigestCache cache(CacheFile(), DigestCache::kDefaultMaxEntries, clock_.Get());
    test::ReadWatch watch(Target());
    ASSERT_TRUE(watch.IsValid());
    EXPECT_EQ(Inspect(cache, "a.dat").md5Text, kHelloDigest);
    // A count above zero shows the first inspection read the file, and recorded its digest on the
    // way.
    EXPECT_GT(watch.Drain(), 0);
    const LocalFileState again = Inspect(cache, "a.dat");
    // The second inspection found the cached digest for the unchanged status and read nothing, yet
    // gives the same size and digest.
    EXPECT_EQ(watch.Drain(), 0);
    EXPECT_TRUE(again.exists);
    EXPECT_EQ(again.sizeText, "5");
    EXPECT_EQ(again.md5Text, kHelloDigest);
}

TEST_F(DigestCacheFilesTest, AChangedFileIsReadAgainEvenWithItsOldSizeAndMtime) {
    struct ChangeCase {
        const char* name;
        void (*change)(const QString& path);
    };
    // Each change keeps size 5 and puts the mtime back to the same old second, so only ctime or
    // inode can tell the cache the file changed.
    const ChangeCase cases[] = {
        {"rewritten in place, then touch -d back to the old mtime (ctime moved)",
         [](const QString& path) {
             QFile file(path);
             ASSERT_TRUE(file.open(QIODevice::ReadWrite));
             ASSERT_EQ(file.write("HELLO"), 5);
             file.close();
             SetModified(path, 1'500'000'000);
         }},
        {"replaced by another file with the same size and mtime (inode moved)",
         [](const QString& path) {
             const QString other = path + ".new";
             test::WriteFile(other, "HELLO");
             SetModified(other, 1'500'000'000);
             ASSERT_EQ(::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()), 0);
         }},
        {"truncated and written anew, then touched back",
         [](const QString& path) {
             test::WriteFile(path, "HELLO");
             SetModified(path, 1'500'000'000);
         }},
    };
    for (const ChangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = tree_.Write("Client/a.dat", kHello);
        // A fixed old mtime, the one every change restores afterwards.
        SetModified(path, 1'500'000'000);
        {
            DigestCache cache(CacheFile(), DigestCache::kDefaultMaxEntries, clock_.Get());
            EXPECT_EQ(Inspect(cache, "a.dat").md5Text, kHelloDigest);
            // Saved so that the cache built after the change starts from the stored entry, as a
            // later run would.
            cache.Save();
        }
        c.change(path);
        DigestCache cache(CacheFile(), DigestCache::kDefaultMaxEntries, clock_.Get());
        const LocalFileState local = Inspect(cache, "a.dat");
        EXPECT_EQ(local.sizeText, "5");
        // The digest of the new content shows the stored entry was not used.
        EXPECT_EQ(local.md5Text, Md5ToHex(test::Md5Of("HELLO")));
    }
}

TEST_F(DigestCacheFilesTest, WithTheRealClockAFileWrittenJustNowIsNotRecorded) {
    tree_.Write("Client/a.dat", kHello);
    // The defaulted arguments give the real clock, so the file's ctime falls in the second of the
    // look.
    DigestCache cache(CacheFile());
    EXPECT_EQ(Inspect(cache, "a.dat").md5Text, kHelloDigest);
    // The digest was still computed, but nothing was recorded.
    EXPECT_EQ(cache.Size(), 0u);
}

TEST_F(DigestCacheFilesTest, TheWalkFillsTheCacheAndSavesItAlsoWhenItFails) {
    std::vector<ComparisonRow> rows;
    for (int i = 0; i < 20; ++i) {
        tree_.Write(QStringLiteral("Client/%1.dat").arg(i), kHello);
        rows.push_back({QStringLiteral("%1.dat").arg(i), "5", kHelloDigest});
    }
    // A directory row gives no entry, so 20 entries are expected, one per file.
    rows.push_back({"folder", "0", ""});
    ASSERT_TRUE(QDir().mkpath(Target() + "/folder"));
    for (const int workers : {1, 4}) {
        // Each round starts without a cache file.
        QFile::remove(CacheFile());
        DigestCache cache(CacheFile(), DigestCache::kDefaultMaxEntries, clock_.Get());
        std::size_t applied = 0;
        EXPECT_THROW(CompareInstallation(Target(), rows,
                                         [&](std::size_t, const RowComparison&) {
                                             // Throws from the last apply, after every row has
                                             // been handled.
                                             if (++applied == rows.size())
                                                 throw std::runtime_error("the caller fails at the end");
                                         },
                                         {.workers = workers, .cache = &cache}),
                     std::runtime_error);
        // A new instance finds 20 entries on disk: the walk saved the cache although the caller's
        // exception ended it.
        EXPECT_EQ(DigestCache(CacheFile(), DigestCache::kDefaultMaxEntries, clock_.Get()).Size(), 20u) << workers;
    }
}

// ---- Where the cache lives and when it is off ----

TEST(DigestCacheSettings, TheCacheLivesInXdgCacheHomeAndTheSettingTurnsItOff) {
    TempTree tree;
    // Gives the test its own user directories, whose CacheHome the cache path is checked against.
    const test::PrivateUserDirectories userDirectories;
    tree.Write("on.ini", "[Kelvane]\nClient=x\n");
    tree.Write("off.ini", "[Kelvane]\nDigestCache=0\n");
    // With no DigestCache key the cache is on.
    const std::unique_ptr<DigestCache> cache = OpenDigestCache(IniFile(tree.Path("on.ini")));
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->Path(), userDirectories.CacheHome() + "/kelvane/digests");
    // DigestCache=0 gives a null pointer: no cache at all.
    EXPECT_FALSE(OpenDigestCache(IniFile(tree.Path("off.ini"))));
}

}  // namespace
}  // namespace kelvane
