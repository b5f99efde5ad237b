#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "base/Error.h"
#include "core/records/InstallHistory.h"
#include "core/records/InstallJournal.h"
#include "core/install/InstallPlan.h"
#include "core/install/InstallRecord.h"
#include "core/install/InstallSession.h"
#include "core/compare/LocalComparison.h"
#include "platform/FileSystem.h"
#include "support/ErrorMessageOf.h"
#include "support/GzipMembers.h"
#include "support/TempTree.h"

namespace kelvane {
namespace {

using test::TempTree;

// What a file of the installation is, down to the bits undo promises to give back.
struct FileState {
    QByteArray bytes;
    mode_t mode = 0;
    std::int64_t modifiedNs = 0;
    bool operator==(const FileState&) const = default;
};
using Snapshot = std::map<QString, FileState>;
using Version = std::vector<std::pair<QString, QByteArray>>;

void PrintTo(const FileState& state, std::ostream* out) {
    *out << state.bytes.size() << " bytes, mode " << std::oct << state.mode << std::dec << ", mtime "
         << state.modifiedNs;
}

struct stat StatOf(const QString& path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) info.st_ino = 0;
    return info;
}

// The installed files and their sizes and digests, as the journal and undo check them; with the record
// directory left out.
class InstallJournalTest : public ::testing::Test {
protected:
    QString Root() const { return tree_->Root(); }
    QString Path(const QString& relative) const { return tree_->Path(relative); }

    // Installs version into the tree the way the window and kelvane-cli do, the images handed straight to the
    // session: every file differs, so every row is installed. badRow gets a wrong MD5 and stops the install there.
    void Install(const Version& version, int undoKeep = 3, std::optional<std::size_t> badRow = std::nullopt,
                 const std::function<void()>& beforeCommit = {}) {
        std::vector<InstallRow> rows;
        std::vector<QByteArray> images;
        for (std::size_t i = 0; i < version.size(); ++i) {
            const auto& [path, content] = version[i];
            images.push_back(test::ZlibGzipMember(content));
            const ExpectedContent expected = ExpectedContentOf(badRow == i ? content + "x" : content);
            rows.push_back({path, QStringLiteral("common_client"), path + QStringLiteral(".gz"),
                            QString::number(images.back().size()), QString::number(content.size()), expected.md5});
        }
        InstallPlan plan = PlanInstall(rows, Root(), QStringLiteral("http://127.0.0.1:9/"), QStringLiteral("77"));
        plan.platform = QStringLiteral("win32");
        plan.undoKeep = undoKeep;
        InstallSession session(plan, spool_.Root());
        for (std::size_t i = 0; i < images.size(); ++i) {
            FileSystem::SpoolFile spool = session.NewSpoolFile();
            ASSERT_EQ(::pwrite(spool.Descriptor(), images[i].constData(), images[i].size(), 0), images[i].size());
            session.Downloaded(i, std::move(spool));
        }
        if (beforeCommit) beforeCommit();
        session.Commit(1234);
    }

    // Runs the install in a child process that the journal's observer kills with SIGKILL before step k.
    void KillInstallBeforeStep(int k, const Version& version, int undoKeep) {
        EXPECT_EXIT(
            {
                SetJournalStepObserver([k](std::size_t step) {
                    if (step == static_cast<std::size_t>(k)) ::raise(SIGKILL);
                });
                Install(version, undoKeep);
                std::_Exit(0);
            },
            ::testing::KilledBySignal(SIGKILL), "");
    }

    Snapshot Take() const {
        Snapshot snapshot;
        for (const QString& path : files_) {
            const struct stat info = StatOf(Path(path));
            if (info.st_ino == 0 || !S_ISREG(info.st_mode)) continue;
            snapshot[path] = {tree_->Read(path), info.st_mode & 07777,
                              std::int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec};
        }
        return snapshot;
    }

    // Lays out the old version: every fourth file is missing (the install creates it, every twentieth in
    // directories of its own), the rest carry assorted modes and an old mtime.
    Snapshot WriteOldVersion(int count) {
        static const mode_t kModes[] = {0644, 0755, 0600, 0640};
        files_.clear();
        for (int i = 0; i < count; ++i) {
            const QString path = i % 20 == 0   ? QStringLiteral("made/here/f%1").arg(i)
                                 : i % 10 == 9 ? QStringLiteral("sub/dir/f%1").arg(i)
                                               : QStringLiteral("f%1").arg(i);
            files_.push_back(path);
            if (i % 4 == 0) continue;
            tree_->Write(path, QByteArray("old ") + QByteArray::number(i) + QByteArray(i * 37, 'o'));
            ::chmod(QFile::encodeName(Path(path)).constData(), kModes[i % 4]);
            const timespec times[2] = {{1'500'000'000, 123'456'789}, {1'500'000'000 + i, 987'654'321}};
            ::utimensat(AT_FDCWD, QFile::encodeName(Path(path)).constData(), times, 0);
        }
        return Take();
    }

    Version NewVersion(const QByteArray& tag = "new") const {
        Version version;
        for (std::size_t i = 0; i < files_.size(); ++i)
            version.emplace_back(files_[i], tag + ' ' + QByteArray::number(static_cast<int>(i)) +
                                                QByteArray(static_cast<int>(i) * 53 % 4000, 'n'));
        return version;
    }

    // Bytes and modes only: an install gives every file a new mtime.
    ::testing::AssertionResult Holds(const Version& version, const Snapshot& old) const {
        const Snapshot now = Take();
        for (const auto& [path, content] : version) {
            const auto it = now.find(path);
            if (it == now.end()) return ::testing::AssertionFailure() << path.toStdString() << " is missing";
            if (it->second.bytes != content) return ::testing::AssertionFailure() << path.toStdString() << " differs";
            const auto before = old.find(path);
            const mode_t mode = before == old.end() ? 0644 : before->second.mode;
            if (it->second.mode != mode)
                return ::testing::AssertionFailure()
                       << path.toStdString() << " has mode " << std::oct << it->second.mode;
        }
        return ::testing::AssertionSuccess();
    }

    QJsonObject LastRecord() const {
        const std::vector<QJsonObject> records = ReadHistory(Root());
        return records.empty() ? QJsonObject() : records.back();
    }

