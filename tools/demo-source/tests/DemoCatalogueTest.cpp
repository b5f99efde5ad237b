/*
 * Checks that a DemoCatalogue built from the same DemoOptions is reproducible and holds what a
 * client needs: numbered versions, a file count per platform, real differences between consecutive
 * versions, consistent manifests, well-formed paths, varied contents and gzip headers, and German
 * error messages. Small helper functions build options with a chosen seed, index files by
 * installed path and read files back. A fixture pairs a catalogue with a temporary directory to
 * test writeInstallation: the files it lays out, their bytes and permissions, what happens to
 * files it does not own, and how it fails.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <map>

#include "DemoCatalogue.h"
#include "DemoTestSupport.h"
#include "base/Error.h"

using namespace kelvane;
using namespace kelvane::demo;
using namespace kelvane::demo::test;

namespace {

// 24 files of about 3000 bytes over 4 versions keeps each catalogue small; the seed is the only
// input that varies, so tests can compare two catalogues or loop over several seeds.
DemoOptions SmallOptions(std::uint64_t seed = 7) {
    DemoOptions options;
    options.files = 24;
    options.averageSize = 3000;
    options.seed = seed;
    options.versions = 4;
    return options;
}

// emplace keeps the first entry for a path and ignores later duplicates; the uniqueness test below
// checks that there are none.
std::map<QString, DemoFile> ByInstalledPath(const QList<DemoFile>& files) {
    std::map<QString, DemoFile> map;
    for (const auto& file : files) map.emplace(file.installedPath, file);
    return map;
}

// A file that cannot be opened reads as an empty array, so a missing file makes the comparison
// fail rather than throw.
QByteArray ReadAll(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

}  // namespace

// Both base listings, each manifest and the content and image bytes of every file must match byte
// for byte between the two catalogues.
TEST(DemoCatalogue, SameSeedGivesTheSameBytes) {
    const DemoCatalogue first(SmallOptions());
    const DemoCatalogue second(SmallOptions());
    ASSERT_EQ(first.versions(), second.versions());
    for (DemoBase base : {DemoBase::Mirror, DemoBase::UpdateHost}) EXPECT_EQ(first.listing(base), second.listing(base));
    for (const auto& version : first.versions()) {
        for (const auto& platform : DemoPlatforms()) {
            EXPECT_EQ(first.manifest(version, platform), second.manifest(version, platform)) << version << platform;
            const auto files = first.files(version, platform);
            ASSERT_EQ(files, second.files(version, platform));
            for (const auto& file : files) {
                EXPECT_EQ(first.content(file), second.content(file)) << file.installedPath;
                EXPECT_EQ(first.image(file), second.image(file)) << file.installedPath;
            }
        }
    }
}

// Comparing a single manifest is enough to show that a different seed is used, without assuming
// anything about the other versions.
TEST(DemoCatalogue, AnotherSeedGivesAnotherCatalogue) {
    const DemoCatalogue first(SmallOptions(7));
    const DemoCatalogue second(SmallOptions(8));
    EXPECT_NE(first.manifest(QStringLiteral("1000"), QStringLiteral("win64")),
              second.manifest(QStringLiteral("1000"), QStringLiteral("win64")));
}

TEST(DemoCatalogue, VersionsAreNumberedDirectoriesOldestFirst) {
    DemoOptions options = SmallOptions();
    options.versions = 6;
    const DemoCatalogue catalogue(options);
    // Version names count up from 1000, one per version, so six versions give 1000 to 1005 and
    // 1006 is unknown.
    EXPECT_EQ(catalogue.versions(), (QStringList{"1000", "1001", "1002", "1003", "1004", "1005"}));
    EXPECT_TRUE(catalogue.hasVersion(QStringLiteral("1005")));
    EXPECT_FALSE(catalogue.hasVersion(QStringLiteral("1006")));
}

TEST(DemoCatalogue, EachVersionHoldsTheAskedNumberOfFilesPerPlatform) {
    // 16 is the smallest count tried here; 15 is refused in RefusesOptionsOutOfRange below.
    for (int files : {16, 24, 41, 100}) {
        DemoOptions options = SmallOptions();
        options.files = files;
        const DemoCatalogue catalogue(options);
        for (const auto& version : catalogue.versions()) {
            for (const auto& platform : DemoPlatforms()) {
                EXPECT_EQ(catalogue.files(version, platform).size(), files) << files << " " << version << platform;
            }
        }
    }
}

// What makes the demo worth trying: between two versions files appear, disappear and change, and others stay.
TEST(DemoCatalogue, ConsecutiveVersionsAddRemoveChangeAndKeepFiles) {
    // Three seeds ensure that the four kinds of difference come from the generator's rules rather
    // than from a lucky seed.
    for (std::uint64_t seed : {1u, 2u, 99u}) {
        const DemoCatalogue catalogue(SmallOptions(seed));
        const QStringList versions = catalogue.versions();
        for (const auto& platform : DemoPlatforms()) {
            for (qsizetype v = 1; v < versions.size(); ++v) {
                const auto before = ByInstalledPath(catalogue.files(versions[v - 1], platform));
                const auto after = ByInstalledPath(catalogue.files(versions[v], platform));
                int added = 0, removed = 0, changed = 0, kept = 0;
                // A path found only in the newer list counts as added, a shared path with
                // different content as changed, and one with equal content as kept; for example a
                // path present in 1000 but not in 1001 adds one to removed on the next loop.
                for (const auto& [path, file] : after) {
                    const auto old = before.find(path);
                    if (old == before.end()) {
                        ++added;
                    } else if (catalogue.content(old->second) != catalogue.content(file)) {
                        ++changed;
                    } else {
                        ++kept;
                    }
                }
                // The bool from the comparison is promoted to 0 or 1, so each path missing from
                // the newer version adds exactly one.
                for (const auto& [path, file] : before) removed += after.count(path) == 0;
                const QString where =
                    QStringLiteral("seed %1, %2 -> %3, %4").arg(seed).arg(versions[v - 1], versions[v], platform);
                EXPECT_GT(added, 0) << where;
                EXPECT_GT(removed, 0) << where;
                EXPECT_GT(changed, 0) << where;
                EXPECT_GT(kept, 0) << where;
            }
        }
    }
}

TEST(DemoCatalogue, UnchangedFilesKeepTheirImage) {
    const DemoCatalogue catalogue(SmallOptions());
    const auto before = ByInstalledPath(catalogue.files(QStringLiteral("1000"), QStringLiteral("win32")));
    const auto after = ByInstalledPath(catalogue.files(QStringLiteral("1001"), QStringLiteral("win32")));
    for (const auto& [path, file] : after) {
        const auto old = before.find(path);
        // Only files with the same path and the same blob in both versions are compared; for these
        // the image MD5 listed by facts() must not change, so a client has no reason to download
        // them again.
        if (old != before.end() && old->second.blob == file.blob) {
            EXPECT_EQ(catalogue.facts(old->second).imageMd5, catalogue.facts(file).imageMd5) << path;
        }
    }
}

TEST(DemoCatalogue, CommonSectionIsTheSameForEveryPlatform) {
    const DemoCatalogue catalogue(SmallOptions());
    for (const auto& version : catalogue.versions()) {
        QList<ManifestEntry> reference;
        for (const auto& platform : DemoPlatforms()) {
            const QByteArray manifest = catalogue.manifest(version, platform);
            // Every manifest has the same three sections in this order, and the last one is named
            // after the platform, for example bin_win64.
            EXPECT_EQ(ManifestSections(manifest),
                      (QStringList{"update", "common_client", QStringLiteral("bin_") + platform}));
            QList<ManifestEntry> common;
            for (const auto& entry : ReadManifest(manifest)) {
                if (entry.section == QLatin1String("common_client")) common.append(entry);
            }
            // The first platform's common_client entries become the reference; every later
            // platform must list the same keys with the same fields in the same order.
            if (reference.isEmpty()) reference = common;
            ASSERT_EQ(common.size(), reference.size()) << version << platform;
            for (qsizetype i = 0; i < common.size(); ++i) {
                EXPECT_EQ(common[i].key, reference[i].key);
                EXPECT_EQ(common[i].fields, reference[i].fields);
            }
        }
    }
}

TEST(DemoCatalogue, WindowsManifestsEndLinesWithCarriageReturnOthersWithLineFeed) {
    const DemoCatalogue catalogue(SmallOptions());
    for (const auto& platform : DemoPlatforms()) {
        const QByteArray manifest = catalogue.manifest(QStringLiteral("1000"), platform);
        const bool windows = platform.startsWith(QLatin1String("win"));
        // On win* platforms every line feed must be part of a CRLF pair; elsewhere no CRLF may
        // appear.
        EXPECT_EQ(manifest.count("\r\n"), windows ? manifest.count('\n') : 0) << platform;
    }
}

// Paths come from the generator, but a client must be able to use them as they stand.
TEST(DemoCatalogue, PathsAreRelativeWithoutDotPartsAndUnique) {
    DemoOptions options = SmallOptions();
    options.files = 200;
    const DemoCatalogue catalogue(options);
    for (const auto& version : catalogue.versions()) {
        for (const auto& platform : DemoPlatforms()) {
            QSet<QString> installed;
            QSet<QString> images;
            for (const auto& file : catalogue.files(version, platform)) {
                // The installed path and the image path must both be relative and contain no
                // empty, "." or ".." parts, so a client can join them to a directory as they are.
                for (const QString& path : {file.installedPath, file.imagePath}) {
                    EXPECT_FALSE(path.startsWith(QLatin1Char('/'))) << path;
                    for (const auto& part : path.split(QLatin1Char('/'))) {
                        EXPECT_FALSE(part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
                            << path;
                    }
                }
                EXPECT_FALSE(installed.contains(file.installedPath)) << file.installedPath;
                // Image paths need only be unique within a section, so the section name forms part
                // of the set key.
                EXPECT_FALSE(images.contains(file.section + file.imagePath)) << file.imagePath;
                installed.insert(file.installedPath);
                images.insert(file.section + file.imagePath);
                // A key may use backslashes; turning them into slashes must give exactly the image
                // path.
                EXPECT_EQ(QString(file.key).replace(QLatin1Char('\\'), QLatin1Char('/')), file.imagePath);
            }
        }
    }
}

// Whatever the seed, the catalogue holds the cases a client has to get right.
TEST(DemoCatalogue, EverySeedHoldsTheCasesClientsMustHandle) {
    for (std::uint64_t seed : {1u, 5u, 12345u}) {
        const DemoCatalogue catalogue(SmallOptions(seed));
        for (const auto& platform : DemoPlatforms()) {
            bool script = false, empty = false, backslashKey = false, otherImageName = false;
            bool binary = false, text = false;
            std::uint8_t flagsSeen = 0;
            for (const auto& file : catalogue.files(QStringLiteral("1000"), platform)) {
                const QByteArray content = catalogue.content(file);
                // Each flag records that at least one file of version 1000 has that property: a
                // "#!" script under bin/, empty content, content with or without a zero byte, a
                // key with a backslash, or an image not simply named installedPath plus ".gz".
                script |= file.installedPath.startsWith(QLatin1String("bin/")) && content.startsWith("#!");
                empty |= content.isEmpty();
                binary |= content.contains('\0');
                text |= !content.isEmpty() && !content.contains('\0');
                backslashKey |= file.key.contains(QLatin1Char('\\'));
                otherImageName |= file.imagePath != file.installedPath + QStringLiteral(".gz");
                // Every image must begin with a gzip header that can be parsed and whose header
                // CRC matches; the header flags are ORed together across all files.
                const auto header = ReadGzipHeader(catalogue.image(file));
                ASSERT_TRUE(header) << file.installedPath;
                EXPECT_TRUE(header->headerCrcMatches) << file.installedPath;
                flagsSeen |= header->flags;
            }
            EXPECT_TRUE(script && empty && binary && text && backslashKey && otherImageName) << seed << platform;
            // Each of the five low gzip header flag bits has to appear in at least one image of
            // the platform.
            for (std::uint8_t flag : {0x01, 0x02, 0x04, 0x08, 0x10}) {
                EXPECT_TRUE(flagsSeen & flag) << "flag " << int(flag) << " seed " << seed << " " << platform;
            }
        }
    }
}

TEST(DemoCatalogue, PlatformSectionsHoldFilesOfTheirPlatform) {
    const DemoCatalogue catalogue(SmallOptions());
    for (const auto& platform : DemoPlatforms()) {
        const QString section = QStringLiteral("bin_") + platform;
        // The test picks the expected leading bytes from the platform name: one value for win*,
        // one for macosx and one for every other platform.
        const QByteArray magic = platform.startsWith(QLatin1String("win")) ? QByteArray("MZ")
                                 : platform == QLatin1String("macosx")     ? QByteArray("\xcf\xfa\xed\xfe")
                                                                           : QByteArray(
                                                                                 "\x7f"
                                                                                     "ELF");
        int inSection = 0;
        for (const auto& file : catalogue.files(QStringLiteral("1000"), platform)) {
            if (file.section != section) continue;
            ++inSection;
            EXPECT_TRUE(catalogue.content(file).startsWith(magic)) << platform << " " << file.installedPath;
        }
        // At least four files must fall in the platform section, so the magic check above cannot
        // pass with no files at all.
        EXPECT_GE(inSection, 4) << platform;
    }
}

TEST(DemoCatalogue, AverageSizeFollowsTheOption) {
    // The mean size must lie within 40 % of the option, so averageSize 1000 accepts a mean between
    // 600 and 1400; 200 files in a single version give a mean stable enough for that.
    for (std::int64_t size : {1000, 20000}) {
        DemoOptions options = SmallOptions();
        options.files = 200;
        options.averageSize = size;
        options.versions = 1;
        const DemoCatalogue catalogue(options);
        std::int64_t total = 0;
        const auto files = catalogue.files(QStringLiteral("1000"), QStringLiteral("win64"));
        for (const auto& file : files) total += catalogue.content(file).size();
        const double mean = static_cast<double>(total) / static_cast<double>(files.size());
        EXPECT_GT(mean, 0.6 * static_cast<double>(size));
        EXPECT_LT(mean, 1.4 * static_cast<double>(size));
    }
}

TEST(DemoCatalogue, FindsImagesBySectionAndSlashPath) {
    const DemoCatalogue catalogue(SmallOptions());
    for (const auto& file : catalogue.files(QStringLiteral("1002"), QStringLiteral("macosx"))) {
        // The lookup takes the version, the section and the slash image path, and must return a
        // DemoFile equal to the listed one.
        const auto found = catalogue.findImage(QStringLiteral("1002"), file.section, file.imagePath);
        ASSERT_TRUE(found) << file.imagePath;
        EXPECT_EQ(*found, file);
        // The backslash form is the manifest's, not the URL's.
        if (file.key != file.imagePath) {
            EXPECT_FALSE(catalogue.findImage(QStringLiteral("1002"), file.section, file.key));
        }
    }
    // The section is part of the lookup, so this path asked for under bin_win64 must give no
    // result.
    EXPECT_FALSE(
        catalogue.findImage(QStringLiteral("1002"), QStringLiteral("bin_win64"), QStringLiteral("bin/start.sh.gz")));
    // An unknown version gives an empty result here, whereas files() throws for one (see the
    // German-message test below).
    EXPECT_FALSE(
        catalogue.findImage(QStringLiteral("999"), QStringLiteral("common_client"), QStringLiteral("bin/start.sh.gz")));
}

TEST(DemoCatalogue, RefusesOptionsOutOfRange) {
    struct Case {
        const char* what;
        DemoOptions options;
    };
    // The braces fill DemoOptions in the order its fields are declared; each case name says which
    // value is out of range, such as one file too few or kMaximumVersions + 1 versions.
    const Case cases[] = {
        {"too few files", {15, 1000, 1, 4}},
        {"no version", {40, 1000, 1, 0}},
        {"too many versions", {40, 1000, 1, DemoCatalogue::kMaximumVersions + 1}},
        {"empty files only", {40, 0, 1, 4}},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(DemoCatalogue{c.options}, Error) << c.what;
    }
}

TEST(DemoCatalogue, RefusesUnknownVersionOrPlatformInGermanWords) {
    const DemoCatalogue catalogue(SmallOptions());
    try {
        catalogue.files(QStringLiteral("999"), QStringLiteral("win64"));
        FAIL() << "no error";
    } catch (const Error& error) {
        // The messages are compared word for word, so changing their wording breaks these checks.
        EXPECT_EQ(error.message(), QStringLiteral("Die Version 999 gibt es in der Demo-Quelle nicht."));
    }
    try {
        catalogue.manifest(QStringLiteral("1000"), QStringLiteral("amiga"));
        FAIL() << "no error";
    } catch (const Error& error) {
        EXPECT_EQ(error.message(), QStringLiteral("Die Plattform amiga gibt es in der Demo-Quelle nicht."));
    }
}

class DemoInstallation : public ::testing::Test {
protected:
    // Lists every file below root, hidden ones included, as a relative path and sorted, so it can
    // be compared directly with the sorted list of expected installed paths.
    QStringList FilesBelow(const QString& root) const {
        QStringList files;
        QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) files.append(QDir(root).relativeFilePath(it.next()));
        files.sort();
        return files;
    }

    // gtest makes a new fixture for each test, so every test gets its own catalogue and an empty
    // temporary directory that is deleted afterwards.
    DemoCatalogue catalogue_{SmallOptions()};
    QTemporaryDir dir_;
};

TEST_F(DemoInstallation, LaysOutExactlyTheFilesOfBothSections) {
    ASSERT_TRUE(dir_.isValid());
    const auto files = catalogue_.files(QStringLiteral("1000"), QStringLiteral("linux_amd64"));
    // The returned count must equal the number of files listed for that version and platform.
    EXPECT_EQ(catalogue_.writeInstallation(dir_.path(), QStringLiteral("1000"), QStringLiteral("linux_amd64")),
              files.size());

    QStringList expected;
    for (const auto& file : files) expected.append(file.installedPath);
    expected.sort();
    // Equality rules out extra files as well as missing ones.
    EXPECT_EQ(FilesBelow(dir_.path()), expected);
    for (const auto& file : files) {
        const QString path = dir_.filePath(file.installedPath);
        const QByteArray bytes = ReadAll(path);
        EXPECT_EQ(bytes, catalogue_.content(file)) << file.installedPath;
        EXPECT_EQ(Md5Hex(bytes), catalogue_.facts(file).contentMd5) << file.installedPath;
        // The owner execute bit must be set exactly for contents that start with "#!" or with the
        // ELF bytes and clear for every other file; no file may be writable by others.
        const bool executable = bytes.startsWith("#!") || bytes.startsWith(
                                                              "\x7f"
                                                              "ELF");
        EXPECT_EQ(QFile(path).permissions().testFlag(QFileDevice::ExeOwner), executable) << file.installedPath;
        EXPECT_FALSE(QFile(path).permissions().testFlag(QFileDevice::WriteOther)) << file.installedPath;
    }
}

TEST_F(DemoInstallation, WritingAnotherVersionReplacesContentsAndLeavesOtherFiles) {
    ASSERT_TRUE(dir_.isValid());
    // settings.ini is not a catalogue file, so writing two versions over the directory must leave
    // it untouched.
    QFile own(dir_.filePath(QStringLiteral("settings.ini")));
    ASSERT_TRUE(own.open(QIODevice::WriteOnly));
    own.write("[mine]\n");
    own.close();

    catalogue_.writeInstallation(dir_.path(), QStringLiteral("1000"), QStringLiteral("win64"));
    // Writing 1003 over 1000 must leave every 1003 file with its own content; files of 1000 that
    // 1003 lacks are not checked.
    catalogue_.writeInstallation(dir_.path(), QStringLiteral("1003"), QStringLiteral("win64"));

    EXPECT_EQ(ReadAll(dir_.filePath(QStringLiteral("settings.ini"))), QByteArray("[mine]\n"));
    for (const auto& file : catalogue_.files(QStringLiteral("1003"), QStringLiteral("win64"))) {
        EXPECT_EQ(ReadAll(dir_.filePath(file.installedPath)), catalogue_.content(file)) << file.installedPath;
    }
}

TEST_F(DemoInstallation, FailsWithTheDirectoryNamedWhenAFileIsInTheWay) {
    ASSERT_TRUE(dir_.isValid());
    // A plain file named bin stands where a directory has to be created, which must make the write
    // fail.
    QFile blocker(dir_.filePath(QStringLiteral("bin")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    try {
        catalogue_.writeInstallation(dir_.path(), QStringLiteral("1000"), QStringLiteral("win32"));
        FAIL() << "no error";
    } catch (const Error& error) {
        // The message must contain the German phrase and the blocking path in native separators,
        // so the user can see which directory could not be created.
        EXPECT_TRUE(error.message().contains(QStringLiteral("kann nicht angelegt werden"))) << error.what();
        EXPECT_TRUE(error.message().contains(QDir::toNativeSeparators(dir_.filePath(QStringLiteral("bin")))))
            << error.what();
    }
}

TEST_F(DemoInstallation, RefusesAnEmptyDirectory) {
    // An empty directory string must be refused with an Error rather than resolved to some
    // directory.
    EXPECT_THROW(catalogue_.writeInstallation(QString(), QStringLiteral("1000"), QStringLiteral("win32")), Error);
}
