// The records under <target>/.kelvane as someone else meets them: links and files planted by another user (root
// running against an installation that user may write), records another user owns, a history too large to read
// whole, and a second process installing into the same target between a comparison and its commit.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <atomic>
#include <chrono>
#include <thread>

#include "CliFixture.h"
#include "support/TempTree.h"

namespace kelvane::test {
namespace {

constexpr uid_t kOtherUser = 65534;  // nobody

// A file outside the installation that a planted link points at, and what it must still be afterwards.
struct Bystander {
    QString path;
    QByteArray bytes;
    struct stat status {};
};

Bystander MakeBystander(TempTree& outside, const QString& name, const QByteArray& bytes) {
    outside.Write(name, bytes);
    Bystander bystander{outside.Path(name), bytes, {}};
    ::chmod(QFile::encodeName(bystander.path).constData(), 0600);
    ::lstat(QFile::encodeName(bystander.path).constData(), &bystander.status);
    return bystander;
}

void ExpectUntouched(const Bystander& bystander) {
    QFile file(bystander.path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << bystander.path.toStdString();
    EXPECT_EQ(file.readAll(), bystander.bytes) << bystander.path.toStdString();
    struct stat now {};
    ASSERT_EQ(::lstat(QFile::encodeName(bystander.path).constData(), &now), 0);
    EXPECT_EQ(now.st_uid, bystander.status.st_uid);
    EXPECT_EQ(now.st_mode, bystander.status.st_mode);
    EXPECT_EQ(now.st_ino, bystander.status.st_ino);
}

// A symbolic link at path to destination, owned by owner (a link another user planted, when owner is not us).
void PlantLink(const QString& destination, const QString& path, uid_t owner) {
    QDir().mkpath(QFileInfo(path).path());
    ASSERT_EQ(::symlink(QFile::encodeName(destination).constData(), QFile::encodeName(path).constData()), 0);
    ASSERT_EQ(::lchown(QFile::encodeName(path).constData(), owner, owner), 0);
}

class CliRecordSafety : public CliFixture {
protected:
    const QList<SourceFile> v1000{
        {QStringLiteral("common_client"), QStringLiteral("a.gz"), QStringLiteral("a.txt"), "a of 1000"},
        {QStringLiteral("common_client"), QStringLiteral("b.gz"), QStringLiteral("data/b.txt"), "b of 1000"},
    };
    const QList<SourceFile> v1003{
        {QStringLiteral("common_client"), QStringLiteral("a.gz"), QStringLiteral("a.txt"), "a of 1003"},
        {QStringLiteral("common_client"), QStringLiteral("b.gz"), QStringLiteral("data/b.txt"), "b of 1003"},
        {QStringLiteral("common_client"), QStringLiteral("c.gz"), QStringLiteral("data/c.txt"), "c of 1003"},
    };

    void SetUp() override {
        CliFixture::SetUp();
        WriteSettings();
        Install().Write(QStringLiteral("a.txt"), "old a");
        Install().Write(QStringLiteral("data/b.txt"), "old b");
        ServeVersion(QStringLiteral("1000"), QStringLiteral("win32"), v1000);
        ServeVersion(QStringLiteral("1003"), QStringLiteral("win32"), v1003);
    }

    QStringList Arguments(const QString& command, const QString& version = QStringLiteral("1003")) const {
        QStringList arguments{command, QStringLiteral("--target"), InstallDir()};
        if (command == QLatin1String("install") || command == QLatin1String("diff"))
            arguments << QStringLiteral("--source") << QStringLiteral("1") << QStringLiteral("--version") << version
                      << QStringLiteral("--platform") << QStringLiteral("win32");
        return arguments;
    }

    static void RequireRoot() {
        if (::geteuid() != 0) GTEST_SKIP() << "links of another user can only be planted by root";
    }

    QString Records(const QString& name = QString()) const {
        return InstallDir() + QStringLiteral("/.kelvane") + (name.isEmpty() ? QString() : u'/' + name);
    }

    TempTree outside_;
};

// A journal that a user who may write the installation left behind, as root's next run meets it.
void PlantJournal(TempTree& install, const QByteArray& steps) {
    install.Write(QStringLiteral(".kelvane/journal"),
                  R"({"steps":[)" + steps + R"(],"record":{"number":1,"kind":"install","end":"complete","files":[]}})");
}

TEST_F(CliRecordSafety, AJournalStepThroughAnotherUsersLinkIsRefusedAndNothingOutsideIsTouched) {
    RequireRoot();
    const Bystander victim = MakeBystander(outside_, QStringLiteral("dir/f"), "root's own file");
    PlantLink(outside_.Path(QStringLiteral("dir")), Install().Path(QStringLiteral("link")), kOtherUser);
    Install().Write(QStringLiteral(".f.kelvane-AbC123"), "replacement");
    struct Case {
        const char* name;
        QByteArray steps;
    };
    for (const Case& c : {
             Case{"remove", R"({"from":"","to":"link/f","keep":""})"},
             Case{"replace", R"({"from":"link/.f.kelvane-AbC123","to":"link/f","keep":""})"},
             Case{"keep", R"({"from":"","to":"a.txt","keep":".kelvane/backups/1/0"},{"from":"","to":"link/f","keep":""})"},
         }) {
        SCOPED_TRACE(c.name);
        PlantJournal(Install(), c.steps);
        const auto before = ReadTree(InstallDir());
        const CliRun run = Cli(Arguments(QStringLiteral("diff")));
        EXPECT_EQ(run.exitCode, 4) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(Install().Path(QStringLiteral("link")))) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QStringLiteral("Verknüpfung eines anderen Benutzers"))) << run.err.toStdString();
        ExpectUntouched(victim);
        EXPECT_EQ(ReadTree(InstallDir()), before);  // nothing inside was done either, not even the first step
    }
}

