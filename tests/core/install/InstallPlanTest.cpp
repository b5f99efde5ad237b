/*
 * Tests the install plan and the steps that carry it out. PlanInstall turns list rows into planned
 * images, each with a destination, a URL, a listed image size and the expected content, and adds
 * up the totals. It refuses bad rows before anything is fetched. DestinationDirectories.Prepare
 * creates the parent directories of a planned file, and UnpackAndWriteAll installs the images in
 * row order. A failure tied to one row is raised as a RowFailure carrying that row's index, which
 * FailedRow reads; any other Error belongs to no row. PlanFor runs the steps in the order an
 * install needs: plan, attach expected content, then prepare directories.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>

#include "base/Error.h"
#include "core/install/InstallPlan.h"
#include "core/install/InstallSteps.h"
#include "support/ErrorMessageOf.h"
#include "support/GzipMembers.h"
#include "support/TempTree.h"

namespace kelvane {
namespace {

using test::TempTree;

// Every planned URL is this base followed by the version, the section and the image path, as the
// first test shows.
const QString kBase = QStringLiteral("http://127.0.0.1:8080/updater-images/client/");

QByteArray GzipMember(const QByteArray& content) { return test::ZlibGzipMember(content); }

// The digest that every row made by Row lists. The plan tests never compare content against it.
const QString kEmptyMd5 = QStringLiteral("d41d8cd98f00b204e9800998ecf8427e");

InstallRow Row(const QString& relativePath, const QString& sizeText = QStringLiteral("10"),
               const QString& section = QStringLiteral("common_client"),
               const QString& targetSizeText = QStringLiteral("0")) {
    // Fields in order: file path, section, image path (the file path plus ".gz"), listed image
    // size, target size, digest. By default the image size is "10", the section "common_client"
    // and the target size "0".
    return {relativePath, section, relativePath + QStringLiteral(".gz"), sizeText, targetSizeText, kEmptyMd5};
}

// The row a failure was reported for, -1 for a failure of no row, -2 for none at all.
int FailedRow(const std::function<void()>& action) {
    // The handlers are tried in order: a RowFailure yields its index, any other Error yields −1,
    // and no exception at all yields −2.
    try {
        action();
    } catch (const RowFailure& failure) {
        return static_cast<int>(failure.Index());
    } catch (const Error&) {
        return -1;
    }
    return -2;
}

TEST(InstallPlan, PlansEveryRowInListOrder) {
    // These rows show what size texts are accepted: "$10" is read as hexadecimal 16, "  7" with
    // leading blanks gives 7, and 4294967296 needs 64 bits.
    const std::vector<InstallRow> rows = {
        {"a/b/c.dll", "common_client", "a/b/c.dll.gz", "100", "2000", "5d41402abc4b2a76b9719d911017c592"},
        {"client.exe", "bin_win32", "client.exe.lzma", "$10", "4294967296", "D41D8CD98F00B204E9800998ECF8427E"},
        {"docs/readme.txt", "common_client", "readme.gz", "  7", "0", ""},
    };
    const InstallPlan plan = PlanInstall(rows, "/srv/Client", kBase, "1042");
    ASSERT_EQ(plan.images.size(), 3u);
    EXPECT_EQ(plan.images[0].destination, "/srv/Client/a/b/c.dll");
    EXPECT_EQ(plan.images[0].url, kBase + "1042/common_client/a/b/c.dll.gz");
    EXPECT_EQ(plan.images[0].imageSize, 100);
    EXPECT_EQ(plan.images[1].destination, "/srv/Client/client.exe");
    EXPECT_EQ(plan.images[1].url, kBase + "1042/bin_win32/client.exe.lzma");
    EXPECT_EQ(plan.images[1].imageSize, 16);
    EXPECT_EQ(plan.images[2].destination, "/srv/Client/docs/readme.txt");
    EXPECT_EQ(plan.images[2].url, kBase + "1042/common_client/readme.gz");
    EXPECT_EQ(plan.images[2].imageSize, 7);
    // The total is 100 + 16 + 7 = 123.
    EXPECT_EQ(plan.totalSize, 123);
    // What each file must hold once unpacked, its size read in 64 bits and its digest as listed.
    EXPECT_EQ(plan.images[0].content.size, 2000);
    EXPECT_EQ(plan.images[0].content.md5, "5d41402abc4b2a76b9719d911017c592");
    EXPECT_EQ(plan.images[1].content.size, std::int64_t{1} << 32);
    EXPECT_EQ(plan.images[1].content.md5, "D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_EQ(plan.images[2].content.size, 0);
    // 2000 + 2^32 + 0. The empty listed digest of the third row still plans without complaint.
    EXPECT_EQ(plan.contentSize, 2000 + (std::int64_t{1} << 32));
}

TEST(InstallPlan, ATrailingSeparatorOnTheTargetMakesNoDifference) {
    const std::vector<InstallRow> rows = {Row("a/b/c.dll")};
    // Both forms of the target directory must yield one separator between the target and the file
    // path.
    EXPECT_EQ(PlanInstall(rows, "/srv/Client/", kBase, "1").images[0].destination, "/srv/Client/a/b/c.dll");
    EXPECT_EQ(PlanInstall(rows, "/srv/Client", kBase, "1").images[0].destination, "/srv/Client/a/b/c.dll");
}

TEST(InstallPlan, NoRowsGiveAnEmptyPlan) {
    const InstallPlan plan = PlanInstall({}, "/srv/Client", kBase, "1");
    EXPECT_TRUE(plan.images.empty());
    EXPECT_EQ(plan.totalSize, 0);
}

// Listed sizes are summed in 64 bits, so several large images neither overflow nor turn the total negative.
TEST(InstallPlan, TotalsBeyondTheIntRangeAreKept) {
    // "$7FFFFFFF" is the same value as 2147483647 written in hex, so the three rows add up to
    // 6442450941, which is past the 32-bit range.
    const std::vector<InstallRow> rows = {Row("a", "2147483647"), Row("b", "$7FFFFFFF"), Row("c", "2147483647")};
    EXPECT_EQ(PlanInstall(rows, "/srv/Client", kBase, "1").totalSize, std::int64_t{3} * 2147483647);
}

// Only the total must not be negative; a single negative size is taken as written.
TEST(InstallPlan, ANegativeSizeCountsAsWritten) {
    // −5 + 12 = 7, so the negative row is accepted because the total stays positive.
    const InstallPlan plan = PlanInstall({Row("a", "-5"), Row("b", "12")}, "/srv/Client", kBase, "1");
    EXPECT_EQ(plan.images[0].imageSize, -5);
    EXPECT_EQ(plan.totalSize, 7);
}

TEST(InstallPlan, ImagePathsCannotChangeWhichUrlIsAsked) {
    const std::vector<InstallRow> rows = {{"x.dat", "common_client", "dir with space/x#1?.gz", "1", "0", kEmptyMd5}};
    // The space, '#' and '?' are percent-encoded, so they stay part of the path and cannot start a
    // fragment or a query.
    EXPECT_EQ(PlanInstall(rows, "/srv/Client", kBase, "7").images[0].url,
              kBase + "7/common_client/dir%20with%20space/x%231%3F.gz");
}

// Every refusal comes from the plan, so nothing has been fetched or created when the user reads it.
TEST(InstallPlan, Refusals) {
    // Image sizes refused include a trailing blank, an empty text and 2147483648, one past the
    // 32-bit maximum. Path refusals cover "..", "." and absolute paths. A target size must be
    // plain decimal within 64 bits: no "$", sign or blank. The last case exceeds
    // 9223372036854775807.
    const struct {
        const char* name;
        std::vector<InstallRow> rows;
        QString target;
        QString message;  // the whole message, or a part of it after "~"
        int row;          // the row the refusal names, -1 for the negative total, which belongs to no row
    } cases[] = {
        {"size with a trailing blank",
         {Row("a"), Row("b", "12 ")},
         "/srv/Client",
         "'12 ' ist kein gültiger Integerwert",
         1},
        {"empty size", {Row("a", "")}, "/srv/Client", "'' ist kein gültiger Integerwert", 0},
        {"size beyond the int range",
         {Row("a", "2147483648")},
         "/srv/Client",
         "'2147483648' ist kein gültiger Integerwert",
         0},
        {"negative total", {Row("a", "10"), Row("b", "-20")}, "/srv/Client", "~negativ", -1},
        {"empty target directory", {Row("a/b.dll")}, "", "~kein Ziel-Verzeichnis", 0},
        {"parent part", {Row("ok.dll"), Row("../outside.dll")}, "/srv/Client", "~\u201e../outside.dll\u201c", 1},
        {"parent part deeper", {Row("a/../../outside.dll")}, "/srv/Client", "~\u201ea/../../outside.dll\u201c", 0},
        {"absolute path", {Row("/etc/cron.d/x")}, "/srv/Client", "~\u201e/etc/cron.d/x\u201c", 0},
        {"current-directory part", {Row("a/./b.dll")}, "/srv/Client", "~\u201ea/./b.dll\u201c", 0},
        {"a lone parent part", {Row("..")}, "/srv/Client", "~nicht innerhalb des Ziel-Verzeichnisses", 0},
        {"empty caption", {Row("")}, "/srv/Client", "~nicht innerhalb des Ziel-Verzeichnisses", 0},
        // The unpacked file is held against "Ziel-Größe", so it must be the decimal number the comparison writes.
        {"target size in hex",
         {Row("a"), Row("b.dll", "1", "common_client", "$10")},
         "/srv/Client",
         "'$10' ist keine gültige Ziel-Größe (Datei \u201eb.dll\u201c); es wird nichts heruntergeladen.",
         1},
        {"empty target size", {Row("a", "1", "common_client", "")}, "/srv/Client", "~'' ist keine gültige Ziel-Größe", 0},
        {"signed target size", {Row("a", "1", "common_client", "+5")}, "/srv/Client", "~'+5' ist keine gültige", 0},
        {"target size with a blank", {Row("a", "1", "common_client", " 5")}, "/srv/Client", "~' 5' ist keine", 0},
        {"target size too large",
         {Row("a", "1", "common_client", "9999999999999999999")},
         "/srv/Client",
         "~'9999999999999999999' ist keine gültige",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // PlanInstall is run twice per case, once to read the row index of the refusal and once to
        // read its message.
        EXPECT_EQ(FailedRow([&] { PlanInstall(c.rows, c.target, kBase, "1"); }), c.row);
        const QString message = test::ErrorMessageOf([&] { PlanInstall(c.rows, c.target, kBase, "1"); });
        if (c.message.startsWith(u'~'))
            EXPECT_TRUE(message.contains(c.message.mid(1))) << message.toStdString();
        else
            EXPECT_EQ(message, c.message);
    }
}

TEST(InstallPlan, AnEmptyTargetWithoutRowsHasNothingToRefuse) {
    // With no rows, an empty target is never checked.
    EXPECT_TRUE(PlanInstall({}, "", kBase, "1").images.empty());
}

TEST(InstallPlan, DestinationDirectoriesCreatesMissingDirectories) {
    TempTree tree;
    const InstallPlan plan = PlanInstall({Row("a/b/c/d.dll"), Row("top.dll")}, tree.Root(), kBase, "1");
    DestinationDirectories directories;
    for (const PlannedImage& image : plan.images) directories.Prepare(image);
    // Prepare created the whole chain a/b/c, while top.dll sits in the root and needs no
    // directory.
    EXPECT_TRUE(QFileInfo(tree.Path("a/b/c")).isDir());
    EXPECT_EQ(tree.Entries(), QStringList{"a"});  // directories only: no file yet
    EXPECT_TRUE(tree.Entries("a/b/c").isEmpty());
    // A fresh DestinationDirectories must accept directories that already exist without failing.
    DestinationDirectories().Prepare(plan.images[0]);  // existing directories are fine
}

// Only a directory that is there is remembered: one that could not be made is tried again for the next image.
TEST(InstallPlan, DestinationDirectoriesTryAgainWhatCouldNotBeMade) {
    TempTree tree;
    // A plain file named "a" blocks the directory a/b.dll needs.
    tree.Write("a", "a file where a directory should be");
    const InstallPlan plan = PlanInstall({Row("a/b.dll"), Row("a/c.dll")}, tree.Root(), kBase, "1");
    DestinationDirectories directories;
    // This Prepare cannot create "a", and it fails without throwing.
    directories.Prepare(plan.images[0]);
    EXPECT_FALSE(QFileInfo(tree.Path("a")).isDir());
    ASSERT_TRUE(QFile::remove(tree.Path("a")));
    // The same object tries "a" again once the blocking file is gone, which proves the failed
    // attempt was not remembered.
    directories.Prepare(plan.images[1]);
    EXPECT_TRUE(QFileInfo(tree.Path("a")).isDir());
}

// A directory that cannot be made is not reported by itself; the write of its file names the failure.
TEST(InstallPlan, ADirectoryThatCannotBeMadeShowsWhenItsFileIsWritten) {
    TempTree tree;
    tree.Write("a", "a file where a directory should be");
    const InstallPlan plan = PlanInstall({Row("a/b.dll")}, tree.Root(), kBase, "1");
    EXPECT_NO_THROW(DestinationDirectories().Prepare(plan.images[0]));
    std::vector<QByteArray> images = {GzipMember("content")};
    InstallPlan expecting = plan;
    expecting.images[0].content = ExpectedContentOf("content");
    // Only the write names the failure, using the file message of InstallImage.
    const QString message = test::ErrorMessageOf([&] { UnpackAndWriteAll(expecting, images); });
    EXPECT_TRUE(message.contains(QStringLiteral("kann nicht erstellt werden."))) << message.toStdString();
    // The file that blocked the directory is left as it was.
    EXPECT_EQ(tree.Read("a"), "a file where a directory should be");
}

// The plan for these files, each expected to hold its content once unpacked.
InstallPlan PlanFor(const QStringList& paths, const std::vector<QByteArray>& contents, const QString& target) {
    // contents must hold at least as many entries as paths, because contents[i] is read for every
    // planned image.
    std::vector<InstallRow> rows;
    for (const QString& path : paths) rows.push_back(Row(path));
    InstallPlan plan = PlanInstall(rows, target, kBase, "1");
    DestinationDirectories directories;
    for (std::size_t i = 0; i < plan.images.size(); ++i) {
        plan.images[i].content = ExpectedContentOf(contents[i]);
        directories.Prepare(plan.images[i]);
    }
    return plan;
}

class UnpackAndWriteAllTest : public ::testing::Test {
protected:
    // Plans the given files with their expected contents inside this fixture's tree.
    InstallPlan Plan(const QStringList& paths, const std::vector<QByteArray>& contents) {
        return PlanFor(paths, contents, tree.Root());
    }

    TempTree tree;
};

TEST_F(UnpackAndWriteAllTest, WritesEveryImageAndReleasesIt) {
    const InstallPlan plan =
        Plan({"one.dll", "sub/two.dll", "sub/deeper/three.txt"}, {"first", "second", QByteArray(70000, 'z')});
    tree.Write("sub/two.dll", "old two");
    std::vector<QByteArray> images = {GzipMember("first"), GzipMember("second"), GzipMember(QByteArray(70000, 'z'))};
    // Each image is emptied once its file has been written, as the loop below checks.
    UnpackAndWriteAll(plan, images);
    EXPECT_EQ(tree.Read("one.dll"), "first");
    EXPECT_EQ(tree.Read("sub/two.dll"), "second");
    EXPECT_EQ(tree.Read("sub/deeper/three.txt"), QByteArray(70000, 'z'));
    for (const QByteArray& image : images) EXPECT_TRUE(image.isEmpty());
}

// The rows before the failing one are written; the failing row's file and every later one stay as they were.
TEST_F(UnpackAndWriteAllTest, TheFirstBadImageStopsTheRest) {
    const InstallPlan plan = Plan({"one.dll", "two.dll", "three.dll"}, {"first", "second", "third"});
    tree.Write("two.dll", "old two");
    tree.Write("three.dll", "old three");
    // Row 1's image is not gzip. Row 2's image is valid, but it must not be written once row 1 has
    // failed.
    std::vector<QByteArray> images = {GzipMember("first"), "<html>Not Found</html>", GzipMember("third")};
    EXPECT_EQ(test::ErrorMessageOf([&] { UnpackAndWriteAll(plan, images); }), "Data error.");
    EXPECT_EQ(tree.Read("one.dll"), "first");
    EXPECT_EQ(tree.Read("two.dll"), "old two");
    EXPECT_EQ(tree.Read("three.dll"), "old three");
    // Only the three files remain: no temporary file is left from the failed row.
    EXPECT_EQ(tree.Entries(), (QStringList{"one.dll", "three.dll", "two.dll"}));
}

// Content that deflate can hardly shrink, so that its file is as large as it says.
QByteArray Noise(qsizetype length) {
    QByteArray bytes(length, Qt::Uninitialized);
    // Fixed seed, so the content is the same on every run.
    std::uint32_t state = 0x2545f491u;
    for (char& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// Whatever fails at row k, whether the image or the write of its file: every row before k is installed, row k and
// the rows after it keep their old files, and no temporary file is left in any directory.
TEST_F(UnpackAndWriteAllTest, AFailureAtOneRowInstallsTheRowsBeforeItAndNothingElse) {
    const QStringList paths = {"one.dll", "sub/two.dll", "three.dll", "sub/deeper/four.dll"};
    // 1 MiB of noise is far past the 64 KiB limit set for failed-write runs, so writing row k's
    // file fails part-way through.
    const QByteArray big = Noise(1 << 20);
    // Two failure kinds times four rows give eight runs, each in a fresh tree.
    for (const bool failedWrite : {false, true}) {
        for (int k = 0; k < paths.size(); ++k) {
            SCOPED_TRACE(testing::Message() << (failedWrite ? "failed write" : "bad image") << " at row " << k);
            TempTree rowTree;
            std::vector<QByteArray> contents;
            for (int i = 0; i < paths.size(); ++i)
                contents.push_back(i == k && failedWrite ? big : "new " + paths[i].toUtf8());
            const InstallPlan plan = PlanFor(paths, contents, rowTree.Root());
            std::vector<QByteArray> images;
            for (int i = 0; i < paths.size(); ++i) {
                // Every row gets an old file first, so the checks can tell installed rows from
                // untouched ones.
                rowTree.Write(paths[i], "old " + paths[i].toUtf8());
                if (i != k)
                    images.push_back(GzipMember("new " + paths[i].toUtf8()));
                else
                    images.push_back(failedWrite ? GzipMember(big) : QByteArray("<html>Not Found</html>"));
            }
            QString message;
            int failedRow = -2;
            {
                // Only failed-write runs set the limit. It ends with this block, before the files
                // are read back.
                std::optional<test::FileSizeLimit> limit;
                if (failedWrite) limit.emplace(64 * 1024);
                message = test::ErrorMessageOf([&] {
                    try {
                        UnpackAndWriteAll(plan, images);
                    } catch (const RowFailure& failure) {
                        failedRow = static_cast<int>(failure.Index());
                        // The index is recorded and the failure thrown again, so ErrorMessageOf
                        // still receives the message.
                        throw;
                    }
                });
            }
            EXPECT_EQ(failedRow, k);
            if (failedWrite) {
                // The file message names the destination in native separators.
                EXPECT_TRUE(message.startsWith("Datei " + QDir::toNativeSeparators(plan.images[k].destination) +
                                               " kann nicht erstellt werden."))
                    << message.toStdString();
            } else {
                EXPECT_EQ(message, "Data error.");
            }
            for (int i = 0; i < paths.size(); ++i) {
                EXPECT_EQ(rowTree.Read(paths[i]), (i < k ? "new " : "old ") + paths[i].toUtf8()) << i;
                // Images of installed rows have been emptied, while row k's image and every later
                // one are still held.
                EXPECT_EQ(images[static_cast<std::size_t>(i)].isEmpty(), i < k) << i;
            }
            // These listings prove no temporary file is left in the root, in sub or in sub/deeper.
            EXPECT_EQ(rowTree.Entries(), (QStringList{"one.dll", "sub", "three.dll"}));
            EXPECT_EQ(rowTree.Entries("sub"), (QStringList{"deeper", "two.dll"}));
            EXPECT_EQ(rowTree.Entries("sub/deeper"), QStringList{"four.dll"});
        }
    }
}

}  // namespace
}  // namespace kelvane
