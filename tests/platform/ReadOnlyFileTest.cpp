/*
 * Checks ReadOnlyFile against the real file system using files made in a TempTree. Reads come in
 * buffer-sized pieces, and 0 marks the end. Status agrees with ::stat on kind, size, device, inode
 * and nanosecond times. A failed open keeps its errno, has no status and reads -1. Moving hands
 * the open file to the target and leaves the source closed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <cerrno>
#include <utility>

#include "platform/ReadOnlyFile.h"
#include "support/TempTree.h"

namespace kelvane {
namespace {

using test::TempTree;

TEST(ReadOnlyFile, ReadsTheBytesInPiecesUpToTheEnd) {
    TempTree tree;
    // The length 11 is passed explicitly so the embedded NUL stays in the content, which shows
    // that reading does not stop at a NUL byte.
    ReadOnlyFile file(tree.Write("a.bin", QByteArray("hello\0world", 11)));
    ASSERT_TRUE(file.IsOpen());
    EXPECT_EQ(file.OpenError(), 0);
    char buffer[8];
    ASSERT_EQ(file.Read(buffer, sizeof buffer), 8);
    EXPECT_EQ(QByteArray(buffer, 8), QByteArray("hello\0wo", 8));
    // Only 11 - 8 = 3 bytes are left, so the second read comes back short instead of failing.
    ASSERT_EQ(file.Read(buffer, sizeof buffer), 3);
    EXPECT_EQ(QByteArray(buffer, 3), QByteArray("rld"));
    // At the end Read gives 0, which keeps it apart from the -1 that a file that never opened
    // returns.
    EXPECT_EQ(file.Read(buffer, sizeof buffer), 0);
}

TEST(ReadOnlyFile, StatusTellsKindSizeAndIdentity) {
    TempTree tree;
    const QString path = tree.Write("a.bin", "abc");
    ASSERT_TRUE(QDir().mkpath(tree.Path("folder")));
    struct stat expected {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &expected), 0);

    const auto status = ReadOnlyFile(path).Status();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->isRegular);
    EXPECT_FALSE(status->isDirectory);
    EXPECT_EQ(status->size, 3);
    EXPECT_EQ(status->device, expected.st_dev);
    EXPECT_EQ(status->inode, expected.st_ino);
    // The expected value is seconds times 1e9 plus nanoseconds, so 2 s and 5 ns give 2000000005.
    EXPECT_EQ(status->modifiedNs, expected.st_mtim.tv_sec * 1'000'000'000LL + expected.st_mtim.tv_nsec);
    EXPECT_EQ(status->changedNs, expected.st_ctim.tv_sec * 1'000'000'000LL + expected.st_ctim.tv_nsec);

    const auto folder = ReadOnlyFile(tree.Path("folder")).Status();
    ASSERT_TRUE(folder);
    EXPECT_TRUE(folder->isDirectory);
    EXPECT_FALSE(folder->isRegular);
}

TEST(ReadOnlyFile, AFailedOpenKeepsItsReasonAndReadsNothing) {
    TempTree tree;
    ASSERT_EQ(::mkfifo(QFile::encodeName(tree.Path("pipe")).constData(), 0600), 0);
    EXPECT_TRUE(ReadOnlyFile(tree.Path("pipe")).IsOpen());  // a FIFO opens at once instead of waiting for a writer

    // A missing file, a path whose parent directories are missing, and an empty path all have to
    // report ENOENT.
    for (const QString& path : {tree.Path("missing.bin"), tree.Path("no/such/dir/file"), QString()}) {
        ReadOnlyFile file(path);
        EXPECT_FALSE(file.IsOpen()) << path.toStdString();
        EXPECT_EQ(file.OpenError(), ENOENT) << path.toStdString();
        EXPECT_FALSE(file.Status());
        char byte;
        EXPECT_EQ(file.Read(&byte, 1), -1);
    }
}

TEST(ReadOnlyFile, MovingHandsOverTheFileAndEmptiesTheSource) {
    TempTree tree;
    ReadOnlyFile first(tree.Write("a.bin", "abc"));
    ReadOnlyFile moved(std::move(first));
    EXPECT_FALSE(first.IsOpen());
    ASSERT_TRUE(moved.IsOpen());

    ReadOnlyFile other(tree.Write("b.bin", "defg"));
    other = std::move(moved);  // closes b.bin
    EXPECT_FALSE(moved.IsOpen());
    char buffer[4];
    // The buffer holds 4 bytes but only 3 arrive, which shows that other now reads a.bin and not
    // the four bytes of b.bin.
    ASSERT_EQ(other.Read(buffer, sizeof buffer), 3);
    EXPECT_EQ(QByteArray(buffer, 3), QByteArray("abc"));
}

}  // namespace
}  // namespace kelvane