TEST_F(CliRecordSafety, TheUsersOwnLinkToAnotherDiskIsFollowed) {
    // data -> elsewhere, made by the user who installs: the files land where the user put the data.
    outside_.Write(QStringLiteral("data/b.txt"), "old b");
    QDir(Install().Path(QStringLiteral("data"))).removeRecursively();
    PlantLink(outside_.Path(QStringLiteral("data")), Install().Path(QStringLiteral("data")), ::geteuid());
    const CliRun run = Cli(Arguments(QStringLiteral("install")));
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(outside_.Read(QStringLiteral("data/b.txt")), "b of 1003");
    EXPECT_EQ(outside_.Read(QStringLiteral("data/c.txt")), "c of 1003");
    EXPECT_EQ(Cli(Arguments(QStringLiteral("undo"))).exitCode, 0);
    EXPECT_EQ(outside_.Read(QStringLiteral("data/b.txt")), "old b");
    EXPECT_FALSE(QFileInfo::exists(outside_.Path(QStringLiteral("data/c.txt"))));
}

TEST_F(CliRecordSafety, AnInstallThroughAnotherUsersLinkIsRefusedBeforeItsFirstDownload) {
    RequireRoot();
    const Bystander victim = MakeBystander(outside_, QStringLiteral("data/b.txt"), "root's own b");
    QDir(Install().Path(QStringLiteral("data"))).removeRecursively();
    PlantLink(outside_.Path(QStringLiteral("data")), Install().Path(QStringLiteral("data")), kOtherUser);
    const CliRun run = Cli(Arguments(QStringLiteral("install")));
    EXPECT_EQ(run.exitCode, 4) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(Install().Path(QStringLiteral("data")))) << run.err.toStdString();
    for (const SourceFile& file : v1003)
        EXPECT_EQ(Server().RequestCount(ImagePath(QStringLiteral("1003"), file).toUtf8()), 0);
    ExpectUntouched(victim);
    EXPECT_FALSE(QFileInfo::exists(outside_.Path(QStringLiteral("data/c.txt"))));
    EXPECT_EQ(Install().Read(QStringLiteral("a.txt")), "old a");
}

TEST_F(CliRecordSafety, RecordsThatAreLinksAreRefusedByName) {
    // Each record in turn replaced by a link to a file or directory outside; the run stops with exit status 4,
    // names the record, and the file outside keeps its bytes, owner and mode.
    struct Case {
        const char* record;
        bool directory;
        const char* command;
    };
    for (const Case& c : {Case{"history", false, "install"}, Case{"lock", false, "install"},
                          Case{"backups", true, "install"}, Case{"journal", false, "diff"}}) {
        SCOPED_TRACE(c.record);
        QDir(Records()).removeRecursively();
        QDir().mkpath(Records());
        TempTree elsewhere;
        Bystander victim;
        if (c.directory) {
            victim = MakeBystander(elsewhere, QStringLiteral("1/0"), "a file in a numbered directory");
            PlantLink(elsewhere.Root(), Records(QLatin1String(c.record)), ::geteuid());
        } else {
            victim = MakeBystander(elsewhere, QStringLiteral("secret"), "root-only\n");
            PlantLink(victim.path, Records(QLatin1String(c.record)), ::geteuid());
        }
        const auto before = ReadTree(InstallDir());
        const CliRun run = Cli(Arguments(QLatin1String(c.command)));
        EXPECT_EQ(run.exitCode, 4) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(Records(QLatin1String(c.record)))) << run.err.toStdString();
        ExpectUntouched(victim);
        EXPECT_EQ(ReadTree(InstallDir()), before);
    }
}

