#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <cstdlib>
#include <memory>

#include "CliTestSupport.h"
#include "DemoCatalogue.h"
#include "DemoServer.h"
#include "core/records/InstallHistory.h"
#include "support/PrivateUserDirectories.h"
#include "support/TempTree.h"

namespace kelvane::test {
namespace {

using demo::DemoCatalogue;
using demo::DemoOptions;
using demo::DemoServer;

const QString kPlatform = QStringLiteral("linux_amd64");

// The installation's files without its records.
std::map<QString, TreeFile> Files(const QString& root) {
    std::map<QString, TreeFile> tree = ReadTree(root);
    std::erase_if(tree, [](const auto& entry) { return entry.first.startsWith(QStringLiteral(".kelvane/")); });
    return tree;
}

struct stat StatusOf(const QString& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
    return info;
}

// Whether every extent of the file is shared with another file (FIEMAP's FIEMAP_EXTENT_SHARED), and it has one.
bool AllExtentsShared(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    constexpr unsigned kExtents = 64;
    std::vector<char> buffer(sizeof(fiemap) + kExtents * sizeof(fiemap_extent));
    auto* map = reinterpret_cast<fiemap*>(buffer.data());
    map->fm_start = 0;
    map->fm_length = FIEMAP_MAX_OFFSET;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = kExtents;
    const bool asked = ::ioctl(fd, FS_IOC_FIEMAP, map) == 0;
    ::close(fd);
    if (!asked || map->fm_mapped_extents == 0) return false;
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i)
        if (!(map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED)) return false;
    return true;
}

// The demo source at three versions; the target holds the oldest, installed by kelvane-cli itself, so that it has
// records of its own, plus a file of the user's that no version lists.
class CliInto : public ::testing::Test {
protected:
    PrivateUserDirectories userDirectories;
    DemoCatalogue catalogue{DemoOptions{.files = 60, .averageSize = 8 * 1024, .seed = 11, .versions = 3}};
    DemoServer server{catalogue};
    TempTree exe;
    TempTree place;  // holds the target and every second installation
    QString program;

    void SetUp() override {
        server.start();
        program = CopyCliInto(exe.Root());
        exe.Write(QStringLiteral("Kelvane.ini"),
                  QStringLiteral("[Kelvane]\r\nMirrorHost=%1\r\nUpdateHost=%1\r\n").arg(server.hostAndPort()).toUtf8());
    }

    QString Target() const { return place.Root() + QStringLiteral("/client"); }
    QString Oldest() const { return catalogue.versions().first(); }
    QString Newest() const { return catalogue.versions().last(); }

    CliRun Cli(const QStringList& arguments) { return RunCli(program, arguments); }

    QStringList Install(const QString& target, const QString& version, const QStringList& more = {}) const {
        return QStringList{QStringLiteral("install"), QStringLiteral("-s"),       QStringLiteral("0"),
                           QStringLiteral("-v"),      version,                     QStringLiteral("-p"),
                           kPlatform,                 QStringLiteral("-t"),       target} +
               more;
    }

    // The target at the oldest version, with records, and a file of the user's.
    void MakeTarget(const QString& root) {
        const CliRun made = Cli(Install(root, Oldest()));
        ASSERT_EQ(made.exitCode, 0) << made.err.toStdString();
        ASSERT_TRUE(QFileInfo::exists(root + QStringLiteral("/.kelvane/history")));
        QFile own(root + QStringLiteral("/eigene-notizen.txt"));
        ASSERT_TRUE(own.open(QIODevice::WriteOnly));
        own.write("nur meine");
    }

    // The newest version as the demo lays it out.
    std::map<QString, TreeFile> NewestFiles() {
        TempTree expected;
        catalogue.writeInstallation(expected.Root(), Newest(), kPlatform);
        return Files(expected.Root());
    }

