/*
 * Tests InstallImage and UnpackToPendingFile. Each one takes a gzip image and the size and MD5 the
 * list expects, and replaces a file with the inflated content only when everything matches. Each
 * test builds an image, installs it into a fresh TempTree and checks three things: the file's
 * bytes, its permission bits, and that its directory holds no leftover entry. Failures are caught
 * with ErrorMessageOf and judged by their message text. FileSizeLimit and ScopedUmask change the
 * process environment only for the block they live in. A PendingFile changes the target only when
 * Commit is called, so dropping one leaves the old file in place.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zlib.h>

#include <QBuffer>
#include <QFile>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>

#include "base/Error.h"
#include "core/install/InstallSteps.h"
#include "gzip/Inflate.h"
#include "support/ErrorMessageOf.h"
#include "support/GzipMembers.h"
#include "support/TempTree.h"

namespace kelvane {
namespace {

using test::FileSizeLimit;
using test::ScopedUmask;
using test::TempTree;

// Wraps the given content in a gzip member through the shared test helper, so each test reads as
// content in, file out.
QByteArray GzipMember(const QByteArray& content) { return test::ZlibGzipMember(content); }

// Content that deflate can hardly shrink, so its image is about as large as the file.
QByteArray Noise(qsizetype length) {
    QByteArray bytes(length, Qt::Uninitialized);
    // The seed is fixed, so every run produces the same bytes and a failure can be reproduced.
    std::uint32_t state = 0x9e3779b9u;
    for (char& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        // Only the top byte of each state is kept, because the low bits of a linear congruential
        // generator repeat with short periods.
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// Flips the lowest bit of the byte fromEnd positions before the end. The gzip trailer is CRC-32
// then ISIZE, four bytes each, so fromEnd 8 hits the CRC-32 and fromEnd 4 hits ISIZE.
QByteArray WithByteFlipped(QByteArray bytes, qsizetype fromEnd) {
    bytes[bytes.size() - fromEnd] = static_cast<char>(bytes[bytes.size() - fromEnd] ^ 0x01);
    return bytes;
}

// Tests write this before an install and read it back afterwards to show that a failed install
// left the file alone.
const QByteArray kOldContent = "the file as it was before the install\n";
const QByteArray kElfStart = QByteArray::fromHex("7f454c46020101");  // magic, 64-bit, little-endian, version 1

// Each test gets its own TempTree, so files and leftovers from one test cannot affect another.
class InstallImageTest : public ::testing::Test {
protected:
    TempTree tree;
};

TEST_F(InstallImageTest, WritesTheInflatedContentOverTheOldFile) {
    // The old file is 5000 bytes and the new content is much shorter, so an in-place write that
    // did not truncate would leave trailing 'x' bytes and fail the check.
    const QString path = tree.Write("bin/client.dll", QByteArray(5000, 'x'));
    const QByteArray content = "new content, shorter than the old one";
    InstallImage(GzipMember(content), path, ExpectedContentOf(content));
    EXPECT_EQ(tree.Read("bin/client.dll"), content);
    // The directory listing proves that no temporary file is left beside the installed one.
    EXPECT_EQ(tree.Entries("bin"), QStringList{"client.dll"});
}

TEST_F(InstallImageTest, CreatesAMissingFile) {
    // 300000 bytes of noise give an image about as large as the content, so the install has to
    // write far more than one small buffer.
    const QByteArray content = Noise(300000);
    InstallImage(GzipMember(content), tree.Path("fresh.dat"), ExpectedContentOf(content));
    EXPECT_EQ(tree.Read("fresh.dat"), content);
}

TEST_F(InstallImageTest, AnImageOfNothingGivesAnEmptyFile) {
    const QString path = tree.Write("empty.cfg", kOldContent);
    // Even an empty image must still create the file, and leave it at zero length rather than
    // keeping the old content.
    InstallImage(GzipMember(QByteArray()), path, ExpectedContentOf(QByteArray()));
    EXPECT_TRUE(QFile::exists(path));
    EXPECT_EQ(tree.Read("empty.cfg"), QByteArray());
}

// Whatever is wrong with an image, the installed file keeps its old content and no temporary file is left.
TEST_F(InstallImageTest, ABadImageLeavesTheFileUntouched) {
    const QByteArray content = "content that the member really holds\n";
    const QByteArray member = GzipMember(content);
    // Each case names a kind of damage, the image bytes and the exact message expected. The
    // cut-off member keeps only the first half of a valid member.
    const struct {
        const char* name;
        QByteArray image;
        const char* message;
    } cases[] = {
        {"an HTML page", "<html><body>Not here</body></html>", "Data error."},
        {"a wrong CRC-32", WithByteFlipped(member, 8), "Data error."},
        {"a wrong ISIZE", WithByteFlipped(member, 4), "Data error."},
        {"a cut-off member", member.left(member.size() / 2), "Data error."},
        {"nothing at all", QByteArray(), "Data error."},
    };
    // The old file is rewritten before each case, so one case's outcome cannot carry over into the
    // next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = tree.Write("data/file.bin", kOldContent);
        // Every case in the table expects the same capitalised text, which differs from the
        // lowercase message the damaged-deflate test expects.
        EXPECT_EQ(test::ErrorMessageOf([&] { InstallImage(c.image, path, ExpectedContentOf(content)); }), c.message);
        EXPECT_EQ(tree.Read("data/file.bin"), kOldContent);
        EXPECT_EQ(tree.Entries("data"), QStringList{"file.bin"});
    }
}

TEST_F(InstallImageTest, DamagedDeflateDataFailsWithZlibsText) {
    QByteArray member = GzipMember("abc");
    member[10] = static_cast<char>(0xff);  // first deflate byte: a reserved block type
    const QString path = tree.Write("f.dat", kOldContent);
    // A reserved block type in the deflate data gives this lowercase text, which must reach the
    // caller unchanged.
    EXPECT_EQ(test::ErrorMessageOf([&] { InstallImage(member, path, ExpectedContentOf("abc")); }), "data error");
    EXPECT_EQ(tree.Read("f.dat"), kOldContent);
}

// A disk that fills up part-way: the old file stays whole, and the half-written copy beside it goes away.
TEST_F(InstallImageTest, AFailedWriteKeepsTheOldFileWhole) {
    const QString path = tree.Write("lib/big.so", kOldContent);
    // 1 MiB of noise inflates far past the 64 KiB file size limit set below, so the write fails
    // part-way through.
    const QByteArray content = Noise(1 << 20);
    const QByteArray image = GzipMember(content);
    QString message;
    {
        // The limit lives only inside this block, so the later reads of the tree run without it.
        FileSizeLimit limit(64 * 1024);
        message = test::ErrorMessageOf([&] { InstallImage(image, path, ExpectedContentOf(content)); });
    }
    // The message is checked in three pieces, its opening, its closing phrase and the file name,
    // rather than compared whole.
    EXPECT_TRUE(message.startsWith(QStringLiteral("Datei "))) << message.toStdString();
    EXPECT_TRUE(message.contains(QStringLiteral("kann nicht erstellt werden."))) << message.toStdString();
    EXPECT_TRUE(message.contains(QStringLiteral("big.so"))) << message.toStdString();
    EXPECT_EQ(tree.Read("lib/big.so"), kOldContent);
    // Only the original file remains: the half-written copy was removed.
    EXPECT_EQ(tree.Entries("lib"), QStringList{"big.so"});
}

TEST_F(InstallImageTest, AMissingDirectoryFailsTheWriteWithTheFileMessage) {
    const QString message = test::ErrorMessageOf(
        [&] { InstallImage(GzipMember("x"), tree.Path("nowhere/x.dat"), ExpectedContentOf("x")); });
    EXPECT_TRUE(message.startsWith(QStringLiteral("Datei "))) << message.toStdString();
    EXPECT_TRUE(message.contains(QStringLiteral("kann nicht erstellt werden."))) << message.toStdString();
    // The installer does not create the missing directory; the write fails instead.
    EXPECT_FALSE(QFile::exists(tree.Path("nowhere")));
}

// A replaced file keeps the bits the installation gave it; a new file is executable exactly when its content is a
// program (ELF) or a script ("#!"), whatever the umask says.
TEST_F(InstallImageTest, PermissionBits) {
    // With umask 077 an ordinary new file would get no group or other bits, so the 0755 and 0644
    // results show that new files ignore it.
    const ScopedUmask umask(077);
    // The "new" rows pick the mode from the content, where only "#!" counts as a script and a lone
    // '#' does not. The "replaced" rows keep the old mode whatever the content is, so 0600 stays
    // 0600 even for a program.
    const struct {
        const char* name;
        std::optional<mode_t> existing;
        QByteArray content;
        mode_t expected;
    } cases[] = {
        {"new script", std::nullopt, "#!/bin/sh\necho hi\n", 0755},
        {"new program", std::nullopt, kElfStart + Noise(100), 0755},
        {"new library text", std::nullopt, "plain data\n", 0644},
        {"new empty file", std::nullopt, QByteArray(), 0644},
        {"almost a script", std::nullopt, "#not a script\n", 0644},
        {"replaced private script", 0700, "#!/bin/sh\n", 0700},
        {"replaced read-only data", 0444, "#!/bin/sh\n", 0444},
        {"replaced program by data", 0755, "now plain data\n", 0755},
        {"replaced data by a program", 0600, kElfStart, 0600},
    };
    // Each case writes to its own file, mode/1, mode/2 and so on, so no case replaces another's
    // file.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString relative = QStringLiteral("mode/%1").arg(++n);
        const QString path = tree.Path(relative);
        if (c.existing) {
            tree.Write(relative, kOldContent);
            ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), *c.existing), 0);
        } else {
            // Writing .keep creates the mode directory while the case's own file stays absent, so
            // it is installed as a new file.
            tree.Write(QStringLiteral("mode/.keep"), QByteArray());
        }
        InstallImage(GzipMember(c.content), path, ExpectedContentOf(c.content));
        EXPECT_EQ(tree.Read(relative), c.content);
        // Masking with 07777 drops the file-type bits, and a failure prints the whole mode in
        // octal.
        EXPECT_EQ(tree.Mode(relative) & 07777, c.expected) << std::oct << tree.Mode(relative);
    }
}

TEST_F(InstallImageTest, APendingImageReplacesTheFileOnlyWhenCommitted) {
    const QString path = tree.Write("lib/a.so", kOldContent);
    {
        // UnpackToPendingFile inflates and checks the image but leaves the target alone until
        // Commit.
        FileSystem::PendingFile pending =
            UnpackToPendingFile(GzipMember("new content"), path, ExpectedContentOf("new content"));
        EXPECT_EQ(tree.Read("lib/a.so"), kOldContent);
        pending.Commit();
    }
    EXPECT_EQ(tree.Read("lib/a.so"), "new content");
    {
        // This PendingFile goes out of scope without Commit, so the file keeps the content from
        // the first block.
        const FileSystem::PendingFile dropped =
            UnpackToPendingFile(GzipMember("never installed"), path, ExpectedContentOf("never installed"));
    }
    EXPECT_EQ(tree.Read("lib/a.so"), "new content");
    // A bad image throws here, before any PendingFile exists.
    EXPECT_EQ(
        test::ErrorMessageOf([&] { UnpackToPendingFile("<html>Not Found</html>", path, ExpectedContentOf("x")); }),
        "Data error.");
    // Neither the dropped nor the failed unpack leaves a temporary file behind.
    EXPECT_EQ(tree.Entries("lib"), QStringList{"a.so"});
}

// Content the list does not describe is never installed: the image may be intact and still not be the file the
// list names. The message names the file and what differs; the old file stays and nothing is left beside it.
TEST_F(InstallImageTest, ContentThatIsNotWhatTheListSaysLeavesTheFileUntouched) {
    // This content is 31 bytes long, which the listed sizes of 30 and 32 below are built around.
    const QByteArray content = "content the server really sent\n";
    const ExpectedContent right = ExpectedContentOf(content);
    // The path as it appears in the messages, built from the tree root.
    const QString shown = QStringLiteral("%1/data/file.bin").arg(tree.Root());
    const struct {
        const char* name;
        ExpectedContent expected;
        // Listed at 30 bytes, the message only says the content is longer, with no count of its
        // own. Listed at 32, it gives both numbers, "31 Bytes statt … 32". An empty listed digest
        // is refused like any other mismatch.
        QString message;
    } cases[] = {
        {"listed shorter",
         {content.size() - 1, right.md5},
         "Der entpackte Inhalt von " + shown +
             " ist länger als die in der Liste angegebenen 30 Bytes. Die Datei "
             "wurde nicht verändert."},
        {"listed longer",
         {content.size() + 1, right.md5},
         "Der entpackte Inhalt von " + shown +
             " hat 31 Bytes statt der in der Liste angegebenen 32 Bytes. Die "
             "Datei wurde nicht verändert."},
        {"another digest",
         {content.size(), "0123456789abcdef0123456789abcdef"},
         "Der entpackte Inhalt von " + shown + " hat die MD5-Prüfsumme " + right.md5 +
             " statt der in der Liste angegebenen 0123456789abcdef0123456789abcdef. Die Datei wurde nicht "
             "verändert."},
        {"no digest", {content.size(), ""}, "~MD5-Prüfsumme " + right.md5 + " statt der in der Liste angegebenen ."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The old file is written fresh for each case, so a wrongly installed file in one case
        // would show up in its own checks.
        const QString path = tree.Write("data/file.bin", kOldContent);
        const QString message = test::ErrorMessageOf([&] { InstallImage(GzipMember(content), path, c.expected); });
        // A leading '~' in the table means the rest only has to appear somewhere in the message.
        if (c.message.startsWith(u'~'))
            EXPECT_TRUE(message.contains(c.message.mid(1))) << message.toStdString();
        else
            EXPECT_EQ(message, c.message);
        EXPECT_EQ(tree.Read("data/file.bin"), kOldContent);
        EXPECT_EQ(tree.Entries("data"), QStringList{"file.bin"});
    }
    // The digest's letter case does not matter.
    const QString path = tree.Write("data/file.bin", kOldContent);
    // The digest is written in upper case here and the install still succeeds.
    InstallImage(GzipMember(content), path, {right.size, right.md5.toUpper()});
    EXPECT_EQ(tree.Read("data/file.bin"), content);
}

// An image held in memory may take a quicker inflate than the one that streams; whatever the image, damaged in
// any byte, cut, with bytes behind its final block or listed with another size or digest, both ways end alike:
// the same content written, or the same message.
TEST_F(InstallImageTest, TheQuickAndTheStreamedUnpackEndAlikeForAnyImage) {
    const QString path = tree.Path("data/file.bin");
    tree.Write("data/old.bin", kOldContent);
    // Sums up an unpack as "wrote" plus the committed bytes, or "failed" plus the message, so the
    // two ways of unpacking can be compared as plain byte strings.
    const auto outcome = [&](const std::function<FileSystem::PendingFile()>& unpack) {
        try {
            FileSystem::PendingFile file = unpack();
            file.Commit();
            return "wrote " + tree.Read("data/file.bin");
        } catch (const Error& error) {
            return "failed " + error.message().toUtf8();
        }
    };
    struct Base {
        QByteArray content;
        int level;
    };
    // Level 0 stores the content in stored blocks, level 1 and up compress it, and the empty
    // content adds a member with no output at all.
    const Base bases[] = {{test::TextLikeContent(20000, 3), 6},
                          {"Herunterladen von 3 Dateien", 9},
                          {Noise(4000), 0},
                          {Noise(4000), 1},
                          {QByteArray(), 6}};
    // A fixed seed makes every round the same on each run, so a failing round can be reproduced
    // from its trace.
    std::mt19937 random(20261215);
    int quickTaken = 0;
    for (const Base& base : bases) {
        const ExpectedContent right = ExpectedContentOf(base.content);
        for (int round = 0; round < 500; ++round) {
            test::MemberParts parts = test::PlainMember(base.content);
            // The deflate part is replaced with data packed at the base's own level, while the
            // header and trailer still describe the content.
            parts.deflate = test::RawDeflate(base.content, base.level);
            ExpectedContent expected = right;
            QByteArray image;
            // Rounds cycle through six kinds of image, so each base sees every kind many times
            // over its 500 rounds.
            switch (round % 6) {
                case 0:  // nothing changed, or the list says something else
                    image = parts.Bytes();
                    if (round % 4 == 1) expected.size += 1;
                    if (round % 4 == 2) expected.size -= 1;
                    if (round % 4 == 3) expected.md5 = round % 8 == 3 ? right.md5.toUpper() : QString(32, u'0');
                    break;
                case 1:
                case 2: {  // one bit flipped anywhere
                    image = parts.Bytes();
                    const auto at = std::uniform_int_distribution<qsizetype>(0, image.size() - 1)(random);
                    image[at] = static_cast<char>(image[at] ^ (1 << (random() % 8)));
                    break;
                }
                case 3: {  // one byte anywhere in the deflate data set to anything
                    image = parts.Bytes();
                    const qsizetype start = parts.Header().size();
                    // The upper bound of size − 9 keeps the last eight bytes, the CRC-32 and ISIZE
                    // trailer, intact. Only the header-to-trailer span is changed.
                    const auto at = std::uniform_int_distribution<qsizetype>(start, image.size() - 9)(random);
                    image[at] = static_cast<char>(random());
                    break;
                }
                case 4:  // cut anywhere
                    // The length ranges from 0 to size − 1, so at least the last byte is always
                    // missing.
                    image = parts.Bytes().left(
                        std::uniform_int_distribution<qsizetype>(0, parts.Bytes().size() - 1)(random));
                    break;
                case 5: {  // bytes behind the final block: anything, or the content's Adler-32
                    const int extra = static_cast<int>(random() % 9);
                    // A zlib stream ends with the big-endian Adler-32 of its content. Some rounds
                    // append exactly that, followed by filler, so the bytes behind the final block
                    // look like a real trailer.
                    if (round % 12 == 5 && extra >= 4) {
                        const auto adler = static_cast<std::uint32_t>(
                            adler32(1, reinterpret_cast<const Bytef*>(base.content.constData()),
                                    static_cast<uInt>(base.content.size())));
                        const char bigEndian[4] = {static_cast<char>(adler >> 24), static_cast<char>(adler >> 16),
                                                   static_cast<char>(adler >> 8), static_cast<char>(adler)};
                        parts.deflate.append(bigEndian, 4);
                        parts.deflate.append(QByteArray(extra - 4, '\x01'));
                    } else {
                        for (int i = 0; i < extra; ++i) parts.deflate.append(static_cast<char>(random()));
                    }
                    image = parts.Bytes();
                    break;
                }
            }
            SCOPED_TRACE(::testing::Message() << "base " << base.content.size() << "/" << base.level << ", round "
                                              << round << ", image " << image.toHex().left(120).constData());
            // The byte-array overload may take the quick path, while the QBuffer below forces the
            // overload that reads from a device.
            const QByteArray quick = outcome([&] { return UnpackToPendingFile(image, path, expected); });
            const QByteArray streamed = outcome([&] {
                QBuffer device;
                device.setData(image);
                device.open(QIODevice::ReadOnly);
                return UnpackToPendingFile(device, path, expected);
            });
            // ASSERT stops at the first round where the two ways differ, so the trace names that
            // round and image.
            ASSERT_EQ(quick, streamed);
            // An image counts as taken the quick way when InflateWholeMember returns a value for
            // it at the expected size.
            quickTaken += InflateWholeMember(image, expected.size).has_value();
        }
    }
    // The loop runs 2500 unpacks in all, across 5 bases of 500 rounds each, and at least 200 of
    // them must have gone the quick way.
    EXPECT_GT(quickTaken, 200);  // the quick way was really taken, not only the streamed one twice
    // file.bin exists because of the committed writes and old.bin was never touched; nothing else
    // is left in the directory.
    EXPECT_EQ(tree.Entries("data"), (QStringList{"file.bin", "old.bin"}));
}

// A small image that inflates to far more than the listed size stops there: it never fills the disk, and
// memory holds one piece of it at a time.
TEST_F(InstallImageTest, ADecompressionBombStopsAtTheListedSize) {
    // 256 MiB of zeros packed into a member that must stay under 4 MiB, so inflating it without a
    // bound would dwarf the image.
    const QByteArray bomb = test::GzipMemberOfZeros(std::int64_t{256} << 20);
    ASSERT_LT(bomb.size(), 4 << 20);
    const QString path = tree.Write("bomb.dat", kOldContent);
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const QString message = test::ErrorMessageOf([&] {
        // The listed size of 1000000 is far below the real 256 MiB, so the size check must stop
        // the inflate long before its end.
        InstallImage(bomb, path, {1000000, "ffffffffffffffffffffffffffffffff"});
    });
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    EXPECT_TRUE(message.contains("länger als die in der Liste angegebenen 1000000 Bytes")) << message.toStdString();
    EXPECT_EQ(tree.Read("bomb.dat"), kOldContent);
    // The listing of the tree root proves that no partial file of the bomb remains anywhere.
    EXPECT_EQ(tree.Entries(), QStringList{"bomb.dat"});
    // The peak resident size grew by far less than the content would need (ru_maxrss counts KiB).
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);
}

}  // namespace
}  // namespace kelvane
