#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <string>
#include <QFile>
#include <ostream>

#include "core/settings/ProgramSettings.h"
#include "core/source/VersionCatalogue.h"
#include "platform/UserDirectories.h"
#include "support/CaseNames.h"
#include "support/QtPrinting.h"
#include "support/ScopedEnvironment.h"
#include "support/TempTree.h"

namespace kelvane::test {
namespace {

template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    return DescriptionName(info.param.name);
}

void ChangeMode(const QString& path, mode_t mode) {
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0) << path.toStdString();
}

// The per-user places all lie in the test's own tree.
class ProgramFilesFixture : public ::testing::Test {
protected:
    void SetUp() override {
        environment_.Set("HOME", QFile::encodeName(tree_.Path(QStringLiteral("home"))));
        environment_.Set("XDG_CONFIG_HOME", QFile::encodeName(tree_.Path(QStringLiteral("config"))));
        environment_.Set("XDG_CACHE_HOME", QFile::encodeName(tree_.Path(QStringLiteral("cache"))));
    }
    void TearDown() override {
        for (const QString& locked : locked_) ChangeMode(locked, 0755);
    }

    QString MakeDirectory(const QString& relative) {
        EXPECT_TRUE(QDir().mkpath(tree_.Path(relative)));
        return tree_.Path(relative);
    }
    void Lock(const QString& directory) {
        ChangeMode(directory, 0555);
        locked_.append(directory);
    }

    TempTree tree_;
    ScopedEnvironment environment_;
    QStringList locked_;
};

struct Placement {
    const char* name;
    const char* executableDirectory;  // relative to the tree
    bool sharedData;                  // <prefix>/share/kelvane beside the bin directory
    bool settingsBeside;              // a Kelvane.ini beside the executable
    bool writable;                    // the directory's permission bits let the user write
    FilesMode expected;
    const char* versionsFallback;  // installed: where Versions.ini is read after the user's own
};

void PrintTo(const Placement& placement, std::ostream* out) {
    *out << placement.name;
}

class Placements : public ProgramFilesFixture, public ::testing::WithParamInterface<Placement> {};

TEST_P(Placements, DecideWhereTheThreeFilesLive) {
    const Placement& p = GetParam();
    const QString exe = MakeDirectory(QString::fromUtf8(p.executableDirectory));
    if (p.sharedData) MakeDirectory(QStringLiteral("prefix/share/kelvane"));
    if (p.settingsBeside) tree_.Write(QString::fromUtf8(p.executableDirectory) + "/Kelvane.ini", "[Kelvane]\n");
    if (!p.writable) Lock(exe);

    const ProgramFiles files = LocateProgramFiles(exe);
    EXPECT_EQ(files.mode, p.expected);
    if (p.expected == FilesMode::Portable) {
        EXPECT_EQ(files.settingsFile, exe + "/Kelvane.ini");
        EXPECT_EQ(files.versionsFiles, QStringList{exe + "/Versions.ini"});
        EXPECT_EQ(files.manifestCopyFile, exe + "/Kelvane.tmp");
    } else {
        EXPECT_EQ(files.settingsFile, tree_.Path(QStringLiteral("config/kelvane/Kelvane.ini")));
        EXPECT_EQ(files.versionsFiles,
                  (QStringList{tree_.Path(QStringLiteral("config/kelvane/Versions.ini")),
                               tree_.Path(QString::fromUtf8(p.versionsFallback) + "/Versions.ini")}));
        EXPECT_EQ(files.manifestCopyFile, tree_.Path(QStringLiteral("cache/kelvane/Kelvane.tmp")));
    }
    // Deciding writes nothing anywhere.
    EXPECT_FALSE(QFile::exists(tree_.Path(QStringLiteral("config"))));
    EXPECT_FALSE(QFile::exists(tree_.Path(QStringLiteral("cache"))));
}

// The tests run as root in CI: a directory without write bits counts as read-only for root too.
INSTANTIATE_TEST_SUITE_P(
    Layouts, Placements,
    ::testing::Values(
        Placement{"build folder", "build/bin", false, false, true, FilesMode::Portable, ""},
        Placement{"build folder with settings", "build/bin", false, true, true, FilesMode::Portable, ""},
        Placement{"installed layout", "prefix/bin", true, false, true, FilesMode::Installed, "prefix/share/kelvane"},
        Placement{"installed layout, read-only", "prefix/bin", true, false, false, FilesMode::Installed,
                  "prefix/share/kelvane"},
        Placement{"installed layout with settings beside", "prefix/bin", true, true, true, FilesMode::Portable, ""},
        Placement{"bin without shared data", "prefix/bin", false, false, true, FilesMode::Portable, ""},
        Placement{"read-only directory", "opt/kelvane", false, false, false, FilesMode::Installed, "opt/kelvane"},
        Placement{"read-only directory with settings", "opt/kelvane", false, true, false, FilesMode::Portable, ""}),
    CaseName<Placement>);