    // DIR is the newest version byte for byte, its history says where it came from, and no build is left over.
    void ExpectSecondInstallation(const QString& target, const QString& into) {
        EXPECT_TRUE(Files(into) == NewestFiles());
        const std::vector<QJsonObject> history = ReadHistory(into);
        ASSERT_EQ(history.size(), 1u);
        EXPECT_EQ(history[0].value(QStringLiteral("madeFrom")).toString(), QDir(target).canonicalPath());
        EXPECT_EQ(history[0].value(QStringLiteral("target")).toString(), QDir(into).canonicalPath());
        EXPECT_EQ(history[0].value(QStringLiteral("version")).toString(), Newest());
        EXPECT_EQ(history[0].value(QStringLiteral("end")).toString(), QStringLiteral("complete"));
        EXPECT_FALSE(QFileInfo::exists(into + QStringLiteral("/eigene-notizen.txt")));
        EXPECT_FALSE(QFileInfo::exists(into + QStringLiteral(".kelvane-unfertig")));
        // Only the history of its own: nothing of the target's records came along.
        EXPECT_EQ(ReadHistory(target).size(), 1u);
    }

    // The files the oldest and the newest version both list alike.
    QStringList SharedFiles() {
        QStringList shared;
        TempTree oldest;
        catalogue.writeInstallation(oldest.Root(), Oldest(), kPlatform);
        const std::map<QString, TreeFile> before = Files(oldest.Root());
        for (const auto& [path, file] : NewestFiles())
            if (before.contains(path) && before.at(path).bytes == file.bytes) shared << path;
        return shared;
    }
};

// On the ordinary temporary file system: the shared files are copies (their own inodes, the permission bits kept),
// the rest is downloaded, and the target is unchanged byte for byte, records included.
TEST_F(CliInto, CopiesWhatBothShareAndLeavesTheTargetAsItWas) {
    MakeTarget(Target());
    const std::map<QString, TreeFile> targetBefore = ReadTree(Target());
    const QString into = place.Root() + QStringLiteral("/client-neu");

    const CliRun run = Cli(Install(Target(), Newest(), {QStringLiteral("--into"), into}));
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(ReadTree(Target()) == targetBefore);
    ExpectSecondInstallation(Target(), into);

    const QStringList shared = SharedFiles();
    ASSERT_FALSE(shared.isEmpty());
    const bool clones = run.err.contains(QStringLiteral(" 0 kopiert"));
    for (const QString& path : shared) {
        const struct stat a = StatusOf(Target() + u'/' + path);
        const struct stat b = StatusOf(into + u'/' + path);
        EXPECT_NE(a.st_ino, b.st_ino) << path.toStdString();
        EXPECT_EQ(a.st_mode & 07777, b.st_mode & 07777) << path.toStdString();
        EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec) << path.toStdString();
    }
    EXPECT_TRUE(run.err.contains(QStringLiteral("%1 kopiert").arg(shared.size())) || clones)
        << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("Zweite Installation fertig: %1").arg(QDir(into).canonicalPath())))
        << run.err.toStdString();

    // The second installation is an installation like any: nothing left to do there.
    const CliRun again = Cli({QStringLiteral("diff"), QStringLiteral("-s"), QStringLiteral("0"), QStringLiteral("-v"),
                              Newest(), QStringLiteral("-p"), kPlatform, QStringLiteral("-t"), into});
    EXPECT_EQ(again.exitCode, 0) << again.out.toStdString();
}

// --link: the shared files are the target's own (one inode), with the warning; everything else as without it.
TEST_F(CliInto, LinkMakesHardLinksAndWarns) {
    MakeTarget(Target());
    const std::map<QString, TreeFile> targetBefore = ReadTree(Target());
    const QString into = place.Root() + QStringLiteral("/verknuepft");

    const CliRun run = Cli(Install(Target(), Newest(), {QStringLiteral("--into"), into, QStringLiteral("--link")}));
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("ändert sie in beiden"))) << run.err.toStdString();
    EXPECT_TRUE(ReadTree(Target()) == targetBefore);
    ExpectSecondInstallation(Target(), into);
    for (const QString& path : SharedFiles())
        EXPECT_EQ(StatusOf(Target() + u'/' + path).st_ino, StatusOf(into + u'/' + path).st_ino) << path.toStdString();
}

