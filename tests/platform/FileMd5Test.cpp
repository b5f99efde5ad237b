#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <atomic>
#include <thread>

#include "digest/md5.h"
#include "platform/FileMd5.h"
#include "platform/ReadOnlyFile.h"
#include "support/Digests.h"
#include "support/TestFiles.h"

namespace kelvane {
namespace {

const QString kEmptyMessageDigest = QStringLiteral("d41d8cd98f00b204e9800998ecf8427e");

QString DigestOf(const QByteArray& bytes) {
    return Md5ToHex(test::Md5Of(bytes));
}

QByteArray Pattern(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return bytes;
}

class FileMd5Test : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
    QString PathOf(const QString& name) const { return dir_.filePath(name); }

    QTemporaryDir dir_;
};

TEST_F(FileMd5Test, HashesTheWholeContentOfAFile) {
    QByteArray content;
    for (int round = 0; round < 1000; ++round)
        for (int value = 0; value < 256; ++value) content.append(static_cast<char>(value));
    test::WriteFile(PathOf("client.dll"), content);
    EXPECT_EQ(Md5ToHex(FileMd5(PathOf("client.dll"))), QStringLiteral("1da708a75e25110b1341d16814feb52d"));
}

TEST_F(FileMd5Test, HashesFilesAroundTheReadPieceWhole) {
    for (const qsizetype size : {qsizetype{kMd5ReadPiece} - 1, qsizetype{kMd5ReadPiece}, qsizetype{kMd5ReadPiece} + 1,
                                 3 * qsizetype{kMd5ReadPiece} + 17}) {
        const QByteArray content = Pattern(size);
        test::WriteFile(PathOf("piece.bin"), content);
        EXPECT_EQ(Md5ToHex(FileMd5(PathOf("piece.bin"))), DigestOf(content)) << size;
    }
}

TEST_F(FileMd5Test, HashesAFileShorterThanOneBlock) {
    test::WriteFile(PathOf("abc.txt"), "abc");
    EXPECT_EQ(Md5ToHex(FileMd5(PathOf("abc.txt"))), QStringLiteral("900150983cd24fb0d6963f7d28e17f72"));
}

// The comparison asks whether a manifest's text is a digest without writing the digest as text: only the exact
// text Md5ToHex gives is equal.
TEST(Md5HexEqualsTest, OnlyTheExactLowercaseTextIsEqual) {
    const TMd5Digest abc = test::Md5Of("abc");
    const struct {
        QString text;
        bool equal;
    } cases[] = {
        {QStringLiteral("900150983cd24fb0d6963f7d28e17f72"), true},
        {QStringLiteral("900150983CD24FB0D6963F7D28E17F72"), false},
        {QStringLiteral("900150983cd24fb0d6963f7d28e17f7"), false},
        {QStringLiteral("900150983cd24fb0d6963f7d28e17f720"), false},
        {QStringLiteral("900150983cd24fb0d6963f7d28e17f73"), false},
        {QStringLiteral("800150983cd24fb0d6963f7d28e17f72"), false},
        {QString(), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Md5HexEquals(abc, c.text), c.equal) << c.text.toStdString();
        EXPECT_EQ(Md5HexEquals(abc, c.text), Md5ToHex(abc) == c.text) << c.text.toStdString();
    }
}

TEST_F(FileMd5Test, ReadsANameOutsideAscii) {
    test::WriteFile(PathOf(QStringLiteral("Größe ä.txt")), "abc");
    EXPECT_EQ(Md5ToHex(FileMd5(PathOf(QStringLiteral("Größe ä.txt")))),
              QStringLiteral("900150983cd24fb0d6963f7d28e17f72"));
}

// None of these can be read; each gives the empty message's digest and no error.
TEST_F(FileMd5Test, GivesTheEmptyMessagesDigestForWhatCannotBeRead) {
    test::WriteFile(PathOf("empty.bin"), QByteArray());
    ASSERT_TRUE(QDir(dir_.path()).mkdir("folder"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(PathOf("pipe")).constData(), 0600), 0);  // must not block the open

    for (const QString& path : {PathOf("empty.bin"), PathOf("missing.bin"), PathOf("folder"), PathOf("pipe"),
                                PathOf("no/such/dir/file"), QString()}) {
        EXPECT_EQ(Md5ToHex(FileMd5(path)), kEmptyMessageDigest) << path.toStdString();
    }
}

TEST_F(FileMd5Test, GivesTheEmptyMessagesDigestForAFileWithoutReadPermission) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file regardless of its permission bits";
    test::WriteFile(PathOf("secret.bin"), "abc");
    ASSERT_TRUE(QFile::setPermissions(PathOf("secret.bin"), QFileDevice::WriteOwner));
    EXPECT_EQ(Md5ToHex(FileMd5(PathOf("secret.bin"))), kEmptyMessageDigest);
}

// The length comes from the caller's look at the file; what is read decides the digest.
TEST_F(FileMd5Test, AnOpenFileIsHashedUpToTheLengthOrWhereItNowEnds) {
    const QByteArray content = Pattern(1000);
    test::WriteFile(PathOf("a.bin"), content);
    {
        ReadOnlyFile file(PathOf("a.bin"));
        EXPECT_EQ(Md5ToHex(OpenFileMd5(file, 3)), DigestOf(content.left(3))) << "bytes appended after the look";
    }
    ReadOnlyFile file(PathOf("a.bin"));
    ASSERT_EQ(::truncate(QFile::encodeName(PathOf("a.bin")).constData(), 10), 0);
    EXPECT_EQ(Md5ToHex(OpenFileMd5(file, 1000)), DigestOf(content.left(10))) << "the file shrank after the look";
}

// A file cut short by another process while it is hashed must never end the program; from a mapping it did.
TEST_F(FileMd5Test, AFileTruncatedWhileItIsHashedGivesADigestNotACrash) {
    const QByteArray native = QFile::encodeName(PathOf("moving.bin"));
    const QByteArray content = Pattern(4 * qsizetype{kMd5ReadPiece});
    test::WriteFile(PathOf("moving.bin"), content);
    std::atomic<bool> done{false};
    std::thread cutter([&] {
        while (!done) {
            const int fd = ::open(native.constData(), O_WRONLY);
            if (fd < 0) continue;
            if (::ftruncate(fd, 0) == 0)
                (void)!::pwrite(fd, content.constData(), static_cast<size_t>(content.size()), 0);
            ::close(fd);
        }
    });
    for (int round = 0; round < 50; ++round) EXPECT_EQ(Md5ToHex(FileMd5(PathOf("moving.bin"))).size(), 32);
    done = true;
    cutter.join();
}

// 4 GiB of zeros and "tail!": a file past the 32-bit length is hashed whole, not by its low 32 bits. The file is
// sparse, so it costs no disk, but hashing it takes several seconds: run with --gtest_also_run_disabled_tests.
TEST_F(FileMd5Test, DISABLED_HashesAFileOfFourGibibytesAndMoreWhole) {
    const QString path = PathOf("huge.bin");
    {
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        const off_t zeros = off_t{1} << 32;
        const bool written = ::ftruncate(fd, zeros) == 0 && ::pwrite(fd, "tail!", 5, zeros) == 5;
        ::close(fd);
        ASSERT_TRUE(written);
    }
    EXPECT_EQ(Md5ToHex(FileMd5(path)), QStringLiteral("a37ef9312d1792bed4281939772ad827"));
}

}  // namespace
}  // namespace kelvane