TEST_F(CliRecordSafety, ADanglingLockLinkCreatesNothingAtItsTarget) {
    QDir().mkpath(Records());
    const QString target = outside_.Path(QStringLiteral("created-by-root"));
    PlantLink(target, Records(QStringLiteral("lock")), ::geteuid());
    const CliRun run = Cli(Arguments(QStringLiteral("install")));
    EXPECT_EQ(run.exitCode, 4) << run.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(target));
}

TEST_F(CliRecordSafety, AJournalDraftPlantedAsALinkIsRemovedNotWrittenThrough) {
    QDir().mkpath(Records());
    const Bystander victim = MakeBystander(outside_, QStringLiteral("secret"), "root-only\n");
    PlantLink(victim.path, Records(QStringLiteral("journal.new")), ::geteuid());
    const CliRun run = Cli(Arguments(QStringLiteral("install")));
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(Install().Read(QStringLiteral("a.txt")), "a of 1003");
    ExpectUntouched(victim);
}

TEST_F(CliRecordSafety, ABackupReplacedByALinkIsNeverBroughtBack) {
    ASSERT_EQ(Cli(Arguments(QStringLiteral("install"))).exitCode, 0);
    const Bystander victim = MakeBystander(outside_, QStringLiteral("secret"), "root-only\n");
    const QString backup = Records(QStringLiteral("backups/1/0"));  // the old a.txt
    ASSERT_TRUE(QFileInfo(backup).isFile());
    QFile::remove(backup);
    PlantLink(victim.path, backup, ::geteuid());
    const auto before = ReadTree(InstallDir());
    const CliRun run = Cli(Arguments(QStringLiteral("undo")));
    EXPECT_EQ(run.exitCode, 4) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(backup)) << run.err.toStdString();
    EXPECT_EQ(ReadTree(InstallDir()), before);
    EXPECT_TRUE(QFileInfo(Install().Path(QStringLiteral("a.txt"))).isFile());
    EXPECT_FALSE(QFileInfo(Install().Path(QStringLiteral("a.txt"))).isSymLink());
    ExpectUntouched(victim);
}

TEST_F(CliRecordSafety, RecordsAnotherUserMayWriteAreNotTrusted) {
    RequireRoot();
    // The installation is root's and only root may write it, but its .kelvane belongs to another user and anyone
    // may write into it: the journal there would remove a file no install touched.
    ::chmod(QFile::encodeName(InstallDir()).constData(), 0755);
    QDir().mkpath(Records());
    PlantJournal(Install(), R"({"from":"","to":"a.txt","keep":""})");
    ASSERT_EQ(::chown(QFile::encodeName(Records()).constData(), kOtherUser, kOtherUser), 0);
    ::chmod(QFile::encodeName(Records()).constData(), 0777);
    for (const char* command : {"diff", "install", "undo"}) {
        SCOPED_TRACE(command);
        const CliRun run = Cli(Arguments(QLatin1String(command)));
        EXPECT_EQ(run.exitCode, 4) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(Records())) << run.err.toStdString();
        EXPECT_EQ(Install().Read(QStringLiteral("a.txt")), "old a");
    }
    // The same directory owned by root but writable by all is refused too; once it is as Kelvane makes it, the
    // journal is the installation's own and is completed.
    ASSERT_EQ(::chown(QFile::encodeName(Records()).constData(), 0, 0), 0);
    EXPECT_EQ(Cli(Arguments(QStringLiteral("diff"))).exitCode, 4);
    ::chmod(QFile::encodeName(Records()).constData(), 0755);
    EXPECT_EQ(Cli(Arguments(QStringLiteral("diff"))).exitCode, 1);
    EXPECT_FALSE(QFileInfo::exists(Install().Path(QStringLiteral("a.txt"))));
}

TEST_F(CliRecordSafety, AJournalDraftOfADeadProcessIsReportedAndRemovedByTheNextRun) {
    QDir().mkpath(Records());
    Install().Write(QStringLiteral(".kelvane/journal.new"), R"({"steps":[)");
    const CliRun status = Cli(Arguments(QStringLiteral("status")));
    EXPECT_EQ(status.exitCode, 0) << status.err.toStdString();
    EXPECT_TRUE(status.out.contains(QStringLiteral("journal.new"))) << status.out.toStdString();
    EXPECT_TRUE(QFileInfo::exists(Records(QStringLiteral("journal.new"))));  // status only reports
    EXPECT_EQ(Cli(Arguments(QStringLiteral("diff"))).exitCode, 1);
    EXPECT_FALSE(QFileInfo::exists(Records(QStringLiteral("journal.new"))));
}

