/*
 * Tests InspectLocalFile, DiffersFromManifest and LocalFileSize against real files in a temporary
 * tree. Each test installs files under Client and inspects captions relative to Target(). A table
 * of row cases shows that size and digest are compared as exact text. Further tests cover symbolic
 * links and FIFOs, and paths that leave the target, with an inotify watch proving nothing outside
 * is opened. They also cover a file root cannot open once its file-access capabilities are
 * dropped, and lengths beyond 32 bits.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>

#include "base/Error.h"
#include "core/LocalComparison.h"
#include "platform/FileSystem.h"
#include "support/TempTree.h"

namespace kelvane {
namespace {

using test::TempTree;

// Expected md5Text for the zero-length empty.dat; also a manifest digest that the hello file does
// not match.
const QString kEmptyDigest = QStringLiteral("d41d8cd98f00b204e9800998ecf8427e");
const QByteArray kHello = "hello";
// Expected md5Text, in lower case, for any file holding kHello; the "digest in capitals" case
// depends on that case difference.
const QString kHelloDigest = QStringLiteral("5d41402abc4b2a76b9719d911017c592");

// Gives gtest a std::string to compare and print in failure messages.
std::string Printable(const QString& text) {
    return text.toStdString();
}

// Root reads any file whatever its permission bits. Dropping the two file-access overrides from this thread's
// effective capabilities makes permission bits count again, so "exists but cannot be opened" is a real case for
// root too; the permitted set keeps them, so they come back afterwards.
class WithoutFileAccessOverride {
public:
    WithoutFileAccessOverride() {
        // If reading the capabilities fails, active_ stays false, the destructor restores nothing,
        // and the test's own open probe decides whether to skip.
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        // Version 3 splits the capability bits into two 32-bit words; the shifts below change only
        // word 0.
        __user_cap_data_struct lowered[2];
        std::memcpy(lowered, saved_, sizeof lowered);
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        // Only a successful capset marks the object active, so a failed one leaves nothing to
        // undo.
        active_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~WithoutFileAccessOverride() {
        // Restoring works because the permitted set was never lowered.
        if (active_) ::syscall(SYS_capset, &header_, saved_);
    }
    WithoutFileAccessOverride(const WithoutFileAccessOverride&) = delete;
    WithoutFileAccessOverride& operator=(const WithoutFileAccessOverride&) = delete;

private:
    // Pid 0 addresses the calling thread.
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};

bool CanOpenForReading(const QString& path) {
    // O_NONBLOCK keeps the probe from hanging on special files; only whether the open succeeds
    // matters, so the descriptor is closed at once.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

// Counts the opens of files directly inside one directory, whoever makes them.
class OpenWatch {
public:
    // IN_NONBLOCK lets Drain stop when no events are left instead of waiting; on failure fd_ is -1
    // and IsValid reports it.
    explicit OpenWatch(const QString& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        // The watch is not recursive: only entries directly inside dir are reported.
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
        // Aligned so the casts below read properly aligned event headers.
        alignas(inotify_event) char buffer[4096];
        // Loops until read returns no more data, which on the nonblocking descriptor happens as
        // soon as the queue is empty.
        for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // An event about the watched directory itself has len 0 and is recorded as an
                // empty name.
                names << QString::fromUtf8(event->len ? event->name : "");
                // Each record is a fixed header plus len bytes of padded name, e.g. len 16
                // advances by sizeof(inotify_event) + 16.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return names;
    }

private:
    int fd_;
};

class LocalComparisonTest : public ::testing::Test {
protected:
    // The target is a subdirectory of tree_, so paths that leave it land in tree_'s root, where
    // the open watch looks.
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
    // Expected result of DiffersFromManifest for this local state and these manifest fields.
    bool differs;
};

TEST_F(LocalComparisonTest, ComparesSizeAndDigestAsExactText) {
    Install("bin/hello.txt", kHello);
    Install("empty.dat", QByteArray());
    Install(QStringLiteral("Daten/Größe ä.txt"), kHello);
    ASSERT_TRUE(QDir().mkpath(tree_.Path("Client/plugins/folder.dll")));

    // The file holds 5 bytes, yet "05", "5 " and "$5" all differ because the text is not "5", and
    // a digest in capitals differs from the lower-case local one. A directory, a path below a
    // file, a trailing separator and an empty caption all read as missing with empty columns.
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
        const LocalFileState local = InspectLocalFile(Target(), c.caption);
        EXPECT_EQ(local.exists, c.exists);
        EXPECT_EQ(Printable(local.sizeText), Printable(c.sizeText));
        EXPECT_EQ(Printable(local.md5Text), Printable(c.md5Text));
        EXPECT_EQ(DiffersFromManifest(local, c.targetSize, c.targetMd5), c.differs);
    }
}

TEST_F(LocalComparisonTest, TargetWithOrWithoutTrailingSeparatorFindsTheSameFile) {
    Install("a/b.dat", kHello);
    for (const QString& target : {Target(), Target() + "/", Target() + "//"}) {
        const LocalFileState local = InspectLocalFile(target, "a/b.dat");
        EXPECT_TRUE(local.exists) << Printable(target);
        EXPECT_EQ(local.md5Text, kHelloDigest) << Printable(target);
    }
}

TEST_F(LocalComparisonTest, EverythingIsMissingBelowATargetThatDoesNotExist) {
    const LocalFileState local = InspectLocalFile(tree_.Path("Nowhere"), "a/b.dat");
    EXPECT_FALSE(local.exists);
    EXPECT_TRUE(local.sizeText.isEmpty());
    // A missing file differs even from size "0" and the empty-file digest, so it always gets a
    // mark.
    EXPECT_TRUE(DiffersFromManifest(local, "0", kEmptyDigest));
}

TEST_F(LocalComparisonTest, SymbolicLinksAreFollowedOnlyToRegularFiles) {
    Install("real.dat", kHello);
    ASSERT_TRUE(QDir().mkpath(Target()));
    auto link = [&](const char* to, const char* name) {
        ASSERT_EQ(::symlink(to, QFile::encodeName(tree_.Path(QStringLiteral("Client/") + name)).constData()), 0);
    };
    link("real.dat", "alias.dat");
    link("gone.dat", "dangling.dat");
    // A link to itself cannot be resolved; it must count as missing rather than raise an error.
    link("loop.dat", "loop.dat");
    ASSERT_EQ(::mkfifo(QFile::encodeName(tree_.Path("Client/pipe.dat")).constData(), 0600), 0);

    // A link to a regular file is followed, so the row shows the digest of real.dat.
    EXPECT_EQ(InspectLocalFile(Target(), "alias.dat").md5Text, kHelloDigest);
    // A FIFO must count as missing and must not block the walk.
    for (const char* missing : {"dangling.dat", "loop.dat", "pipe.dat"})
        EXPECT_FALSE(InspectLocalFile(Target(), missing).exists) << missing;
}

// ---- Manifest paths are outside input: one that leaves the target directory is never read ----

TEST_F(LocalComparisonTest, PathsLeavingTheTargetCountAsMissingAndAreNotOpened) {
    Install("inside.dat", kHello);
    // Write returns the absolute path, which then serves as an absolute caption among the leaving
    // cases.
    const QString outside = tree_.Write("secret.dat", kHello);  // beside the target directory
    // Only entries directly in the root are reported, so secret.dat is seen while files inside
    // Client are not.
    OpenWatch watch(tree_.Root());
    ASSERT_TRUE(watch.IsValid());

    // "." and ".." name directories, "./inside.dat" is expected missing like the others, and
    // "/etc/hostname" is absolute; every one must come back missing with empty columns.
    const QString leaving[] = {"../secret.dat", "./../secret.dat", "sub/../../secret.dat", outside, "..", ".",
                               "./inside.dat",  "/etc/hostname"};
    for (const QString& caption : leaving) {
        const LocalFileState local = InspectLocalFile(Target(), caption);
        EXPECT_FALSE(local.exists) << Printable(caption);
        EXPECT_TRUE(local.sizeText.isEmpty() && local.md5Text.isEmpty()) << Printable(caption);
        EXPECT_TRUE(DiffersFromManifest(local, "5", kHelloDigest)) << Printable(caption);
    }
    // Nothing directly in the root was opened or read while the leaving captions were inspected.
    EXPECT_EQ(watch.Drain(), QStringList());

    // The watch does see opens: inspecting the same file as a target of its own opens it.
    EXPECT_TRUE(InspectLocalFile(tree_.Root(), "secret.dat").exists);
    // Shows the watch does report opens, so the empty result above means something.
    EXPECT_TRUE(watch.Drain().contains("secret.dat"));
}

// ---- A file that exists but cannot be opened ----

TEST_F(LocalComparisonTest, AFileThatCannotBeOpenedRaisesTheFileOpenMessage) {
    const QString path = tree_.Write("Client/locked.dat", kHello);
    // Mode 0 clears every permission bit, which alone does not stop root from reading.
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0), 0);
    WithoutFileAccessOverride restricted;
    // Skips when the capability drop did not take effect, since the error path cannot then be
    // reached.
    if (CanOpenForReading(path)) GTEST_SKIP() << "this process reads files whatever their permission bits";

    // The message carries the absolute path in native separators and the system text for EACCES.
    const QString expected = QStringLiteral("Datei %1 kann nicht geöffnet werden. %2")
                                 .arg(QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()),
                                      QString::fromLocal8Bit(std::strerror(EACCES)));
    // Unary + turns the captureless lambdas into function pointers so the braced list has a single
    // element type.
    for (auto call : {+[](const QString& t) { InspectLocalFile(t, "locked.dat"); },
                      +[](const QString& t) { LocalFileSize(t + "/locked.dat"); }}) {
        try {
            call(Target());
            // Reached only if the call returned normally.
            ADD_FAILURE() << "no error raised";
        } catch (const Error& error) {
            EXPECT_EQ(Printable(error.message()), Printable(expected));
        }
    }
}

// ---- LocalFileSize ----

TEST_F(LocalComparisonTest, LocalFileSizeGivesTheLengthInSixtyFourBits) {
    EXPECT_EQ(LocalFileSize(tree_.Write("five.dat", kHello)), 5);
    EXPECT_EQ(LocalFileSize(tree_.Write("none.dat", QByteArray())), 0);

    // A sparse file takes no room on the disk but has a length beyond 32 bits.
    const QString big = tree_.Write("big.dat", QByteArray());
    // (5 << 30) + 3 = 5368709123, above 2^32 = 4294967296, so a 32-bit length would wrap.
    ASSERT_EQ(::truncate(QFile::encodeName(big).constData(), (off_t{5} << 30) + 3), 0);
    EXPECT_EQ(LocalFileSize(big), (std::int64_t{5} << 30) + 3);
}

TEST_F(LocalComparisonTest, LocalFileSizeRefusesWhatCannotBeOpenedAsAFile) {
    ASSERT_TRUE(QDir().mkpath(tree_.Path("folder")));
    // A missing path and a directory must both raise the open message.
    for (const QString& path : {tree_.Path("missing.dat"), tree_.Path("folder")}) {
        try {
            LocalFileSize(path);
            ADD_FAILURE() << "no error for " << Printable(path);
        } catch (const Error& error) {
            // Only the prefix is compared, since the reason text after it depends on how the open
            // failed.
            EXPECT_TRUE(error.message().startsWith("Datei " + FileSystem::FullPath(path) +
                                                   " kann nicht geöffnet "
                                                   "werden. "))
                << Printable(error.message());
        }
    }
}

}  // namespace
}  // namespace kelvane
