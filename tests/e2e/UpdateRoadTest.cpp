#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QTimer>
#include <algorithm>
#include <memory>
#include <ostream>

#include "DemoCatalogue.h"
#include "DemoServer.h"
#include "core/install/InstallSteps.h"
#include "guisupport/GuiFixture.h"

namespace kelvane::test {
namespace {

using demo::DemoCatalogue;
using demo::DemoFile;
using demo::DemoServer;

// Small enough for a quick road, large enough that the planner adds, removes and changes files between versions.
const DemoCatalogue& Catalogue() {
    static const DemoCatalogue catalogue(
        demo::DemoOptions{.files = 24, .averageSize = 6 * 1024, .seed = 7, .versions = 3});
    return catalogue;
}

// What a tree of files holds: relative path ("/" between parts) -> bytes.
using Tree = QHash<QString, QByteArray>;

Tree ReadTree(const QString& root) {
    Tree tree;
    const QDir base(root);
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (IsRecordPath(base.relativeFilePath(path))) continue;  // the installation's own records
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            ADD_FAILURE() << "cannot read " << path.toStdString();
            continue;
        }
        tree.insert(base.relativeFilePath(path), file.readAll());
    }
    return tree;
}

// The files of one version as they are installed.
Tree VersionTree(const QString& version, const QString& platform) {
    Tree tree;
    for (const DemoFile& file : Catalogue().files(version, platform))
        tree.insert(file.installedPath, Catalogue().content(file));
    return tree;
}

// Compares two trees file by file; names the first few differences.
::testing::AssertionResult SameTree(const Tree& expected, const Tree& actual) {
    QStringList problems;
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        if (!actual.contains(it.key()))
            problems << QStringLiteral("missing: ") + it.key();
        else if (actual.value(it.key()) != it.value())
            problems << QStringLiteral("different bytes: ") + it.key();
    }
    for (auto it = actual.begin(); it != actual.end(); ++it) {
        if (!expected.contains(it.key())) problems << QStringLiteral("unexpected: ") + it.key();
    }
    if (problems.isEmpty()) return ::testing::AssertionSuccess();
    problems.sort();
    return ::testing::AssertionFailure() << problems.mid(0, 8).join(QStringLiteral("; ")).toStdString()
                                         << (problems.size() > 8 ? " ..." : "");
}

struct Road {
    int source;  // 0: the mirror (UTF-8 table listing), 1: the update host (Latin-1 preformatted listing)
    QString platform;
};

void PrintTo(const Road& road, std::ostream* out) {
    *out << "source " << road.source << ", " << road.platform.toStdString();
}

// The real windows against the demo update source: the same road a user takes with scripts/demo.
class UpdateRoad : public GuiFixture, public ::testing::WithParamInterface<Road> {
protected:
    void SetUp() override {
        GuiFixture::SetUp();
        server_ = std::make_unique<DemoServer>(Catalogue());
        server_->start(0);
        versions_ = Catalogue().versions();
    }

    void TearDown() override {
        GuiFixture::TearDown();  // closes the windows before their source goes away
        server_.reset();
    }

    QString Oldest() const { return versions_.front(); }
    QString Newest() const { return versions_.back(); }

    // Lays out the oldest version as the installed client and points the settings at the demo source, as
    // scripts/demo does.
    void PrepareOldestInstallation(const QString& platform) {
        Catalogue().writeInstallation(InstallDir(), Oldest(), platform);
        installed_ = VersionTree(Oldest(), platform);
        const QString settings =
            QStringLiteral("[Kelvane]\r\nClient=%1\r\nPlatform=%2\r\nMirrorHost=%3\r\nUpdateHost=%3\r\n")
                .arg(InstallDir())
                .arg(demo::DemoPlatforms().indexOf(platform))
                .arg(server_->hostAndPort());
        Exe().Write(QStringLiteral("Kelvane.ini"), settings.toUtf8());
        QByteArray names = "[Versions]\r\n";
        for (int i = 0; i < versions_.size(); ++i)
            names += versions_[i].toUtf8() + "=" + DisplayName(i).toUtf8() + "\r\n";
        Exe().Write(QStringLiteral("Versions.ini"), names);
    }

    static QString DisplayName(int index) { return QStringLiteral("3.0.%1 – Größe %2").arg(10 + index).arg(index); }

    // Which rows the check must mark when the installation holds installed_: those whose content differs.
    QList<bool> ExpectedMarks(const QString& version, const QString& platform) const {
        QList<bool> marks;
        for (const DemoFile& file : Catalogue().files(version, platform)) {
            const auto it = installed_.constFind(file.installedPath);
            marks << (it == installed_.constEnd() || *it != Catalogue().content(file));
        }
        return marks;
    }

    void ChooseVersionDir(const QString& version) { ChooseVersion(static_cast<int>(versions_.indexOf(version))); }

    // Checks the chosen version, expects the marks that installed_ calls for and installs what is marked.
    // Returns the marks the window showed.
    QList<bool> CheckAndInstall(const QString& version, const QString& platform) {
        QList<bool> shown;
        bool checked = false;
        CheckDifference([&](TForm2& list) {
            checked = true;
            shown = RowMarks(list);
            EXPECT_EQ(shown, ExpectedMarks(version, platform));
            Install(list);
        });
        EXPECT_TRUE(checked) << "no difference window for " << version.toStdString();
        for (const DemoFile& file : Catalogue().files(version, platform))
            installed_.insert(file.installedPath, Catalogue().content(file));
        return shown;
    }