// The dry run's figures are the comparison's: the images of the rows that differ from the target to download, the
// files of the rows alike to copy, and the disk both take; and it writes nothing.
TEST_F(CliInto, DryRunTellsDownloadCopyAndDiskAndWritesNothing) {
    MakeTarget(Target());
    const QString into = place.Root() + QStringLiteral("/probe");
    const CliRun diff = Cli({QStringLiteral("diff"), QStringLiteral("--json"), QStringLiteral("-s"),
                             QStringLiteral("0"), QStringLiteral("-v"), Newest(), QStringLiteral("-p"), kPlatform,
                             QStringLiteral("-t"), Target()});
    ASSERT_EQ(diff.exitCode, 1) << diff.err.toStdString();
    qint64 download = 0, content = 0, shared = 0, sharedFiles = 0;
    for (const QJsonValue& value : QJsonDocument::fromJson(diff.out.toUtf8()).object().value("rows").toArray()) {
        const QJsonObject row = value.toObject();
        if (row.value("checked").toBool()) {
            download += row.value("imageSize").toInteger();
            content += row.value("targetSize").toInteger();
        } else {
            shared += row.value("targetSize").toInteger();
            ++sharedFiles;
        }
    }
    ASSERT_GT(download, 0);
    ASSERT_GT(shared, 0);
    const std::map<QString, TreeFile> targetBefore = ReadTree(Target());

    const CliRun run = Cli(Install(Target(), Newest(),
                                   {QStringLiteral("--into"), into, QStringLiteral("-n"), QStringLiteral("--json"),
                                    QStringLiteral("--no-cache")}));
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QJsonObject summary = QJsonDocument::fromJson(run.out.trimmed().split(u'\n').last().toUtf8()).object();
    EXPECT_TRUE(summary.value("dryRun").toBool());
    EXPECT_EQ(summary.value("downloadBytes").toInteger(), download);
    EXPECT_EQ(summary.value("contentBytes").toInteger(), content);
    EXPECT_EQ(summary.value("sharedBytes").toInteger(), shared);
    EXPECT_EQ(summary.value("sharedFiles").toInteger(), sharedFiles);
    const bool copies = summary.value("share").toString() == QStringLiteral("copy");
    EXPECT_EQ(summary.value("diskBytes").toInteger(), content + (copies ? shared : 0));
    EXPECT_FALSE(QFileInfo::exists(into));
    EXPECT_FALSE(QFileInfo::exists(into + QStringLiteral(".kelvane-unfertig")));
    EXPECT_TRUE(ReadTree(Target()) == targetBefore);

    // Without --json: a line per file, each naming what happens to it, and the summary on standard error.
    const CliRun lines = Cli(Install(Target(), Newest(), {QStringLiteral("--into"), into, QStringLiteral("--dry-run")}));
    ASSERT_EQ(lines.exitCode, 0) << lines.err.toStdString();
    EXPECT_EQ(lines.out.count(copies ? QStringLiteral("\tkopieren\n") : QStringLiteral("\tklonen\n")), sharedFiles);
    EXPECT_TRUE(lines.err.startsWith(QStringLiteral("Probelauf für "))) << lines.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(into));
}