TEST_F(CliRecordSafety, AManifestCopyThatCannotBeWrittenIsALocalFailure) {
    // A directory with something in it where Kelvane.tmp belongs: the copy's rename over it fails.
    Exe().Write(QStringLiteral("Kelvane.tmp/in-the-way"), "");
    const CliRun run = Cli(Arguments(QStringLiteral("diff")));
    EXPECT_EQ(run.exitCode, 4) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("Kelvane.tmp kann nicht erstellt werden"))) << run.err.toStdString();
}

// The peak resident memory (KiB) and exit status of one run of program, from the kernel's own account of the child.
struct PeakRun {
    int exitCode = -1;
    long peakKiB = 0;
};

PeakRun RunMeasured(const QString& program, const QStringList& arguments) {
    QList<QByteArray> strings{QFile::encodeName(program)};
    for (const QString& argument : arguments) strings.append(argument.toUtf8());
    std::vector<char*> argv;
    for (QByteArray& string : strings) argv.push_back(string.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    PeakRun run;
    if (posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        struct rusage usage {};
        if (::wait4(child, &status, 0, &usage) == child && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
        run.peakKiB = usage.ru_maxrss;
    }
    posix_spawn_file_actions_destroy(&actions);
    return run;
}

TEST_F(CliRecordSafety, AHistoryOfThreeHundredMegabytesIsReadInBoundedMemory) {
    ASSERT_EQ(Cli(Arguments(QStringLiteral("install"), QStringLiteral("1000"))).exitCode, 0);
    // 300 records of 1 MB each before the real one: each lists 8,000 files of a change long ago.
    QByteArray files;
    for (int i = 0; i < 8000; ++i)
        files += QStringLiteral(R"({"path":"old/dir/file%1.bin","existedBefore":true,"kept":false,"exists":true,)"
                                R"("size":12345,"md5":"0123456789abcdef0123456789abcdef"},)")
                     .arg(i, 6, 10, QLatin1Char('0'))
                     .toUtf8();
    files.chop(1);
    const QByteArray real = Install().Read(QStringLiteral(".kelvane/history"));
    {
        QFile history(Records(QStringLiteral("history")));
        ASSERT_TRUE(history.open(QIODevice::WriteOnly | QIODevice::Truncate));
        for (int number = 1; number <= 300; ++number)
            history.write(R"({"number":)" + QByteArray::number(number) +
                          R"(,"kind":"install","version":"900","end":"complete","backups":true,"files":[)" + files +
                          "]}\n");
        // The real install follows them, with the number after theirs.
        QJsonObject record = QJsonDocument::fromJson(real).object();
        record.insert(QStringLiteral("number"), 301);
        history.write(QJsonDocument(record).toJson(QJsonDocument::Compact) + '\n');
    }
    ASSERT_GT(QFileInfo(Records(QStringLiteral("history"))).size(), 300'000'000);
    const QString program = ExeDir() + QStringLiteral("/kelvane-cli");
    for (const QString& command : {QStringLiteral("history"), QStringLiteral("status"), QStringLiteral("install")}) {
        SCOPED_TRACE(command.toStdString());
        const PeakRun run = RunMeasured(program, Arguments(command));
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_LT(run.peakKiB, 64 * 1024);
    }
    EXPECT_EQ(Install().Read(QStringLiteral("data/c.txt")), "c of 1003");
}

TEST_F(CliRecordSafety, AnInstallWhoseRecordsLostTheirBackupsKeepsOnlyTheirSummaries) {
    // UndoKeep=1: each install prunes the backups of the one before, and with them its list of files.
    WriteSettings(QStringLiteral("UndoKeep=1\r\n"));
    ASSERT_EQ(Cli(Arguments(QStringLiteral("install"), QStringLiteral("1000"))).exitCode, 0);
    const CliRun second_install = Cli(Arguments(QStringLiteral("install"), QStringLiteral("1003")));
    ASSERT_EQ(second_install.exitCode, 0);
    // The install says so, on one line.
    EXPECT_TRUE(second_install.err.contains(QStringLiteral("Die Sicherung von Nr. 1 wurde entfernt (UndoKeep=1).\n")))
        << second_install.err.toStdString() << second_install.out.toStdString();
    const QList<QByteArray> lines = Install().Read(QStringLiteral(".kelvane/history")).trimmed().split('\n');
    ASSERT_EQ(lines.size(), 2);
    const QJsonObject first = QJsonDocument::fromJson(lines[0]).object();
    const QJsonObject second = QJsonDocument::fromJson(lines[1]).object();
    EXPECT_FALSE(first.contains(QStringLiteral("files")));
    EXPECT_TRUE(first.value(QStringLiteral("filesDropped")).toBool());
    EXPECT_EQ(first.value(QStringLiteral("replaced")).toInt(), 2);  // the summary stays
    EXPECT_EQ(second.value(QStringLiteral("files")).toArray().size(), 3);
    const CliRun history = Cli(Arguments(QStringLiteral("history")));
    // Both installs, and the origin, whose backups UndoKeep never prunes.
    ASSERT_EQ(history.OutLines().size(), 3) << history.out.toStdString();
    EXPECT_TRUE(history.OutLines()[1].startsWith(QStringLiteral("1\t"))) << history.out.toStdString();
    EXPECT_TRUE(history.OutLines()[2].startsWith(QStringLiteral("0\t"))) << history.out.toStdString();
    EXPECT_TRUE(history.OutLines()[2].contains(QStringLiteral("\torigin\tUrsprung\t"))) << history.out.toStdString();
}

// Another process installs into the target between this one's comparison and its commit.
class CliCrossingInstalls : public CliRecordSafety {
protected:
    // The image of data/c.txt of 1003 is held back until released, so the first install waits in its downloads.
    void HoldBackAnImage() {
        const SourceFile& held = v1003[2];
        const QByteArray image = GzipImage(held.content);
        Server().Serve(SourceImagePath(BasePath(1), QStringLiteral("1003"), held),
                       [this, image](const TestHttpServer::Request&) {
                           for (int i = 0; i < 3000 && !released_.load(); ++i)
                               std::this_thread::sleep_for(std::chrono::milliseconds(10));
                           return TestHttpServer::Response{.body = image};
                       });
    }

    // Starts the install of 1003 and returns once it has compared: when it asks for the held image.
    void StartHeldInstall(QProcess& install) {
        HoldBackAnImage();
        install.start(ExeDir() + QStringLiteral("/kelvane-cli"), Arguments(QStringLiteral("install")));
        ASSERT_TRUE(install.waitForStarted());
        const QByteArray held = QFile::encodeName(SourceImagePath(BasePath(1), QStringLiteral("1003"), v1003[2]));
        for (int i = 0; i < 500 && Server().RequestCount(held) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    std::atomic<bool> released_ = false;
};

TEST_F(CliCrossingInstalls, AnInstallOverAnInstallationChangedSinceItsComparisonWritesNothing) {
    QProcess first;
    StartHeldInstall(first);
    const CliRun second = Cli(Arguments(QStringLiteral("install"), QStringLiteral("1000")));
    ASSERT_EQ(second.exitCode, 0) << second.err.toStdString();
    const auto version1000 = ReadTree(InstallDir());
    released_ = true;
    ASSERT_TRUE(first.waitForFinished(60'000));
    const QString err = QString::fromUtf8(first.readAllStandardError());
    EXPECT_EQ(first.exitCode(), 4) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("wurde seit dem Vergleich verändert (2 Dateien, z. B. a.txt). Bitte "
                                            "erneut vergleichen.")))
        << err.toStdString();
    EXPECT_EQ(ReadTree(InstallDir()), version1000);  // one whole version, and the status says so truthfully
    const CliRun status = Cli(Arguments(QStringLiteral("status")));
    EXPECT_TRUE(status.out.contains(QStringLiteral("Version 1000"))) << status.out.toStdString();
    EXPECT_TRUE(status.out.contains(QStringLiteral("Alle Dateien sind so, wie sie geschrieben wurden.")));
}

TEST_F(CliCrossingInstalls, ChangesOutsideTheManifestDoNotStopTheInstall) {
    QProcess first;
    StartHeldInstall(first);
    Install().Write(QStringLiteral("saves/user.cfg"), "the user's own settings");
    released_ = true;
    ASSERT_TRUE(first.waitForFinished(60'000));
    EXPECT_EQ(first.exitCode(), 0) << first.readAllStandardError().toStdString();
    EXPECT_EQ(Install().Read(QStringLiteral("data/c.txt")), "c of 1003");
    EXPECT_EQ(Install().Read(QStringLiteral("saves/user.cfg")), "the user's own settings");
}

}  // namespace
}  // namespace kelvane::test
