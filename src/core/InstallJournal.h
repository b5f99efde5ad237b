#pragma once

#include <QJsonObject>
#include <QString>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace kelvane {

// The installation's record directory, `<target>/.kelvane`: the journal, the history, the backups and the lock.
// It lies on the file system of the installed files, so a backup is a hard link, not a copy.
QString RecordDirectory(const QString& target);

// A path relative to the target ("/" between parts) as a full local path.
QString TargetPath(const QString& target, const QString& relativePath);

// Root installing into a user's installation leaves what it creates in the record directory to the target's owner,
// as installed files keep theirs; otherwise the user could no longer take the lock, append to the history or prune
// the backups. Does nothing for anyone else.
void GiveToTargetOwner(const QString& target, const QString& path);

// Creates a directory below the record directory (relative to the target), with the parents it needs.
void CreateRecordDirectory(const QString& target, const QString& relativePath);

// The exclusive lock on a target's records (flock on `.kelvane/lock`), so that two processes never interleave two
// journals, a roll-forward or an undo. Released with the object, or by the kernel when the process dies.
class TargetLock {
public:
    // With create, makes the record directory when it is missing (with the target's permission bits, as the
    // umask lets them) and fails with a German message when it cannot; without, a target that has no record
    // directory holds no lock (Held() is false) and nothing is created.
    TargetLock(const QString& target, bool create);
    ~TargetLock();
    TargetLock(const TargetLock&) = delete;
    TargetLock& operator=(const TargetLock&) = delete;

    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Which file a name holds: its file system and inode.
struct FileIdentity {
    quint64 device = 0;
    quint64 inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// One step of a journalled change, every path relative to the target.
struct JournalStep {
    QString from;  // what takes to's place by a rename; empty when to is removed
    QString to;
    QString keep;  // where to's content before the step is kept by a hard link; empty for none
    // Set when from is to's backup slot (keep == from) and the step swaps the two names in one call, leaving to's
    // old file in the slot: the new file in from. Both names exist before and after a swap, so a run after a crash
    // tells a swap still waiting by the slot still holding this file.
    std::optional<FileIdentity> swap;
};

// A change to an installation that survives a crash at any point: the steps, and the history record appended
// once every step is done. The record's "files" array holds one entry per step, in step order.
struct Journal {
    std::vector<JournalStep> steps;
    QJsonObject record;
};

// Makes `.kelvane/backups/<number>` ready for a change's backups, with the lock held: whatever a change that died
// before its journal left there (its number was never recorded, so nothing refers to it) goes first.
void PrepareBackupDirectory(const QString& target, int number);

// Whether the file system of the target's backup directory for number (prepared) swaps two names in one call; asked
// of it with two empty directories made there for the purpose.
bool BackupDirectorySwapsNames(const QString& target, int number);

// Runs a journal with the target's lock held: writes it and flushes it (and everything written before it, so
// every file a step names is on the disk) before the first step, keeps the old files (links, then a flush of
// their directory), runs the steps in order, flushes every directory a step changed, appends the record to the
// history and removes the journal. A swap step keeps nothing before it runs: the swap itself keeps the old file. If
// the destination has gone since the journal was written, its new file is renamed there and nothing is kept. A
// step that fails stops there: the record then lists the steps done and says
// where it stopped and why, the journal goes, and the failure is raised as a RowFailure of the step's index.
// beforeWrite, when given, runs once the journal's text is made and before it is written: a caller whose flush of
// the named files is still running waits for it there (and its failure stops the journal before anything is
// written), so that the text is made while the disk works.
void RunJournal(const QString& target, Journal& journal, const std::function<void()>& beforeWrite = {});

// Completes a journal that a process left when it died (the lock held or taken here): the steps not yet done are
// done, the directories flushed, the record appended unless it is there already. Returns how many steps it did
// (0 when there was no journal). A journal that names a path outside the installation, or that cannot be read, is
// an error naming it; nothing is done then.
int RecoverInterruptedInstall(const QString& target);
int RecoverInterruptedInstallLocked(const QString& target);

// What the window and kelvane-cli say once they have completed files files of an interrupted install.
QString RecoveredInstallMessage(const QString& target, int files);

// A journal waiting to be completed, read without the lock and without changing anything: how many of its steps
// are still to do; nothing when there is none.
std::optional<std::size_t> WaitingJournalSteps(const QString& target);

// Called before step i of every journal this process runs, and with the number of steps after the last one; a test
// stops the process there as a crash or a kill would. None by default.
using JournalStepObserver = std::function<void(std::size_t step)>;
void SetJournalStepObserver(JournalStepObserver observer);

}  // namespace kelvane
