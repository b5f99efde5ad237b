#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <optional>

#include "core/install/ImageCache.h"
#include "platform/FileSystem.h"
#include "support/Digests.h"
#include "support/GzipMembers.h"
#include "support/TempTree.h"

namespace kelvane {
namespace {

using test::TempTree;

QString Md5Hex(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// A downloaded image as the install holds it: an unnamed spool file.
FileSystem::SpoolFile Spool(const QString& dir, const QByteArray& bytes) {
    FileSystem::SpoolFile file = FileSystem::SpoolFile::Create(dir);
    EXPECT_TRUE(FileSystem::WriteAll(file.Descriptor(), bytes.constData(), bytes.size()));
    return file;
}

QByteArray ReadAll(const FileSystem::SpoolFile& file) {
    QByteArray bytes(file.Size(), Qt::Uninitialized);
    EXPECT_EQ(::pread(file.Descriptor(), bytes.data(), static_cast<size_t>(bytes.size()), 0), bytes.size());
    return bytes;
}

class ImageCacheTest : public ::testing::Test {
protected:
    QString Keep(ImageCache& cache, const QByteArray& image) {
        cache.Keep(Md5Hex(image), image.size(), Spool(tree.Root(), image));
        return cache.Directory() + u'/' + *ImageCache::NameFor(Md5Hex(image), image.size());
    }

    TempTree tree;
    const QByteArray image = test::NoiseContent(50000, 9);
};

// Only a digest of 32 hexadecimal digits and a size of at least 0 name an image; the name is always lower case.
TEST_F(ImageCacheTest, OnlyListedValuesThatCanNameAFileNameOne) {
    const struct {
        const char* md5;
        std::int64_t size;
        std::optional<QString> name;
    } cases[] = {
        {"0123456789abcdef0123456789abcdef", 12, QStringLiteral("0123456789abcdef0123456789abcdef-12")},
        {"0123456789ABCDEF0123456789ABCDEF", 0, QStringLiteral("0123456789abcdef0123456789abcdef-0")},
        {"0123456789abcdef0123456789abcde", 12, std::nullopt},
        {"0123456789abcdef0123456789abcdef0", 12, std::nullopt},
        {"../../../../etc/passwd0123456789a", 12, std::nullopt},
        {"0123456789abcdef0123456789abcdeg", 12, std::nullopt},
        {"0123456789abcdef0123456789abcdef", -1, std::nullopt},
        {"", 12, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.md5);
        EXPECT_EQ(ImageCache::NameFor(QString::fromLatin1(c.md5), c.size), c.name);
    }
}

// A kept image comes back with its bytes; one whose bytes or size no longer match is removed, and content that
// is not what the list says is never kept.
TEST_F(ImageCacheTest, KeepsAndFindsOnlyWhatTheListSays) {
    ImageCache cache(tree.Path(QStringLiteral("cache/images")), 1 << 20);
    EXPECT_FALSE(cache.IsTemporary());
    const QString path = Keep(cache, image);
    EXPECT_EQ(tree.Mode(QStringLiteral("cache/images")), 0700u);
    std::optional<FileSystem::SpoolFile> found = cache.Find(Md5Hex(image), image.size());
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(ReadAll(*found), image);
    EXPECT_EQ(::lseek(found->Descriptor(), 0, SEEK_CUR), 0);
    EXPECT_FALSE(cache.Find(Md5Hex(image), image.size() + 1).has_value()) << "another listed size is another image";

    // Listed MD5 and bytes disagree: nothing kept, also when the digest taken as the image arrived says so.
    cache.Keep(Md5Hex("something else"), image.size(), Spool(tree.Root(), image));
    EXPECT_EQ(cache.Measure().files, 1);
    const QByteArray third = test::NoiseContent(2000, 3);
    cache.Keep(Md5Hex("something else"), third.size(), Spool(tree.Root(), third), test::Md5Of(third));
    EXPECT_EQ(cache.Measure().files, 1);
    // With that digest agreeing, the image is kept without being read back, and found by its content.
    cache.Keep(Md5Hex(third), third.size(), Spool(tree.Root(), third), test::Md5Of(third));
    EXPECT_EQ(cache.Measure().files, 2);
    ASSERT_TRUE(cache.Find(Md5Hex(third), third.size()).has_value());
    ASSERT_TRUE(QFile::remove(cache.Directory() + u'/' + *ImageCache::NameFor(Md5Hex(third), third.size())));

    // The room the running install still needs is not given to the cache.
    const QByteArray other = test::NoiseContent(1000, 2);
    cache.KeepFreeAtLeast(std::int64_t{1} << 60);
    Keep(cache, other);
    EXPECT_EQ(cache.Measure().files, 1);
    cache.KeepFreeAtLeast(0);
    Keep(cache, other);
    EXPECT_EQ(cache.Measure().files, 2);

    // The file changed behind the cache's back: not used, removed.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    file.seek(10);
    file.write("X");
    file.close();
    EXPECT_FALSE(cache.Find(Md5Hex(image), image.size()).has_value());
    EXPECT_FALSE(QFile::exists(path));
}

// A cached image that another user could change between the check and the unpacking is not used, whatever its
// bytes: one that belongs to another user, or that its group or others may write.
TEST_F(ImageCacheTest, AnImageOthersCouldChangeIsNotUsed) {
    ImageCache cache(tree.Path(QStringLiteral("cache/images")), 1 << 20);
    const QByteArray native = QFile::encodeName(Keep(cache, image));
    ASSERT_EQ(::chmod(native.constData(), 0666), 0);
    EXPECT_FALSE(cache.Find(Md5Hex(image), image.size()).has_value());

    Keep(cache, image);
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
    ASSERT_EQ(::chown(native.constData(), 65534, 65534), 0);
    EXPECT_FALSE(cache.Find(Md5Hex(image), image.size()).has_value());
}

// A cache directory that cannot be made (a file stands in its place) gives a private temporary directory that
// goes with the cache; the run still finds its images.
TEST_F(ImageCacheTest, AnUnusableDirectoryFallsBackToAPrivateTemporaryOne) {
    tree.Write(QStringLiteral("images"), "a file, not a directory");
    QString temporary;
    {
        ImageCache cache(tree.Path(QStringLiteral("images")), 1 << 20);
        EXPECT_TRUE(cache.IsTemporary());
        temporary = cache.Directory();
        EXPECT_NE(temporary, tree.Path(QStringLiteral("images")));
        Keep(cache, image);
        EXPECT_TRUE(cache.Find(Md5Hex(image), image.size()).has_value());
    }
    EXPECT_FALSE(QFileInfo::exists(temporary));
    EXPECT_EQ(tree.Read(QStringLiteral("images")), "a file, not a directory");
}

// What a crash left half-written goes once it is old; what another process writes right now stays. Clearing
// removes images and leftovers, nothing else; a link planted under an image's name is never followed.
TEST_F(ImageCacheTest, LeftoversLinksAndClearing) {
    const QString dir = tree.Path(QStringLiteral("images"));
    ImageCache cache(dir, 1 << 20);
    const QString old = tree.Write(QStringLiteral("images/.incoming-OLDOLDOL"), "half");
    const QString fresh = tree.Write(QStringLiteral("images/.incoming-NEWNEWNE"), "half");
    const timespec longAgo[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 2 * 86400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(old).constData(), longAgo, 0), 0);
    tree.Write(QStringLiteral("images/notes.txt"), "mine");
    const QString secret = tree.Write(QStringLiteral("secret"), image);
    const QString linkName = dir + u'/' + *ImageCache::NameFor(Md5Hex(image), image.size());
    ASSERT_EQ(::symlink(QFile::encodeName(secret).constData(), QFile::encodeName(linkName).constData()), 0);
    EXPECT_FALSE(cache.Find(Md5Hex(image), image.size()).has_value());

    Keep(cache, test::NoiseContent(1000, 1));  // the first keep reads the directory
    EXPECT_FALSE(QFile::exists(old));
    EXPECT_TRUE(QFile::exists(fresh));

    const ImageCache::Usage removed = cache.Clear();
    EXPECT_EQ(removed.files, 1);
    EXPECT_EQ(tree.Entries(QStringLiteral("images")),
              (QStringList{QFileInfo(linkName).fileName(), QStringLiteral("notes.txt")}));
    EXPECT_EQ(tree.Read(QStringLiteral("secret")), image);
}

}  // namespace
}  // namespace kelvane