TEST_F(ProgramFilesFixture, TrailingSeparatorMakesNoDifference) {
    const QString exe = MakeDirectory(QStringLiteral("app"));
    EXPECT_EQ(LocateProgramFiles(exe + "/").settingsFile, LocateProgramFiles(exe).settingsFile);
}

struct BaseDirectoryCase {
    const char* name;
    std::optional<QByteArray> xdgConfig;
    std::optional<QByteArray> xdgCache;
    const char* config;  // expected, relative to the tree
    const char* cache;
};

void PrintTo(const BaseDirectoryCase& c, std::ostream* out) {
    *out << c.name;
}

class BaseDirectories : public ProgramFilesFixture, public ::testing::WithParamInterface<BaseDirectoryCase> {};

TEST_P(BaseDirectories, FollowTheVariablesOrFallBackBelowHome) {
    const BaseDirectoryCase& c = GetParam();
    auto inTree = [this](const std::optional<QByteArray>& value) -> std::optional<QByteArray> {
        if (!value || !value->startsWith('/')) return value;
        return QFile::encodeName(tree_.Root()) + *value;
    };
    environment_.Set("XDG_CONFIG_HOME", inTree(c.xdgConfig));
    environment_.Set("XDG_CACHE_HOME", inTree(c.xdgCache));
    EXPECT_EQ(UserDirectories::ConfigHome(), tree_.Path(QString::fromUtf8(c.config)));
    EXPECT_EQ(UserDirectories::CacheHome(), tree_.Path(QString::fromUtf8(c.cache)));
}

INSTANTIATE_TEST_SUITE_P(
    Variables, BaseDirectories,
    ::testing::Values(BaseDirectoryCase{"set", "/cfg", "/cch", "cfg", "cch"},
                      BaseDirectoryCase{"unset", std::nullopt, std::nullopt, "home/.config", "home/.cache"},
                      BaseDirectoryCase{"empty", "", "", "home/.config", "home/.cache"},
                      // A relative value would depend on the working directory; the layout says to ignore it.
                      BaseDirectoryCase{"relative", "cfg", "cch/", "home/.config", "home/.cache"},
                      BaseDirectoryCase{"untidy", "/cfg//x/..", "/cch/", "cfg", "cch"}),
    CaseName<BaseDirectoryCase>);

TEST_F(ProgramFilesFixture, WithoutHomeTheUsersEntryInThePasswordDatabaseCounts) {
    environment_.Set("HOME", std::nullopt);
    const passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(UserDirectories::Home(), QDir::cleanPath(QFile::decodeName(entry->pw_dir)));
}

// Permission bits decide, as for an ordinary user; root's power to write anywhere does not count.
TEST_F(ProgramFilesFixture, PermissionBitsDecideWhetherADirectoryCanBeWritten) {
    const QString own = MakeDirectory(QStringLiteral("own"));
    EXPECT_TRUE(UserDirectories::PermissionBitsAllowWriting(own));
    Lock(own);
    EXPECT_FALSE(UserDirectories::PermissionBitsAllowWriting(own));
    EXPECT_FALSE(UserDirectories::PermissionBitsAllowWriting(tree_.Write(QStringLiteral("file"), "x")));
    EXPECT_FALSE(UserDirectories::PermissionBitsAllowWriting(tree_.Path(QStringLiteral("missing"))));
}

// Only root can hand a directory to another owner; the class that applies first decides.
TEST_F(ProgramFilesFixture, SomeoneElsesDirectoryCountsByItsGroupAndOtherBits) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
    const QString theirs = MakeDirectory(QStringLiteral("theirs"));
    const QByteArray path = QFile::encodeName(theirs);
    ASSERT_EQ(::chown(path.constData(), 65534, 65534), 0);
    ChangeMode(theirs, 0755);
    EXPECT_FALSE(UserDirectories::PermissionBitsAllowWriting(theirs)) << "root owns none of it";
    ChangeMode(theirs, 0757);
    EXPECT_TRUE(UserDirectories::PermissionBitsAllowWriting(theirs));
    ASSERT_EQ(::chown(path.constData(), 65534, ::getgid()), 0);
    ChangeMode(theirs, 0775);
    EXPECT_TRUE(UserDirectories::PermissionBitsAllowWriting(theirs));
    ChangeMode(theirs, 0757);
    EXPECT_FALSE(UserDirectories::PermissionBitsAllowWriting(theirs)) << "the group's bits apply before the others'";
}