// Every refusal ends with exit status 2 before anything is fetched or written.
TEST_F(CliInto, RefusesPlacesThatAreNotBesideTheTarget) {
    MakeTarget(Target());
    QDir(place.Root()).mkpath(QStringLiteral("voll"));
    QFile(place.Root() + QStringLiteral("/voll/x")).open(QIODevice::WriteOnly);
    QDir(place.Root()).mkpath(QStringLiteral("fremd.kelvane-unfertig"));  // 0755: not a build of ours
    const std::map<QString, TreeFile> placeBefore = ReadTree(place.Root());
    const QStringList before = TreeDirectories(place.Root());

    const struct {
        const char* what;
        QStringList extra;
    } cases[] = {
        {"the target itself", {QStringLiteral("--into"), Target()}},
        {"the target, written otherwise", {QStringLiteral("--into"), Target() + QStringLiteral("/./")}},
        {"inside the target", {QStringLiteral("--into"), Target() + QStringLiteral("/neu")}},
        {"inside the target's records", {QStringLiteral("--into"), Target() + QStringLiteral("/.kelvane/neu")}},
        {"holding the target", {QStringLiteral("--into"), place.Root()}},
        {"not empty", {QStringLiteral("--into"), place.Root() + QStringLiteral("/voll")}},
        {"a file", {QStringLiteral("--into"), place.Root() + QStringLiteral("/voll/x")}},
        {"below a missing directory", {QStringLiteral("--into"), place.Root() + QStringLiteral("/fehlt/neu")}},
        {"a build place that is not ours", {QStringLiteral("--into"), place.Root() + QStringLiteral("/fremd")}},
        {"--link without --into", {QStringLiteral("--link")}},
        {"--into with --offline",
         {QStringLiteral("--into"), place.Root() + QStringLiteral("/neu"), QStringLiteral("--offline")}},
        {"--into with --remove-extra",
         {QStringLiteral("--into"), place.Root() + QStringLiteral("/neu"), QStringLiteral("--remove-extra")}},
    };
    for (const auto& c : cases) {
        const CliRun run = Cli(Install(Target(), Newest(), c.extra));
        EXPECT_EQ(run.exitCode, 2) << c.what << ": " << run.err.toStdString();
        EXPECT_FALSE(run.err.isEmpty()) << c.what;
        EXPECT_TRUE(ReadTree(place.Root()) == placeBefore) << c.what;
        EXPECT_EQ(TreeDirectories(place.Root()), before) << c.what;
    }
}

// A build that a kill left behind (0700, ours) is taken away by the next run, which then makes the installation; an
// empty directory at DIR is filled, keeping its mode.
TEST_F(CliInto, TakesAwayAnUnfinishedBuildAndFillsAnEmptyDirectory) {
    MakeTarget(Target());
    const QString into = place.Root() + QStringLiteral("/leer");
    ASSERT_TRUE(QDir(place.Root()).mkpath(QStringLiteral("leer")));
    ASSERT_EQ(::chmod(QFile::encodeName(into).constData(), 0750), 0);
    const QString build = into + QStringLiteral(".kelvane-unfertig");
    ASSERT_TRUE(QDir(place.Root()).mkpath(QStringLiteral("leer.kelvane-unfertig/sub")));
    QFile half(build + QStringLiteral("/sub/halb"));
    ASSERT_TRUE(half.open(QIODevice::WriteOnly));
    half.close();
    ASSERT_EQ(::symlink(QFile::encodeName(Target()).constData(), QFile::encodeName(build + "/link").constData()), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(build).constData(), 0700), 0);
    const std::map<QString, TreeFile> targetBefore = ReadTree(Target());

    const CliRun run = Cli(Install(Target(), Newest(), {QStringLiteral("--into"), into}));
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("abgebrochener Versuch"))) << run.err.toStdString();
    EXPECT_TRUE(ReadTree(Target()) == targetBefore);  // the link in the build was removed, not followed
    ExpectSecondInstallation(Target(), into);
    EXPECT_EQ(StatusOf(into).st_mode & 07777, 0750u);
}

// A download that fails leaves no DIR and no build behind, and the target as it was.
TEST_F(CliInto, AFailedInstallLeavesNothingBehind) {
    MakeTarget(Target());
    const std::map<QString, TreeFile> targetBefore = ReadTree(Target());
    const QString into = place.Root() + QStringLiteral("/scheitert");
    server.stop();  // the manifest comes first; with no source at all nothing is made
    const CliRun run = Cli(Install(Target(), Newest(), {QStringLiteral("--into"), into}));
    EXPECT_EQ(run.exitCode, 3) << run.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(into));
    EXPECT_FALSE(QFileInfo::exists(into + QStringLiteral(".kelvane-unfertig")));
    EXPECT_TRUE(ReadTree(Target()) == targetBefore);
}

// A loop-mounted file system that clones (XFS with reflink, else Btrfs), made and mounted for the test; nothing
// when the tools or the rights for it are missing.
class ReflinkMount {
public:
    explicit ReflinkMount(const QString& base) : image_(base + QStringLiteral("/fs.img")), mount_(base + "/mnt") {}
    ~ReflinkMount() {
        if (mounted_) ::umount2(QFile::encodeName(mount_).constData(), MNT_DETACH);
        QFile::remove(image_);
    }

