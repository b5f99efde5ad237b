/*
 * Exercises the cleanup of files left by earlier installs. A fixture writes a target tree plus a
 * one-JSON-object-per-line history under .kelvane/history. FindExtraFiles reads that history to
 * pick removable files, RemoveExtraFiles deletes them and appends a record of kind remove, and
 * UndoChanges restores them. Each test starts from a fresh TempTree, so both install records are
 * always present before any removal.
 */
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "core/install/ExtraFiles.h"
#include "core/records/InstallHistory.h"
#include "core/install/InstallRecord.h"
#include "support/QtPrinting.h"
#include "support/TempTree.h"

namespace kelvane {
namespace {

// One history file entry, with the size and hex MD5 of the content the install wrote. Comparing
// these with the disk tells whether the file was changed since; existedBefore false marks a file
// the install created.
QJsonObject Entry(const char* path, bool existedBefore, const QByteArray& content) {
    return {{QStringLiteral("path"), QString::fromUtf8(path)},
            {QStringLiteral("existedBefore"), existedBefore},
            {QStringLiteral("kept"), false},
            {QStringLiteral("exists"), true},
            {QStringLiteral("size"), content.size()},
            {QStringLiteral("md5"),
             QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex())}};
}

// One install record on win32 with end complete, carrying the file entries it wrote.
QJsonObject Install(int number, const char* version, const QJsonArray& files) {
    return {{QStringLiteral("number"), number},
            {QStringLiteral("kind"), QStringLiteral("install")},
            {QStringLiteral("time"), QStringLiteral("2026-12-17T21:38:05Z")},
            {QStringLiteral("version"), QString::fromUtf8(version)},
            {QStringLiteral("platform"), QStringLiteral("win32")},
            {QStringLiteral("end"), QStringLiteral("complete")},
            {QStringLiteral("files"), files}};
}

// An installation whose history says: install 1 (version 1003) replaced a.dat and created new.dat, changed.dat
// and sub/deep.dat; install 2 (version 1002) wrote sub/deep.dat again. save.dat is the user's own, changed.dat was
// changed by hand since.
class ExtraFiles : public ::testing::Test {
protected:
    void SetUp() override {
        tree.Write(QStringLiteral("a.dat"), "a 1003");
        tree.Write(QStringLiteral("new.dat"), "new in 1003");
        tree.Write(QStringLiteral("changed.dat"), "changed by hand");
        tree.Write(QStringLiteral("sub/deep.dat"), "deep of 1002");
        tree.Write(QStringLiteral("save.dat"), "the user's own");
        // changed.dat is recorded with the md5 of different text than the disk now holds, so it
        // counts as changed by hand and must never be offered.
        const QJsonObject first =
            Install(1, "1003",
                    {Entry("a.dat", true, "a 1003"), Entry("new.dat", false, "new in 1003"),
                     Entry("changed.dat", false, "changed.dat of 1003"), Entry("sub/deep.dat", false, "deep of 1003")});
        // Install 2 rewrote sub/deep.dat over an existing file, so it stays created by install 1.
        // Its md5 here matches the disk, so it is found, and it reports version 1002.
        const QJsonObject second = Install(2, "1002", {Entry("sub/deep.dat", true, "deep of 1002")});
        QByteArray history;
        for (const QJsonObject& record : {first, second})
            history += QJsonDocument(record).toJson(QJsonDocument::Compact) + '\n';
        tree.Write(QStringLiteral(".kelvane/history"), history);
    }