    std::unique_ptr<DemoServer> server_;
    QStringList versions_;
    Tree installed_;  // what the installation must hold: the tool replaces and adds files but never deletes one
};

TEST_P(UpdateRoad, MovesToANewerVersionAndBackToTheOriginalFiles) {
    const Road road = GetParam();
    PrepareOldestInstallation(road.platform);
    TForm1& main = CreateMainWindow();
    main.show();
    ASSERT_EQ(main.Edit1->text(), InstallDir());
    ASSERT_EQ(main.ComboBox3->currentText(), road.platform);

    // Both listings, whatever their encoding, give every version directory with its name from Versions.ini.
    ChooseSource(road.source);
    ASSERT_EQ(messages, QStringList());
    ASSERT_EQ(main.VersionDirs, versions_);
    for (int i = 0; i < versions_.size(); ++i) EXPECT_EQ(main.ComboBox4->itemText(i), DisplayName(i));

    ChooseVersionDir(Newest());
    const QList<bool> up = CheckAndInstall(Newest(), road.platform);
    ASSERT_EQ(messages, QStringList());
    EXPECT_TRUE(up.contains(true) && up.contains(false)) << "the versions must differ in some files, not all";
    EXPECT_TRUE(SameTree(installed_, ReadTree(InstallDir())));

    // Once installed, the same version has nothing left to mark, and every local column matches the target.
    CheckDifference([&](TForm2& list) {
        EXPECT_EQ(RowMarks(list), QList<bool>(list.Rows().size(), false));
        for (const QStringList& row : RowTexts(list)) {
            EXPECT_EQ(row[kColumnLocalSize], row[kColumnTargetSize]) << row[kColumnFile].toStdString();
            EXPECT_EQ(row[kColumnLocalMd5], row[kColumnTargetMd5]) << row[kColumnFile].toStdString();
        }
    });
    ASSERT_EQ(messages, QStringList());

    ChooseVersionDir(Oldest());
    CheckAndInstall(Oldest(), road.platform);
    ASSERT_EQ(messages, QStringList());
    EXPECT_TRUE(SameTree(installed_, ReadTree(InstallDir())));

    // The original files are back byte for byte, with their permissions. Files that only the newer version has
    // stay where they are, since the tool never deletes a file: only the oldest version's files are compared.
    TempTree fresh;
    Catalogue().writeInstallation(fresh.Root(), Oldest(), road.platform);
    const Tree original = ReadTree(fresh.Root());
    const Tree now = ReadTree(InstallDir());
    ASSERT_FALSE(original.isEmpty());
    for (auto it = original.begin(); it != original.end(); ++it) {
        ASSERT_TRUE(now.contains(it.key())) << it.key().toStdString();
        EXPECT_TRUE(now.value(it.key()) == it.value()) << it.key().toStdString();
        EXPECT_EQ(QFileInfo(QDir(InstallDir()).filePath(it.key())).permissions(),
                  QFileInfo(fresh.Path(it.key())).permissions())
            << it.key().toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(BothSourcesThreePlatforms, UpdateRoad,
                         ::testing::Values(Road{0, QStringLiteral("linux_amd64")},
                                           Road{1, QStringLiteral("linux_amd64")}, Road{0, QStringLiteral("win32")},
                                           Road{1, QStringLiteral("win32")}, Road{0, QStringLiteral("macosx")},
                                           Road{1, QStringLiteral("macosx")}),
                         [](const ::testing::TestParamInfo<Road>& info) {
                             return (info.param.source == 0 ? std::string("Mirror_") : std::string("UpdateHost_")) +
                                    info.param.platform.toStdString();
                         });

using SlowSource = UpdateRoad;

// With a throttled source the download bar climbs step by step while the images arrive.
TEST_F(SlowSource, TheDownloadBarMovesDuringTheDownload) {
    const QString platform = QStringLiteral("linux_x86");
    PrepareOldestInstallation(platform);
    std::int64_t toDownload = 0;
    const QList<bool> marks = ExpectedMarks(Newest(), platform);
    const QList<DemoFile> files = Catalogue().files(Newest(), platform);
    for (int i = 0; i < files.size(); ++i) {
        if (marks[i]) toDownload += Catalogue().facts(files[i]).imageSize;
    }
    ASSERT_GT(toDownload, 0);
    server_->setThrottle(toDownload);  // about a second for the whole download

    TForm1& main = CreateMainWindow();
    main.show();
    ChooseSource(1);
    ChooseVersionDir(Newest());

    QList<int> seen;
    int maximum = 0;
    QTimer watch;
    watch.setInterval(5);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!Form3 || !Form3->IsWorking()) return;
        maximum = Form3->ProgressBar1->maximum();
        if (seen.isEmpty() || seen.back() != Form3->ProgressBar1->value()) seen << Form3->ProgressBar1->value();
    });
    watch.start();
    CheckAndInstall(Newest(), platform);
    watch.stop();

    ASSERT_EQ(messages, QStringList());
    EXPECT_TRUE(SameTree(installed_, ReadTree(InstallDir())));
    ASSERT_GT(maximum, 0);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << "the bar never moves back";
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](int v) { return v > 0 && v < maximum; }))
        << "no value between empty and full was seen";
}

}  // namespace
}  // namespace kelvane::test