    // Why it could not be made, or nothing.
    std::optional<QString> Make() {
        if (::geteuid() != 0) return QStringLiteral("needs root to mount a loop device");
        QString mkfs;
        QStringList arguments;
        if (const QString xfs = QStandardPaths::findExecutable(QStringLiteral("mkfs.xfs"), {"/usr/sbin", "/sbin"});
            !xfs.isEmpty()) {
            mkfs = xfs;
            arguments = {QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("reflink=1"), image_};
            type_ = "xfs";
        } else if (const QString btrfs =
                       QStandardPaths::findExecutable(QStringLiteral("mkfs.btrfs"), {"/usr/sbin", "/sbin"});
                   !btrfs.isEmpty()) {
            mkfs = btrfs;
            arguments = {QStringLiteral("-q"), image_};
            type_ = "btrfs";
        } else {
            return QStringLiteral("neither mkfs.xfs nor mkfs.btrfs is installed (xfsprogs, btrfs-progs)");
        }
        QFile image(image_);
        if (!image.open(QIODevice::WriteOnly) || !image.resize(320LL * 1024 * 1024))
            return QStringLiteral("cannot make the image file");
        image.close();
        QProcess make;
        make.start(mkfs, arguments);
        if (!make.waitForFinished(60000) || make.exitCode() != 0)
            return QStringLiteral("%1 failed: %2").arg(mkfs, QString::fromUtf8(make.readAllStandardError()));
        QDir().mkpath(mount_);
        QProcess mount;
        mount.start(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("loop"), image_, mount_});
        if (!mount.waitForFinished(60000) || mount.exitCode() != 0)
            return QStringLiteral("loop mounting is not possible here: %1")
                .arg(QString::fromUtf8(mount.readAllStandardError()).trimmed());
        mounted_ = true;
        return std::nullopt;
    }
    QString Root() const { return mount_; }
    const char* Type() const { return type_; }

private:
    QString image_;
    QString mount_;
    const char* type_ = "";
    bool mounted_ = false;
};

// On a file system that clones, the shared files are clones: every extent of each is shared with the target's file,
// and the build says so; the result is still the newest version byte for byte and the target unchanged.
TEST_F(CliInto, ClonesOnAFileSystemThatSharesBlocks) {
    ReflinkMount mount(place.Root());
    if (const std::optional<QString> why = mount.Make()) GTEST_SKIP() << "no reflink file system: " << why->toStdString();
    const QString target = mount.Root() + QStringLiteral("/client");
    MakeTarget(target);
    const std::map<QString, TreeFile> targetBefore = ReadTree(target);
    const QString into = mount.Root() + QStringLiteral("/client-neu");

    const CliRun dry =
        Cli(Install(target, Newest(), {QStringLiteral("--into"), into, QStringLiteral("-n"), QStringLiteral("--json")}));
    ASSERT_EQ(dry.exitCode, 0) << dry.err.toStdString();
    const QJsonObject summary = QJsonDocument::fromJson(dry.out.trimmed().split(u'\n').last().toUtf8()).object();
    EXPECT_EQ(summary.value("share").toString(), QStringLiteral("clone")) << mount.Type();
    EXPECT_EQ(summary.value("diskBytes").toInteger(), summary.value("contentBytes").toInteger());

    const CliRun run = Cli(Install(target, Newest(), {QStringLiteral("--into"), into}));
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QStringList shared = SharedFiles();
    EXPECT_TRUE(run.err.contains(QStringLiteral("%1 geklont, 0 kopiert").arg(shared.size()))) << run.err.toStdString();
    EXPECT_TRUE(ReadTree(target) == targetBefore);
    ExpectSecondInstallation(target, into);
    int sharedExtents = 0;
    for (const QString& path : shared) {
        if (StatusOf(into + u'/' + path).st_size == 0) continue;  // an empty file has no extent to share
        EXPECT_TRUE(AllExtentsShared(into + u'/' + path)) << path.toStdString();
        EXPECT_NE(StatusOf(target + u'/' + path).st_ino, StatusOf(into + u'/' + path).st_ino);
        ++sharedExtents;
    }
    EXPECT_GT(sharedExtents, 0);
}

}  // namespace
}  // namespace kelvane::test
