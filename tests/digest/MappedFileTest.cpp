/*
 * Tests MappedFile, which shows a file's bytes through Data and Size. Each test writes its files
 * into a fresh temporary directory. The cases cover contents holding a zero byte, the paths that
 * must give an invalid object with null data and size zero, and moves that hand the mapping over
 * and leave the source invalid.
 */
#include "platform/MappedFile.h"

#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <utility>

namespace kelvane {
namespace {

class MappedFileTest : public ::testing::Test {
protected:
    // Asserting here ends the test before any file is written into a directory that could not be
    // created.
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
    QString PathOf(const QString& name) const { return dir_.filePath(name); }

    QTemporaryDir dir_;
};

TEST_F(MappedFileTest, ShowsTheFilesBytes) {
    // The explicit length of 11 keeps the embedded zero byte, whereas a bare char pointer would
    // stop at it and give only "hello".
    test::WriteFile(PathOf("a.bin"), QByteArray("hello\0world", 11));
    const MappedFile file(PathOf("a.bin"));
    ASSERT_TRUE(file.IsValid());
    ASSERT_EQ(file.Size(), 11u);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(file.Data()), 11), QByteArray("hello\0world", 11));
}

TEST_F(MappedFileTest, IsInvalidForAnEmptyFileADirectoryAndAMissingPath) {
    test::WriteFile(PathOf("empty.bin"), QByteArray());
    ASSERT_TRUE(QDir(dir_.path()).mkdir("folder"));
    // The empty QString is checked along with the empty file, the directory and the missing file.
    for (const QString& path : {PathOf("empty.bin"), PathOf("folder"), PathOf("missing"), QString()}) {
        const MappedFile file(path);
        EXPECT_FALSE(file.IsValid()) << path.toStdString();
        EXPECT_EQ(file.Data(), nullptr);
        EXPECT_EQ(file.Size(), 0u);
    }
}

TEST_F(MappedFileTest, MovingHandsOverTheMappingAndEmptiesTheSource) {
    test::WriteFile(PathOf("a.bin"), "abc");
    test::WriteFile(PathOf("b.bin"), "defg");
    MappedFile first(PathOf("a.bin"));
    MappedFile moved(std::move(first));
    EXPECT_FALSE(first.IsValid());
    ASSERT_TRUE(moved.IsValid());
    EXPECT_EQ(moved.Size(), 3u);

    MappedFile other(PathOf("b.bin"));
    other = std::move(moved);  // releases b.bin's mapping
    EXPECT_FALSE(moved.IsValid());
    ASSERT_TRUE(other.IsValid());
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(other.Data()), 3), QByteArray("abc"));
}

}  // namespace
}  // namespace kelvane