    std::optional<TempTree> tree_{std::in_place};
    TempTree spool_;
    std::vector<QString> files_;
};

// A kill -9 of a child process at the k-th step of a 200-file install: the next run does the rest, the installation
// then is the new version byte for byte and mode for mode, and undo gives back the old one exactly. With backups a
// replaced file is swapped with its backup slot, so both names exist before and after its step: a step done before
// the kill is never done again (a second swap would put the old file back). Without backups every step is a rename
// and nothing is kept.
TEST_F(InstallJournalTest, AKillAtAnyRenameIsCompletedByTheNextRunAndUndoneAfter) {
    GTEST_FLAG_SET(death_test_style, "fast");
    constexpr int kFiles = 200;
    for (const int undoKeep : {3, 0}) {
        for (const int k : {0, 1, 2, 17, 64, 99, 100, 143, 198, 199, 200}) {
            SCOPED_TRACE(testing::Message() << "UndoKeep " << undoKeep << ", killed before step " << k);
            tree_.emplace();
            const Snapshot old = WriteOldVersion(kFiles);
            const Version fresh = NewVersion();
            KillInstallBeforeStep(k, fresh, undoKeep);
            ASSERT_TRUE(QFileInfo::exists(Path(QStringLiteral(".kelvane/journal"))));
            EXPECT_EQ(WaitingJournalSteps(Root()), std::optional<std::size_t>(kFiles - k));

            EXPECT_EQ(RecoverInterruptedInstall(Root()), kFiles - k);
            EXPECT_FALSE(QFileInfo::exists(Path(QStringLiteral(".kelvane/journal"))));
            EXPECT_TRUE(Holds(fresh, old));
            const QJsonObject record = LastRecord();
            EXPECT_EQ(record.value(QStringLiteral("recovered")).toInt(), kFiles - k);
            EXPECT_EQ(record.value(QStringLiteral("end")).toString(), QStringLiteral("complete"));
            EXPECT_EQ(ReadInstallationStatus(Root(), nullptr).changed, QStringList());
            EXPECT_EQ(RecoverInterruptedInstall(Root()), 0);
            if (undoKeep == 0) {
                EXPECT_FALSE(QFileInfo::exists(Path(QStringLiteral(".kelvane/backups/1"))));
                continue;
            }

            UndoChanges(Root(), std::nullopt, false, 3, nullptr);
            EXPECT_EQ(Take(), old);
            EXPECT_FALSE(QFileInfo::exists(Path(QStringLiteral("made"))));  // made by the install, empty again
        }
    }
}

// Killed right after a swap: the destination holds the new file and the slot the old one, both by their own
// inodes, and the step counts as done; the next run leaves the pair as it is.
TEST_F(InstallJournalTest, AKillBetweenASwapAndTheNextStepLeavesTheSwapDone) {
    GTEST_FLAG_SET(death_test_style, "fast");
    const Snapshot old = WriteOldVersion(8);
    const struct stat before = StatOf(Path(QStringLiteral("f2")));
    KillInstallBeforeStep(3, NewVersion(), 3);  // steps 1 and 2 (f1, f2) were swaps
    const struct stat slot = StatOf(Path(QStringLiteral(".kelvane/backups/1/2")));
    const struct stat placed = StatOf(Path(QStringLiteral("f2")));
    EXPECT_EQ(slot.st_ino, before.st_ino);
    EXPECT_NE(placed.st_ino, before.st_ino);
    EXPECT_EQ(tree_->Read(QStringLiteral("f2")), NewVersion()[2].second);
    EXPECT_EQ(WaitingJournalSteps(Root()), std::optional<std::size_t>(5));

    EXPECT_EQ(RecoverInterruptedInstall(Root()), 5);
    EXPECT_EQ(StatOf(Path(QStringLiteral("f2"))).st_ino, placed.st_ino);
    EXPECT_EQ(StatOf(Path(QStringLiteral(".kelvane/backups/1/2"))).st_ino, before.st_ino);
    EXPECT_TRUE(Holds(NewVersion(), old));
    UndoChanges(Root(), std::nullopt, false, 3, nullptr);
    EXPECT_EQ(Take(), old);
}

// The same for a kill during an undo: the next run completes the undo, which is then recorded like any other.
TEST_F(InstallJournalTest, AKillDuringAnUndoIsCompletedByTheNextRun) {
    GTEST_FLAG_SET(death_test_style, "fast");
    for (const int k : {0, 5, 29, 30}) {
        SCOPED_TRACE(k);
        tree_.emplace();
        const Snapshot old = WriteOldVersion(30);
        Install(NewVersion());
        EXPECT_EXIT(
            {
                SetJournalStepObserver([k](std::size_t step) {
                    if (step == static_cast<std::size_t>(k)) ::raise(SIGKILL);
                });
                UndoChanges(Root(), std::nullopt, false, 3, nullptr);
                std::_Exit(0);
            },
            ::testing::KilledBySignal(SIGKILL), "");
        EXPECT_EQ(RecoverInterruptedInstall(Root()), 30 - k);
        EXPECT_EQ(LastRecord().value(QStringLiteral("undoes")).toInt(), 1);
        // The directory the install made stays (the undo died before removing it); the files are the old ones.
        Snapshot now = Take();
        EXPECT_EQ(now, old);
    }
}

// A rename that fails part way (here a directory appeared where a file goes) stops the journal there: the rows before
// it are installed and recorded, no journal and no pending file stay, and undo takes back what was done.
TEST_F(InstallJournalTest, ARenameThatFailsStopsTheJournalAtItsRow) {
    const Snapshot old = WriteOldVersion(8);
    const Version fresh = NewVersion();
    const QString message = test::ErrorMessageOf([&] {
        Install(fresh, 3, std::nullopt, [&] {
            ::unlink(QFile::encodeName(Path(QStringLiteral("f3"))).constData());
            tree_->Write(QStringLiteral("f3/in-the-way"), "x");
        });
    });
    EXPECT_TRUE(message.contains(QStringLiteral("f3"))) << message.toStdString();
    EXPECT_TRUE(Holds(Version(fresh.begin(), fresh.begin() + 3), old));
    EXPECT_EQ(tree_->Read(QStringLiteral("f5")), old.at(QStringLiteral("f5")).bytes);
    const QJsonObject record = LastRecord();
    EXPECT_EQ(record.value(QStringLiteral("end")).toString(), QStringLiteral("stopped"));
    EXPECT_EQ(record.value(QStringLiteral("stoppedAt")).toInt(), 3);
    EXPECT_EQ(record.value(QStringLiteral("files")).toArray().size(), 3);
    EXPECT_FALSE(QFileInfo::exists(Path(QStringLiteral(".kelvane/journal"))));
    for (const QString& name : tree_->Entries())
        EXPECT_FALSE(name.contains(QStringLiteral(".kelvane-"))) << name.toStdString();

    UndoChanges(Root(), std::nullopt, false, 3, nullptr);
    Snapshot expected = old;
    expected.erase(QStringLiteral("f3"));  // the directory in its way stays
    EXPECT_EQ(Take(), expected);
}

// Two processes never run journals into one target at once: the second waits for the first's lock.
TEST_F(InstallJournalTest, TheTargetLockIsExclusive) {
    std::optional<TargetLock> first(std::in_place, Root(), true);
    std::atomic<bool> taken{false};
    std::thread second([&] {
        const TargetLock lock(Root(), false);
        taken = lock.Held();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(taken);
    first.reset();
    second.join();
    EXPECT_TRUE(taken);
}

TEST_F(InstallJournalTest, AFailureAtRowKLeavesTheRowsBeforeItInstalledAndUndoRestoresThem) {
    const Snapshot old = WriteOldVersion(10);
    const Version fresh = NewVersion();
    EXPECT_EQ(test::ErrorMessageOf([&] { Install(fresh, 3, 6); }).contains(QStringLiteral("MD5-Prüfsumme")), true);
    EXPECT_TRUE(Holds(Version(fresh.begin(), fresh.begin() + 6), old));
    for (std::size_t i = 6; i < files_.size(); ++i) {
        const auto before = old.find(files_[i]);
        const auto now = Take();
        EXPECT_EQ(now.count(files_[i]), old.count(files_[i])) << files_[i].toStdString();
        if (before != old.end()) {
            EXPECT_EQ(now.at(files_[i]), before->second);
        }
    }
    const QJsonObject record = LastRecord();
    EXPECT_EQ(record.value(QStringLiteral("end")).toString(), QStringLiteral("stopped"));
    EXPECT_EQ(record.value(QStringLiteral("stoppedAt")).toInt(), 6);
    EXPECT_TRUE(record.value(QStringLiteral("message")).toString().contains(QStringLiteral("f6")));
    EXPECT_EQ(record.value(QStringLiteral("files")).toArray().size(), 6);

    UndoChanges(Root(), std::nullopt, false, 3, nullptr);
    EXPECT_EQ(Take(), old);
}

TEST_F(InstallJournalTest, UndoRefusesAFileChangedSinceAndNamesItUnlessForced) {
    const Snapshot old = WriteOldVersion(8);
    const Version fresh = NewVersion();
    Install(fresh);
    tree_->Write(QStringLiteral("f3"), "edited by the user");
    ::unlink(QFile::encodeName(Path(QStringLiteral("f4"))).constData());

    const QString message = test::ErrorMessageOf([&] { UndoChanges(Root(), std::nullopt, false, 3, nullptr); });
    EXPECT_EQ(message, QStringLiteral("Seit Nr. 1 geändert: f3, f4. Es wurde nichts rückgängig gemacht; --force "
                                      "stellt trotzdem den Stand davor her."));
    EXPECT_EQ(tree_->Read(QStringLiteral("f1")), fresh[1].second);  // nothing taken back
    EXPECT_EQ(ReadInstallationStatus(Root(), nullptr).changed,
              (QStringList{QStringLiteral("f3"), QStringLiteral("f4")}));

    UndoChanges(Root(), std::nullopt, true, 3, nullptr);
    EXPECT_EQ(Take(), old);
}

// undo --to over several records looks at every file before the first is touched: a file the oldest of them wrote,
// changed since, refuses the whole undo, not just its own record after the newer ones were taken back.
TEST_F(InstallJournalTest, AnUndoOverSeveralRecordsIsRefusedWholeWhenAnOlderRecordsFileChanged) {
    WriteOldVersion(8);
    const Version first = NewVersion("v1");
    Install(first);
    const Version second(first.begin() + 1, first.end());  // the later installs leave f0's file alone
    Install(second);
    Version third = second;
    for (auto& [path, content] : third) content += " v3";
    Install(third);
    tree_->Write(first[0].first, "changed by hand");
    const Snapshot changed = Take();

    const QString message = test::ErrorMessageOf([&] { UndoChanges(Root(), 1, false, 3, nullptr); });
    EXPECT_TRUE(message.startsWith(QStringLiteral("Seit Nr. 1 geändert: %1.").arg(first[0].first)))
        << message.toStdString();
    EXPECT_EQ(Take(), changed);  // neither 3 nor 2 was taken back
    EXPECT_EQ(ReadHistory(Root()).size(), 3u);
}

TEST_F(InstallJournalTest, AnUndoIsRecordedAndARedoTakesItBack) {
    const Snapshot old = WriteOldVersion(12);
    const Version fresh = NewVersion();
    Install(fresh);
    const Snapshot installed = Take();

    const UndoResult first = UndoChanges(Root(), std::nullopt, false, 3, nullptr);
    EXPECT_EQ(first.undone, std::vector<int>{1});
    EXPECT_EQ(first.records, std::vector<int>{2});
    EXPECT_EQ(first.restored + first.removed, 12);
    EXPECT_EQ(first.removed, 3);  // made/here/f0, f4, f8 were created by the install
    EXPECT_EQ(Take(), old);

    // Nothing left to take back: a second undo does not toggle.
    EXPECT_TRUE(test::ErrorMessageOf([&] { UndoChanges(Root(), std::nullopt, false, 3, nullptr); })
                    .contains(QStringLiteral("keine Änderung mehr in Kraft")));
    RedoChange(Root(), false, 3, nullptr);
    EXPECT_EQ(Take(), installed);  // the very files the install wrote, mtimes included

    const std::vector<QJsonObject> records = ReadHistory(Root());
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].value(QStringLiteral("kind")).toString(), QStringLiteral("undo"));
    EXPECT_EQ(records[1].value(QStringLiteral("undoes")).toInt(), 1);
    EXPECT_EQ(records[2].value(QStringLiteral("kind")).toString(), QStringLiteral("redo"));
    EXPECT_EQ(records[2].value(QStringLiteral("undoes")).toInt(), 2);
    // The undo and the redo traded places with the backups of install 1: no directory of their own.
    EXPECT_FALSE(HasBackups(Root(), 2));
    EXPECT_FALSE(HasBackups(Root(), 3));
    EXPECT_TRUE(test::ErrorMessageOf([&] { RedoChange(Root(), false, 3, nullptr); })
                    .contains(QStringLiteral("keine Rücknahme, die sich wiederholen ließe")));

    // Back to before install 1 again: what has put it in place now is the redo (3).
    const UndoResult all = UndoChanges(Root(), 1, false, 3, nullptr);
    EXPECT_EQ(all.undone, std::vector<int>{3});
    EXPECT_EQ(Take(), old);
}

// The directories an install made go with its undo, come back with the undo of that undo, and go again; a kill
// between the undo's last file and its directories is completed by the next run.
TEST_F(InstallJournalTest, TheDirectoriesAnInstallMadeGoAndComeBackWithItsUndoAndRedo) {
    GTEST_FLAG_SET(death_test_style, "fast");
    WriteOldVersion(12);
    Install(NewVersion());
    ASSERT_TRUE(QFileInfo(Path(QStringLiteral("made/here"))).isDir());

    UndoChanges(Root(), std::nullopt, false, 3, nullptr);
    EXPECT_FALSE(QFileInfo::exists(Path(QStringLiteral("made"))));
    RedoChange(Root(), false, 3, nullptr);
    EXPECT_TRUE(QFileInfo(Path(QStringLiteral("made/here/f0"))).isFile());

    // Killed before the undo's first directory step (after its 12 file steps): the next run removes them.
    EXPECT_EXIT(
        {
            SetJournalStepObserver([](std::size_t step) {
                if (step == 12) ::raise(SIGKILL);
            });
            UndoChanges(Root(), std::nullopt, false, 3, nullptr);
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_FALSE(QFileInfo::exists(Path(QStringLiteral("made/here/f0"))));
    EXPECT_TRUE(QFileInfo(Path(QStringLiteral("made/here"))).isDir());
    EXPECT_EQ(RecoverInterruptedInstall(Root()), 0);  // no file was left to rename, only the directories
    EXPECT_FALSE(QFileInfo::exists(Path(QStringLiteral("made"))));
    // A directory something else came into stays.
    RedoChange(Root(), false, 3, nullptr);
    tree_->Write(QStringLiteral("made/here/mine.txt"), "the user's own");
    UndoChanges(Root(), std::nullopt, false, 3, nullptr);
    EXPECT_EQ(tree_->Read(QStringLiteral("made/here/mine.txt")), "the user's own");
}

TEST_F(InstallJournalTest, OnlyTheNewestUndoKeepInstallsKeepTheirBackups) {
    WriteOldVersion(6);
    for (const char* tag : {"v1", "v2", "v3", "v4"}) Install(NewVersion(tag), 2);
    for (int number = 1; number <= 4; ++number) EXPECT_EQ(HasBackups(Root(), number), number >= 3) << number;
    EXPECT_GT(BackupBytes(Root(), 4), 0);

    UndoChanges(Root(), std::nullopt, false, 2, nullptr);  // record 5 takes back 4, in 4's own backups
    EXPECT_EQ(tree_->Read(QStringLiteral("f1")), NewVersion("v3")[1].second);
    EXPECT_EQ(HasBackups(Root(), 3), true);  // an undo takes no slot
    EXPECT_EQ(HasBackups(Root(), 5), false);
    // Back to before 2: 3 can be taken back, 2 has no backups left; refused before anything is touched.
    const QString message = test::ErrorMessageOf([&] { UndoChanges(Root(), 2, false, 2, nullptr); });
    // Its backups went with its file list: the history keeps only what it did in sum.
    EXPECT_TRUE(message.startsWith(
        QStringLiteral("Nr. 2 lässt sich nicht rückgängig machen: von ihren Dateien gibt es keine Sicherung")))
        << message.toStdString();
    EXPECT_EQ(tree_->Read(QStringLiteral("f1")), NewVersion("v3")[1].second);

    // UndoKeep=0 links nothing and keeps nothing, not even the backups of earlier installs.
    Install(NewVersion("v5"), 0);
    EXPECT_FALSE(QFileInfo::exists(Path(QStringLiteral(".kelvane/backups/6"))));
    EXPECT_EQ(StatOf(Path(QStringLiteral("f1"))).st_nlink, 1u);
    for (int number = 1; number <= 6; ++number) EXPECT_FALSE(HasBackups(Root(), number)) << number;
}

TEST_F(InstallJournalTest, ABackupIsTheOldFileItselfNotACopy) {
    WriteOldVersion(4);
    const struct stat before = StatOf(Path(QStringLiteral("f1")));
    Install(NewVersion());
    const struct stat kept = StatOf(Path(QStringLiteral(".kelvane/backups/1/1")));
    EXPECT_EQ(kept.st_ino, before.st_ino);
    EXPECT_EQ(kept.st_dev, before.st_dev);
    EXPECT_EQ(kept.st_nlink, 2u);  // and the origin's name of it
    EXPECT_EQ(StatOf(Path(QStringLiteral(".kelvane/backups/0/0"))).st_ino, before.st_ino);
    EXPECT_NE(StatOf(Path(QStringLiteral("f1"))).st_ino, before.st_ino);
    EXPECT_FALSE(QFileInfo::exists(Path(QStringLiteral(".kelvane/backups/1/0"))));  // created: nothing kept
}

// Past half of the descriptor limit, pending files wait under a hidden name beside their destination. At the commit
// such a file is renamed to its backup slot (never over anything there) and swapped like an unnamed one.
TEST_F(InstallJournalTest, NamedPendingFilesAreSwappedFromTheirSlotsToo) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, which reads the lowered limit
    const auto installAndUndo = [this] {
        const rlimit limit{200, 200};  // 100 unnamed pending files, then named ones
        ::setrlimit(RLIMIT_NOFILE, &limit);
        const Snapshot old = WriteOldVersion(150);
        const struct stat before = StatOf(Path(QStringLiteral("f141")));
        Install(NewVersion());
        const bool swapped = StatOf(Path(QStringLiteral(".kelvane/backups/1/141"))).st_ino == before.st_ino;
        const bool installed = Holds(NewVersion(), old);
        UndoChanges(Root(), std::nullopt, false, 3, nullptr);
        std::_Exit(swapped && installed && Take() == old ? 0 : 1);
    };
    EXPECT_EXIT(installAndUndo(), ::testing::ExitedWithCode(0), "");
}

// A file with as many names as the file system allows cannot get one more. The install keeps it all the same: its
// swap needs no link, the backup is the old inode itself. An undo keeps the installed file by a link, so there the
// file is copied into the backups instead (bytes, mode and times), and undoing the undo gives it back exactly.
TEST_F(InstallJournalTest, AFileThatCannotBeLinkedIsKeptByTheSwapOrByACopy) {
    const Snapshot old = WriteOldVersion(4);
    TempTree oldNames;
    TempTree newNames;
    // Gives path names in names until the file system refuses one more; false when it never does.
    const auto giveAllNames = [this](const QString& relative, TempTree& names) {
        const QByteArray path = QFile::encodeName(Path(relative));
        for (int made = 0;
             ::link(path.constData(), QFile::encodeName(names.Path(QString::number(made))).constData()) == 0;)
            if (++made > 70'000) return false;
        return errno == EMLINK;
    };
    if (!giveAllNames(QStringLiteral("f1"), oldNames))
        GTEST_SKIP() << "this file system has no limit of names per file";
    const struct stat before = StatOf(Path(QStringLiteral("f1")));

    Install(NewVersion());
    const struct stat swapped = StatOf(Path(QStringLiteral(".kelvane/backups/1/1")));
    EXPECT_EQ(swapped.st_ino, before.st_ino);
    EXPECT_TRUE(LastRecord().value(QStringLiteral("files")).toArray()[1].toObject().value("kept").toBool());
    const Snapshot installed = Take();

    ASSERT_TRUE(giveAllNames(QStringLiteral("f1"), newNames));
    const struct stat installedF1 = StatOf(Path(QStringLiteral("f1")));
    UndoChanges(Root(), std::nullopt, false, 3, nullptr);
    EXPECT_EQ(Take(), old);
    // The undo traded f1 with its backup: the installed file is kept without a new name. It took the files back in
    // reverse order, so f1 is its third file.
    EXPECT_EQ(StatOf(Path(QStringLiteral(".kelvane/backups/1/1"))).st_ino, installedF1.st_ino);
    EXPECT_TRUE(LastRecord().value(QStringLiteral("files")).toArray()[2].toObject().value("kept").toBool());

    RedoChange(Root(), false, 3, nullptr);
    EXPECT_EQ(Take(), installed);
}

// A tmpfs mounted at a path for the life of the object; nothing when the mount is refused.
class ScopedTmpfs {
public:
    explicit ScopedTmpfs(const QString& path) : path_(QFile::encodeName(path)) {
        mounted_ = ::mkdir(path_.constData(), 0755) == 0 &&
                   ::mount("kelvane-test", path_.constData(), "tmpfs", 0, "size=16m") == 0;
    }
    ~ScopedTmpfs() {
        if (mounted_) ::umount2(path_.constData(), MNT_DETACH);
    }
    ScopedTmpfs(const ScopedTmpfs&) = delete;
    ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;
    bool Mounted() const { return mounted_; }

private:
    QByteArray path_;
    bool mounted_ = false;
};

// A destination directory on another mount than the record directory: its files cannot be named as backup slots (a
// link across mounts is refused), so they wait under a hidden name beside their destination, and a replaced one is
// kept by a copy; the files beside the record directory are still swapped. A kill at any step is completed as
// before, and undo gives every file back exactly.
TEST_F(InstallJournalTest, FilesOnAnotherMountAreKeptByACopyAndRenamed) {
    GTEST_FLAG_SET(death_test_style, "fast");
    constexpr int kFiles = 40;
    for (const int k : {-1, 0, 9, 10, 29, 39, 40}) {  // -1: not killed
        SCOPED_TRACE(k);
        tree_.emplace();
        const ScopedTmpfs mount(Path(QStringLiteral("sub")));  // sub/dir/f9, f19, ... live there
        if (!mount.Mounted()) GTEST_SKIP() << "no tmpfs can be mounted here (needs root)";
        const Snapshot old = WriteOldVersion(kFiles);
        const struct stat oldF1 = StatOf(Path(QStringLiteral("f1")));
        const struct stat oldF9 = StatOf(Path(QStringLiteral("sub/dir/f9")));
        ASSERT_NE(oldF1.st_dev, oldF9.st_dev);
        const Version fresh = NewVersion();
        if (k < 0) {
            Install(fresh);
        } else {
            KillInstallBeforeStep(k, fresh, 3);
            EXPECT_EQ(RecoverInterruptedInstall(Root()), kFiles - k);
        }
        EXPECT_TRUE(Holds(fresh, old));
        EXPECT_EQ(StatOf(Path(QStringLiteral(".kelvane/backups/1/1"))).st_ino, oldF1.st_ino);  // swapped
        const struct stat keptF9 = StatOf(Path(QStringLiteral(".kelvane/backups/1/9")));
        EXPECT_EQ(keptF9.st_dev, oldF1.st_dev);  // a copy beside the other backups
        EXPECT_EQ(keptF9.st_nlink, 1u);
        const QJsonArray files = LastRecord().value(QStringLiteral("files")).toArray();
        EXPECT_TRUE(files[9].toObject().value(QStringLiteral("kept")).toBool());
        for (const QString& name : tree_->Entries())
            EXPECT_FALSE(name.contains(QStringLiteral(".kelvane-"))) << name.toStdString();

        UndoChanges(Root(), std::nullopt, false, 3, nullptr);
        EXPECT_EQ(Take(), old);
    }
}

// A swap the kernel refuses (here: something is mounted over the destination, EBUSY) stops the journal at its row
// like a failed rename: the rows before it are installed, the slots of that row and the rows after it are removed
// (they held new files, not backups), and undo takes back what was done.
TEST_F(InstallJournalTest, ASwapThatFailsStopsTheJournalAtItsRow) {
    const Snapshot old = WriteOldVersion(8);
    const Version fresh = NewVersion();
    const TempTree elsewhere;
    const QByteArray over = QFile::encodeName(elsewhere.Write(QStringLiteral("over"), "mounted over f3"));
    const QByteArray f3 = QFile::encodeName(Path(QStringLiteral("f3")));
    if (::mount(over.constData(), f3.constData(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "no bind mount here (needs root)";
    const QString message = test::ErrorMessageOf([&] { Install(fresh); });
    ::umount2(f3.constData(), MNT_DETACH);

    EXPECT_TRUE(message.contains(QStringLiteral("f3"))) << message.toStdString();
    EXPECT_TRUE(Holds(Version(fresh.begin(), fresh.begin() + 3), old));
    const QJsonObject record = LastRecord();
    EXPECT_EQ(record.value(QStringLiteral("end")).toString(), QStringLiteral("stopped"));
    EXPECT_EQ(record.value(QStringLiteral("stoppedAt")).toInt(), 3);
    EXPECT_EQ(tree_->Entries(QStringLiteral(".kelvane/backups/1")), (QStringList{"1", "2"}));
    EXPECT_FALSE(QFileInfo::exists(Path(QStringLiteral(".kelvane/journal"))));

    UndoChanges(Root(), std::nullopt, false, 3, nullptr);
    EXPECT_EQ(Take(), old);
}

// A destination removed after the journal was written has nothing to swap with: its new file goes in by a rename,
// the record says nothing was kept for it, and undo refuses by name instead of "restoring" it from an empty slot.
TEST_F(InstallJournalTest, ADestinationGoneBeforeItsSwapIsRenamedAndRecordedAsNotKept) {
    WriteOldVersion(6);
    SetJournalStepObserver([this](std::size_t step) {
        if (step == 2) ::unlink(QFile::encodeName(Path(QStringLiteral("f2"))).constData());
    });
    Install(NewVersion());
    SetJournalStepObserver({});
    EXPECT_EQ(tree_->Read(QStringLiteral("f2")), NewVersion()[2].second);
    const QJsonArray files = LastRecord().value(QStringLiteral("files")).toArray();
    EXPECT_TRUE(files[1].toObject().value(QStringLiteral("kept")).toBool());
    EXPECT_FALSE(files[2].toObject().value(QStringLiteral("kept")).toBool());
    EXPECT_FALSE(QFileInfo::exists(Path(QStringLiteral(".kelvane/backups/1/2"))));
    const QString message = test::ErrorMessageOf([&] { UndoChanges(Root(), std::nullopt, false, 3, nullptr); });
    EXPECT_TRUE(message.startsWith(QStringLiteral("Nr. 1 lässt sich nicht rückgängig machen: von f2 gibt es keine")))
        << message.toStdString();
}

// Another process puts a directory where a file goes in the instant between the commit's look at the destination
// and its swap: the swap moves that directory into the backups. Dropping those backups later must not take the
// directory's files with them.
TEST_F(InstallJournalTest, ADirectorySwappedIntoTheBackupsSurvivesTheirRemoval) {
    WriteOldVersion(6);
    SetJournalStepObserver([this](std::size_t step) {
        if (step != 2) return;
        ::unlink(QFile::encodeName(Path(QStringLiteral("f2"))).constData());
        tree_->Write(QStringLiteral("f2/someone else's"), "not ours");
    });
    Install(NewVersion());
    SetJournalStepObserver({});
    EXPECT_EQ(tree_->Read(QStringLiteral("f2")), NewVersion()[2].second);
    ASSERT_EQ(tree_->Read(QStringLiteral(".kelvane/backups/1/2/someone else's")), "not ours");

    Install(NewVersion("v2"), 1);  // keeps the backups of this install only: those of the first go
    EXPECT_FALSE(QFileInfo::exists(Path(QStringLiteral(".kelvane/backups/1/1"))));
    EXPECT_EQ(tree_->Read(QStringLiteral(".kelvane/backups/1/2/someone else's")), "not ours");
    EXPECT_TRUE(QFileInfo::exists(Path(QStringLiteral(".kelvane/backups/2/1"))));
}

// A commit that died after naming its files as backup slots but before its journal leaves them in a backup
// directory whose number no record has. The next change with that number clears it first: nothing left there is
// taken for a backup of the new change.
TEST_F(InstallJournalTest, SlotsLeftByACommitThatDiedBeforeItsJournalAreNotTakenForBackups) {
    const Snapshot old = WriteOldVersion(6);
    for (const char* slot : {".kelvane/backups/1/1", ".kelvane/backups/1/2", ".kelvane/backups/1/99"})
        tree_->Write(QString::fromLatin1(slot), "left by a dead process");
    const struct stat before = StatOf(Path(QStringLiteral("f1")));
    Install(NewVersion());
    EXPECT_EQ(StatOf(Path(QStringLiteral(".kelvane/backups/1/1"))).st_ino, before.st_ino);
    EXPECT_FALSE(QFileInfo::exists(Path(QStringLiteral(".kelvane/backups/1/99"))));

    tree_->Write(QStringLiteral(".kelvane/backups/1/0"), "left by a dead undo");  // the empty slot of created f0
    UndoChanges(Root(), std::nullopt, false, 3, nullptr);
    EXPECT_EQ(Take(), old);
    RedoChange(Root(), false, 3, nullptr);
    EXPECT_TRUE(Holds(NewVersion(), old));
}

TEST_F(InstallJournalTest, NoManifestRowReachesTheRecordDirectory) {
    for (const QString& path : {QStringLiteral(".kelvane/journal"), QStringLiteral(".kelvane"),
                                QStringLiteral(".KELVANE/history"), QStringLiteral(".Kelvane/backups/1/0")}) {
        const std::vector<InstallRow> rows{{path, QStringLiteral("common_client"), QStringLiteral("x.gz"),
                                            QStringLiteral("10"), QStringLiteral("1"), QString(32, u'0')}};
        EXPECT_EQ(test::ErrorMessageOf([&] { PlanInstall(rows, Root(), QStringLiteral("http://h/"), "1"); }),
                  QStringLiteral("Der Dateipfad \u201e%1\u201c zielt auf das Verzeichnis \u201e.kelvane\u201c, in dem "
                                 "Kelvane das Protokoll und die Sicherungen der Installation führt. Es wurde nichts "
                                 "installiert.")
                      .arg(path));
    }
    // The comparison never reads it either; a directory of that name further down is an ordinary one.
    tree_->Write(QStringLiteral(".kelvane/history"), "{}\n");
    EXPECT_FALSE(InspectLocalFile(Root(), QStringLiteral(".kelvane/history")).exists);
    EXPECT_TRUE(IsSafeRelativePath(QStringLiteral("sub/.kelvane/x")));
}

TEST_F(InstallJournalTest, AJournalThatLeavesTheInstallationIsRefusedUntouched) {
    tree_->Write(QStringLiteral(".a.kelvane-ABCDEF"), "pending");
    for (const QByteArray& step : {QByteArray(R"({"from":".a.kelvane-ABCDEF","to":"../outside","keep":""})"),
                                   QByteArray(R"({"from":"../../etc/passwd","to":"a","keep":""})"),
                                   QByteArray(R"({"from":".a.kelvane-ABCDEF","to":"a","keep":"../kept"})"),
                                   QByteArray(R"({"from":".a.kelvane-ABCDEF","to":".kelvane/history","keep":""})"),
                                   // A swap only ever trades a name with our own backup slot, which it names twice.
                                   QByteArray(R"({"from":".a.kelvane-ABCDEF","to":"a","keep":".a.kelvane-ABCDEF",)"
                                              R"("swap":{"device":"1","inode":"2"}})"),
                                   QByteArray(R"({"from":".kelvane/backups/1/0","to":"a","keep":"",)"
                                              R"("swap":{"device":"1","inode":"2"}})"),
                                   QByteArray(R"({"from":".kelvane/backups/1/0","to":".kelvane/lock",)"
                                              R"("keep":".kelvane/backups/1/0","swap":{"device":"1","inode":"2"}})"),
                                   QByteArray(R"({"from":".kelvane/backups/1/0","to":"../a",)"
                                              R"("keep":".kelvane/backups/1/0","swap":{"device":"1","inode":"2"}})"),
                                   QByteArray(R"({"from":".kelvane/backups/1/0","to":"a",)"
                                              R"("keep":".kelvane/backups/1/0","swap":{"inode":2}})")}) {
        tree_->Write(QStringLiteral(".kelvane/journal"), R"({"record":{"number":1},"steps":[)" + step + "]}");
        const QString message = test::ErrorMessageOf([&] { RecoverInterruptedInstall(Root()); });
        EXPECT_TRUE(message.contains(QStringLiteral("nicht lesbar"))) << message.toStdString();
        EXPECT_EQ(tree_->Read(QStringLiteral(".a.kelvane-ABCDEF")), "pending");
    }
}

// Root installing into a user's installation leaves the records to that user, who can then install and undo too.
TEST_F(InstallJournalTest, RootLeavesTheRecordsToTheTargetsOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give files away";
    WriteOldVersion(3);
    ASSERT_EQ(::chown(QFile::encodeName(Root()).constData(), 4321, 4322), 0);
    Install(NewVersion());
    for (const QString& path :
         {QStringLiteral(".kelvane"), QStringLiteral(".kelvane/lock"), QStringLiteral(".kelvane/history"),
          QStringLiteral(".kelvane/backups"), QStringLiteral(".kelvane/backups/1")}) {
        const struct stat info = StatOf(Path(path));
        EXPECT_EQ(info.st_uid, 4321u) << path.toStdString();
        EXPECT_EQ(info.st_gid, 4322u) << path.toStdString();
    }
}

TEST_F(InstallJournalTest, AnInstallRecordsWhatItDid) {
    WriteOldVersion(5);
    Install(NewVersion());
    const QJsonObject record = LastRecord();
    EXPECT_EQ(record.value(QStringLiteral("number")).toInt(), 1);
    EXPECT_EQ(record.value(QStringLiteral("kind")).toString(), QStringLiteral("install"));
    EXPECT_EQ(record.value(QStringLiteral("version")).toString(), QStringLiteral("77"));
    EXPECT_EQ(record.value(QStringLiteral("platform")).toString(), QStringLiteral("win32"));
    EXPECT_EQ(record.value(QStringLiteral("source")).toString(), QStringLiteral("http://127.0.0.1:9/"));
    EXPECT_EQ(record.value(QStringLiteral("bytesDownloaded")).toInt(), 1234);
    EXPECT_EQ(record.value(QStringLiteral("replaced")).toInt(), 3);
    EXPECT_EQ(record.value(QStringLiteral("created")).toInt(), 2);
    EXPECT_EQ(record.value(QStringLiteral("end")).toString(), QStringLiteral("complete"));
    // Only what the install made, relative to the target (the target's own files once listed its path as well).
    EXPECT_EQ(record.value(QStringLiteral("directories")).toArray(),
              QJsonArray::fromStringList({QStringLiteral("made"), QStringLiteral("made/here")}));
    EXPECT_FALSE(QFileInfo::exists(Path(QStringLiteral(".kelvane/journal"))));
    EXPECT_EQ(tree_->Entries(), (QStringList{"f1", "f2", "f3", "f4", "made"}));
}

// Undo steps back through the changes in effect and redo forward again, as an editor's Ctrl+Z and Ctrl+Y: each
// step leaves the installation exactly as it was at that point (bytes, modes, mtimes), and neither takes a backup
// directory of its own. A new install ends what could be redone.
TEST_F(InstallJournalTest, UndoUndoRedoWalksTheChangesBackAndForthByteForByte) {
    std::vector<Snapshot> states{WriteOldVersion(24)};
    for (const char* tag : {"v1", "v2", "v3"}) {
        Install(NewVersion(tag));
        states.push_back(Take());
    }
    enum class Way { Undo, Redo };
    const struct {
        Way way;
        std::size_t state;  // the index in states the step leaves
    } walk[] = {{Way::Undo, 2}, {Way::Undo, 1}, {Way::Redo, 2}, {Way::Undo, 1}, {Way::Undo, 0},
                {Way::Redo, 1}, {Way::Redo, 2}, {Way::Redo, 3}, {Way::Undo, 2}};
    for (std::size_t i = 0; i < std::size(walk); ++i) {
        SCOPED_TRACE(i);
        const UndoResult result = walk[i].way == Way::Undo ? UndoChanges(Root(), std::nullopt, false, 3, nullptr)
                                                           : RedoChange(Root(), false, 3, nullptr);
        ASSERT_EQ(result.records.size(), 1u);
        EXPECT_FALSE(HasBackups(Root(), result.records[0]));
        EXPECT_EQ(Take(), states[walk[i].state]);
    }
    for (int number = 1; number <= 3; ++number) EXPECT_TRUE(HasBackups(Root(), number)) << number;

    Install(NewVersion("v4"));
    const Snapshot fourth = Take();
    EXPECT_TRUE(test::ErrorMessageOf([&] { RedoChange(Root(), false, 3, nullptr); })
                    .contains(QStringLiteral("nach einer neuen Installation nicht mehr")));
    UndoChanges(Root(), std::nullopt, false, 3, nullptr);
    EXPECT_EQ(Take(), states[2]);
    RedoChange(Root(), false, 3, nullptr);
    EXPECT_EQ(Take(), fourth);
}

// The origin, the state before Kelvane first touched the target, survives any number of installs with UndoKeep=1,
// also for files that only a later install touched first; undo --to 0 gives it back exactly, and a redo takes that
// back.
TEST_F(InstallJournalTest, TheOriginSurvivesTenInstallsWithUndoKeepOne) {
    const Snapshot origin = WriteOldVersion(24);
    for (int k = 1; k <= 10; ++k) {
        const Version all = NewVersion(QByteArray("v") + QByteArray::number(k));
        // Each install touches two more files than the one before: most are touched first by a later install.
        Install(Version(all.begin(), all.begin() + std::min<std::size_t>(all.size(), 2 * k + 2)), 1);
    }
    const Snapshot tenth = Take();
    for (int number = 1; number <= 9; ++number) EXPECT_FALSE(HasBackups(Root(), number)) << number;
    EXPECT_TRUE(HasBackups(Root(), 0));

    // The installs before the last can no longer be taken back one by one; the origin still can.
    EXPECT_TRUE(test::ErrorMessageOf([&] { UndoChanges(Root(), 1, false, 1, nullptr); })
                    .contains(QStringLiteral("undo --to 0")));
    const UndoResult back = UndoChanges(Root(), 0, false, 1, nullptr);
    EXPECT_EQ(back.undone, std::vector<int>{0});
    EXPECT_EQ(Take(), origin);
    EXPECT_FALSE(QFileInfo::exists(Path(QStringLiteral("made"))));
    EXPECT_TRUE(LastRecord().value(QStringLiteral("toOrigin")).toBool());
    EXPECT_TRUE(test::ErrorMessageOf([&] { UndoChanges(Root(), std::nullopt, false, 1, nullptr); })
                    .contains(QStringLiteral("keine Änderung mehr in Kraft")));

    RedoChange(Root(), false, 1, nullptr);
    EXPECT_EQ(Take(), tenth);
    // And again: the origin's backups are still whole.
    UndoChanges(Root(), 0, false, 1, nullptr);
    EXPECT_EQ(Take(), origin);
}

// The check that a file is still as a change left it reads a file only where its status moved: a shortcut must not
// change what it finds. Each case installs afresh, then changes the installed file (or leaves it).
TEST_F(InstallJournalTest, TheUnchangedFileCheckLooksAtTheStatusAndReadsOnlyWhereItMoved) {
    const QString file = QStringLiteral("f1");
    const auto putMtimeBack = [this](const QString& path, const struct stat& was) {
        const timespec times[2] = {was.st_atim, was.st_mtim};
        ::utimensat(AT_FDCWD, QFile::encodeName(Path(path)).constData(), times, AT_SYMLINK_NOFOLLOW);
    };
    const auto sameSize = [this, &file] {
        QByteArray bytes = tree_->Read(file);
        bytes[0] = bytes[0] == 'x' ? 'y' : 'x';
        return bytes;
    };
    const auto replaceBy = [&](const QByteArray& bytes) {
        const struct stat was = StatOf(Path(file));
        tree_->Write(QStringLiteral("copy"), bytes);
        ::chmod(QFile::encodeName(Path(QStringLiteral("copy"))).constData(), was.st_mode & 07777);
        putMtimeBack(QStringLiteral("copy"), was);
        ::rename(QFile::encodeName(Path(QStringLiteral("copy"))).constData(), QFile::encodeName(Path(file)).constData());
    };
    const struct {
        const char* name;
        std::function<void()> change;
        bool changed;
    } cases[] = {
        {"untouched", [] {}, false},
        {"other bytes of the same size, mtime put back",
         [&] {
             const struct stat was = StatOf(Path(file));
             tree_->Write(file, sameSize());
             putMtimeBack(file, was);
         },
         true},
        {"the same bytes, a new mtime",
         [&] {
             const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
             ::utimensat(AT_FDCWD, QFile::encodeName(Path(file)).constData(), times, 0);
         },
         false},
        {"only the mode", [&] { ::chmod(QFile::encodeName(Path(file)).constData(), 0600); }, false},
        {"replaced by a copy, bytes, mode and mtime the same", [&] { replaceBy(tree_->Read(file)); }, false},
        {"replaced by other bytes of the same size, mode and mtime the same", [&] { replaceBy(sameSize()); }, true},
        {"a link in its place",
         [&] {
             ::unlink(QFile::encodeName(Path(file)).constData());
             ASSERT_EQ(::symlink("f2", QFile::encodeName(Path(file)).constData()), 0);
         },
         true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        tree_.emplace();
        WriteOldVersion(8);
        Install(NewVersion());
        const QJsonObject entry = LastRecord().value(QStringLiteral("files")).toArray()[1].toObject();
        ASSERT_EQ(entry.value(QStringLiteral("path")).toString(), file);
        // The status it left, so that a check need not read it. (Where the file's content was written in the very
        // tick of its rename, none is noted and the file is read.)
        if (!entry.contains(QStringLiteral("left"))) GTEST_SKIP() << "the install wrote and renamed within one tick";
        // The file system stamps times from a coarse clock: a change in the very tick of the install could keep its
        // ctime, the limit of any check by status (the digest cache's too).
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        test.change();
        EXPECT_EQ(ReadInstallationStatus(Root(), nullptr).changed.contains(file), test.changed);
        const QString refusal = test::ErrorMessageOf([&] { UndoChanges(Root(), std::nullopt, false, 3, nullptr); });
        EXPECT_EQ(refusal.startsWith(QStringLiteral("Seit Nr. 1 geändert: f1.")), test.changed)
            << refusal.toStdString();
    }
}

}  // namespace
}  // namespace kelvane
