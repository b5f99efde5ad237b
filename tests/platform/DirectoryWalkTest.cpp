// Walking below an open directory one name at a time: which links are followed, and what a refusal says.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <cerrno>

#include "platform/DirectoryWalk.h"
#include "support/TempTree.h"

namespace kelvane {
namespace {

using FileSystem::LinkRule;
using test::TempTree;

constexpr uid_t kOtherUser = 65534;

class DirectoryWalkTest : public ::testing::Test {
protected:
    void SetUp() override {
        tree_.Write(QStringLiteral("a/b/file"), "x");
        outside_.Write(QStringLiteral("d/file"), "y");
        Link(outside_.Path(QStringLiteral("d")), QStringLiteral("own"), ::geteuid());
        Link(outside_.Path(QStringLiteral("d")), QStringLiteral("a/theirs"), kOtherUser);
        int error = 0;
        base_ = FileSystem::OpenDirectory(QFile::encodeName(tree_.Root()), &error);
        ASSERT_TRUE(base_.IsOpen()) << error;
    }

    // A link in the tree; owned by another user only where we may give it away (root).
    void Link(const QString& destination, const QString& name, uid_t owner) {
        const QByteArray path = QFile::encodeName(tree_.Path(name));
        ASSERT_EQ(::symlink(QFile::encodeName(destination).constData(), path.constData()), 0);
        if (owner != ::geteuid() && ::lchown(path.constData(), owner, owner) != 0) othersLinks_ = false;
    }

    TempTree tree_;
    TempTree outside_;
    FileSystem::Descriptor base_;
    bool othersLinks_ = true;
};

TEST_F(DirectoryWalkTest, FollowsOnlyTheLinksTheRuleTrusts) {
    struct Case {
        const char* path;
        LinkRule rule;
        int error;             // 0: opened
        const char* failedAt;  // where a refusal stopped
    };
    const Case cases[] = {
        {"a/b", LinkRule::Refuse, 0, ""},
        {"", LinkRule::Refuse, 0, ""},
        {"own", LinkRule::Refuse, ELOOP, "own"},
        {"own", LinkRule::OwnOrRootLinks, 0, ""},
        {"a/theirs", LinkRule::OwnOrRootLinks, ELOOP, "a/theirs"},
        {"a/b/file", LinkRule::OwnOrRootLinks, ENOTDIR, "a/b/file"},
        {"a/missing/deeper", LinkRule::OwnOrRootLinks, ENOENT, "a/missing"},
        {"a/../a", LinkRule::OwnOrRootLinks, ENOENT, "a/.."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        if (QByteArray(c.path).contains("theirs") && !othersLinks_) continue;  // needs root to plant
        FileSystem::WalkFailure failure;
        const auto opened = FileSystem::OpenDirectoryBeneath(base_.Get(), c.path, c.rule, &failure);
        EXPECT_EQ(opened.has_value(), c.error == 0);
        if (c.error != 0) {
            EXPECT_EQ(failure.error, c.error);
            EXPECT_EQ(failure.failedAt, QByteArray(c.failedAt));
        }
    }
}

TEST_F(DirectoryWalkTest, MakesMissingDirectoriesButNeverThroughARefusedLink) {
    FileSystem::WalkFailure failure;
    int created = 0;
    const auto count = [](int, void* context) { ++*static_cast<int*>(context); };
    EXPECT_TRUE(FileSystem::OpenDirectoryBeneath(base_.Get(), "a/new/deeper", LinkRule::Refuse, &failure, true, 0755,
                                                 count, &created));
    EXPECT_EQ(created, 2);
    EXPECT_TRUE(QDir(tree_.Path(QStringLiteral("a/new/deeper"))).exists());
    EXPECT_FALSE(
        FileSystem::OpenDirectoryBeneath(base_.Get(), "own/made", LinkRule::Refuse, &failure, true, 0755));
    EXPECT_FALSE(QDir(outside_.Path(QStringLiteral("d/made"))).exists());
}

TEST_F(DirectoryWalkTest, APlaceIsItsDirectoryAndItsLastNameWhichIsNeverFollowed) {
    FileSystem::PlaceResolver places(base_.Get(), LinkRule::OwnOrRootLinks);
    const auto place = places.Resolve("own", nullptr);
    ASSERT_TRUE(place);
    EXPECT_EQ(place->directory, base_.Get());
    EXPECT_EQ(place->name, "own");
    struct stat info {};
    ASSERT_EQ(::fstatat(place->directory, place->name.constData(), &info, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    const auto inside = places.Resolve("own/file", nullptr);  // our own link on the way is followed
    ASSERT_TRUE(inside);
    EXPECT_EQ(::fstatat(inside->directory, inside->name.constData(), &info, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
}

// A place found before the resolver let its directory go (more directories than it keeps) still names the same file:
// a commit holds two places at once, and the second walk must not close the first one's directory.
TEST_F(DirectoryWalkTest, APlaceOutlivesTheResolversLetGoOfItsDirectory) {
    const int count = static_cast<int>(FileSystem::PlaceResolver::kMaxOpen) + 5;
    for (int i = 0; i < count; ++i) tree_.Write(QStringLiteral("d%1/f").arg(i), QByteArray::number(i));
    FileSystem::PlaceResolver places(base_.Get(), LinkRule::Refuse);
    const auto first = places.Resolve("d0/f", nullptr);
    ASSERT_TRUE(first);
    for (int i = 1; i < count; ++i) ASSERT_TRUE(places.Resolve(QByteArray("d") + QByteArray::number(i) + "/f", nullptr));
    ASSERT_EQ(::renameat(first->directory, "f", first->directory, "g"), 0);
    EXPECT_EQ(tree_.Read(QStringLiteral("d0/g")), "0");
    EXPECT_FALSE(QFile::exists(tree_.Path(QStringLiteral("d%1/g").arg(count - 1))));
}

}  // namespace
}  // namespace kelvane