TEST_F(ProgramFilesFixture, PerUserDirectoriesAreCreatedPrivate) {
    const QString existing = MakeDirectory(QStringLiteral("config"));
    ChangeMode(existing, 0755);
    CreateDirectoryFor(tree_.Path(QStringLiteral("config/kelvane/deeper/Kelvane.ini")));
    EXPECT_EQ(tree_.Mode(QStringLiteral("config")), 0755u) << "an existing directory keeps its mode";
    EXPECT_EQ(tree_.Mode(QStringLiteral("config/kelvane")), 0700u);
    EXPECT_EQ(tree_.Mode(QStringLiteral("config/kelvane/deeper")), 0700u);
    EXPECT_FALSE(QFile::exists(tree_.Path(QStringLiteral("config/kelvane/deeper/Kelvane.ini"))));
}

// The user's own Versions.ini names a directory before the shared one does, even with an empty name.
TEST_F(ProgramFilesFixture, VersionNamesComeFromTheFirstFileThatHasTheKey) {
    const QString mine = tree_.Write(QStringLiteral("mine.ini"), "[Versions]\n1234=Meine\n0099=\n");
    const QString shared = tree_.Write(QStringLiteral("shared.ini"), "[Versions]\n1234=Alle\n0099=Alle\n77=Geteilt\n");
    const VersionNames names({mine, shared, tree_.Path(QStringLiteral("missing.ini"))});
    EXPECT_EQ(names.DisplayName(QStringLiteral("1234")), "Meine");
    EXPECT_EQ(names.DisplayName(QStringLiteral("0099")), "");
    EXPECT_EQ(names.DisplayName(QStringLiteral("77")), "Geteilt");
    EXPECT_EQ(names.DisplayName(QStringLiteral("5")), "5");
    EXPECT_EQ(VersionNames({}).DisplayName(QStringLiteral("5")), "5");
}

// A name is found in a file whatever the letter case of its hexadecimal digits, as the first file that has it wins.
TEST_F(ProgramFilesFixture, VersionNamesCompareHexadecimalDirectoriesWithoutCase) {
    const QString mine = tree_.Write(QStringLiteral("mine.ini"), "[versions]\nX1f=Meine\n$Ab=\n");
    const QString shared = tree_.Write(QStringLiteral("shared.ini"), "[Versions]\nx1F=Alle\n$ab=Alle\n0xC=Geteilt\n");
    const VersionNames names({mine, shared});
    EXPECT_EQ(names.DisplayName(QStringLiteral("x1f")), "Meine");
    EXPECT_EQ(names.DisplayName(QStringLiteral("$AB")), "");
    EXPECT_EQ(names.DisplayName(QStringLiteral("0Xc")), "Geteilt");
    EXPECT_EQ(names.DisplayName(QStringLiteral("0xD")), "0xD");
}

// The names of one listing come from one reading of each file; the next listing's names see the files anew.
TEST_F(ProgramFilesFixture, VersionNamesReadEachFileOncePerListing) {
    const QString mine = tree_.Write(QStringLiteral("mine.ini"), "[Versions]\n1=Eins\n");
    const QString later = tree_.Path(QStringLiteral("later.ini"));
    const VersionNames names({mine, later});
    EXPECT_EQ(names.DisplayName(QStringLiteral("1")), "Eins");
    tree_.Write(QStringLiteral("mine.ini"), "[Versions]\n1=Neu\n");
    tree_.Write(QStringLiteral("later.ini"), "[Versions]\n2=Zwei\n");
    EXPECT_EQ(names.DisplayName(QStringLiteral("1")), "Eins");
    EXPECT_EQ(names.DisplayName(QStringLiteral("2")), "2");
    const VersionNames next({mine, later});
    EXPECT_EQ(next.DisplayName(QStringLiteral("1")), "Neu");
    EXPECT_EQ(next.DisplayName(QStringLiteral("2")), "Zwei");
}

}  // namespace
}  // namespace kelvane::test