    QString Target() const { return tree.Root(); }
    test::TempTree tree;
};

// Only files an install in effect created, unchanged since the last install that wrote them, and not listed by
// the chosen version: never the user's own file, never a changed one, never one the version lists.
TEST_F(ExtraFiles, AreTheUnchangedFilesInstallsCreatedThatTheVersionDoesNotList) {
    const std::vector<ExtraFile> extra = FindExtraFiles(Target(), {QStringLiteral("a.dat")}, nullptr);
    // a.dat is out because it existed before install 1, save.dat because no record names it,
    // changed.dat because its md5 differs, which leaves new.dat and sub/deep.dat in that order.
    ASSERT_EQ(extra.size(), 2u);
    EXPECT_EQ(extra[0].path, "new.dat");
    EXPECT_EQ(extra[0].version, "1003");
    EXPECT_EQ(extra[1].path, "sub/deep.dat");
    EXPECT_EQ(extra[1].version, "1002");
    EXPECT_TRUE(FindExtraFiles(Target(), {QStringLiteral("new.dat"), QStringLiteral("sub/deep.dat")}, nullptr).empty());

    // Files are grouped by version, one clause per group, each with its own count and singular or
    // plural wording.
    EXPECT_EQ(ExtraFilesText(extra, QStringLiteral("1000")),
              "1 Datei stammt aus Version 1003, 1 Datei aus Version 1002, und gehören nicht zu 1000");
    // The mapper takes the right two digits and adds 10: 1003 gives 03 + 10 = 3.0.13, and 1000
    // gives 3.0.10. Three files of one version share a single plural clause.
    EXPECT_EQ(ExtraFilesText({extra[0], extra[0], extra[0]}, QStringLiteral("1000"),
                             [](const QString& v) { return QStringLiteral("3.0.%1").arg(v.right(2).toInt() + 10); }),
              "3 Dateien stammen aus Version 3.0.13 und gehören nicht zu 3.0.10");
}

// The removal is a change of its own: recorded, its files kept, and undo brings them back byte for byte.
TEST_F(ExtraFiles, AreRemovedAsAChangeThatUndoTakesBack) {
    const std::vector<ExtraFile> extra = FindExtraFiles(Target(), {QStringLiteral("a.dat")}, nullptr);
    // The return value is the number of files actually deleted.
    EXPECT_EQ(RemoveExtraFiles(Target(), extra, QStringLiteral("1000"), QStringLiteral("win32"), 3, nullptr), 2);
    EXPECT_FALSE(QFileInfo::exists(tree.Path(QStringLiteral("new.dat"))));
    EXPECT_FALSE(QFileInfo::exists(tree.Path(QStringLiteral("sub/deep.dat"))));
    EXPECT_EQ(tree.Read(QStringLiteral("save.dat")), "the user's own");
    EXPECT_EQ(tree.Read(QStringLiteral("changed.dat")), "changed by hand");
    const std::vector<QJsonObject> history = ReadHistory(Target());
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history.back().value(QStringLiteral("kind")).toString(), "remove");
    EXPECT_EQ(history.back().value(QStringLiteral("removed")).toInt(), 2);
    // With both files gone, a second search finds nothing.
    EXPECT_TRUE(FindExtraFiles(Target(), {QStringLiteral("a.dat")}, nullptr).empty());

    const UndoResult undone = UndoChanges(Target(), std::nullopt, false, 3, nullptr);
    // restored counts the files brought back, here both removed ones.
    EXPECT_EQ(undone.restored, 2);
    EXPECT_EQ(tree.Read(QStringLiteral("new.dat")), "new in 1003");
    EXPECT_EQ(tree.Read(QStringLiteral("sub/deep.dat")), "deep of 1002");
}

// A file changed between the finding and the removal stays.
TEST_F(ExtraFiles, AFileChangedMeanwhileIsLeftAlone) {
    const std::vector<ExtraFile> extra = FindExtraFiles(Target(), {QStringLiteral("a.dat")}, nullptr);
    // The edit happens after the search, so the found list still names new.dat.
    tree.Write(QStringLiteral("new.dat"), "edited meanwhile");
    // The removal checks each file again when it acts, so the edited new.dat stays and only
    // sub/deep.dat goes, giving a count of 1.
    EXPECT_EQ(RemoveExtraFiles(Target(), extra, QStringLiteral("1000"), QStringLiteral("win32"), 3, nullptr), 1);
    EXPECT_EQ(tree.Read(QStringLiteral("new.dat")), "edited meanwhile");
    EXPECT_FALSE(QFileInfo::exists(tree.Path(QStringLiteral("sub/deep.dat"))));
}

}  // namespace
}  // namespace kelvane
