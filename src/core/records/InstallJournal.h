#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "platform/DirectoryWalk.h"

namespace kelvane {

// The installation's record directory, `<target>/.kelvane`: the journal, the history, the backups and the lock.
// It lies on the file system of the installed files, so a backup is a hard link, not a copy.
QString RecordDirectory(const QString& target);

// A path relative to the target ("/" between parts) as a full local path.
QString TargetPath(const QString& target, const QString& relativePath);

// The target and its record directory, each opened once as a directory: every record is reached relative to them
// and never through a symbolic link. Anyone who may write the installation may plant links or files in it, so the
// record directory and what is read from it are trusted only when the target's owner, the user Kelvane runs as or
// root owns them and nobody else may write them (unless the target itself lets group or others write); anything
// else is refused with a German message naming it, before anything is done.
class TargetRecords {
public:
    // With create, makes the record directory when it is missing (with the target's permission bits, as the umask
    // lets them; root gives it to the target's owner) and fails with a German message when it cannot; without, a
    // target that has no record directory gives Exists() false. A target that does not exist fails only with
    // create.
    TargetRecords(const QString& target, bool create);

    const QString& Target() const { return target_; }
    bool Exists() const { return records_.IsOpen(); }
    int TargetDescriptor() const { return target_fd_.Get(); }
    int Descriptor() const { return records_.Get(); }

    // Opens the record file name (a name in the record directory, or a path below it such as "backups/3") with
    // flags, never following a link, and checks it as the directory is checked (and that it is a regular file).
    // -1 with errno set when it cannot be opened (ENOENT when it is missing); a record that is not to be trusted
    // fails with a German message.
    int OpenFile(const char* name, int flags, mode_t mode = 0666) const;
    // Opens (with create: makes) the directory relativePath below the record directory, checked the same way.
    // Nothing when it is missing and not to be made.
    std::optional<FileSystem::Descriptor> OpenDirectory(const QByteArray& relativePath, bool create) const;

    // Root leaves what it makes among the records to the target's owner, as installed files keep theirs; otherwise
    // the user could no longer take the lock, append to the history or prune the backups. Does nothing for
    // anyone else. fd is what was just opened or made.
    void GiveToTargetOwner(int fd) const;
    // Whether the owner of a file among the records is one the records trust (the target's owner, the user we run
    // as, root): a backup that another user gave us is not brought back.
    bool OwnedAsTrusted(const struct stat& info) const;
    // Fails with a German message naming path when the status of a record is not to be trusted.
    void CheckTrusted(const struct stat& info, const QString& path) const;

private:
    QString target_;
    FileSystem::Descriptor target_fd_;
    FileSystem::Descriptor records_;
    uid_t targetOwner_ = 0;
    gid_t targetGroup_ = 0;
    mode_t targetMode_ = 0;
};

// The exclusive lock on a target's records (flock on `.kelvane/lock`), so that two processes never interleave two
// journals, a roll-forward or an undo. Released with the object, or by the kernel when the process dies. Holds the
// target's records open; everything done with the lock held goes through them.
class TargetLock {
public:
    // create as for TargetRecords: without it, a target that has no record directory holds no lock (Held() is
    // false) and nothing is created.
    TargetLock(const QString& target, bool create);
    ~TargetLock();
    TargetLock(const TargetLock&) = delete;
    TargetLock& operator=(const TargetLock&) = delete;

    bool Held() const { return fd_ >= 0; }
    const TargetRecords& Records() const { return records_; }
    const QString& Target() const { return records_.Target(); }

private:
    TargetRecords records_;
    int fd_ = -1;
};

// Why a walk below the target stopped at place (relative to it), for the user: a link it would not follow (ELOOP),
// something else than a directory on the way (ENOTDIR), or the system's reason. Ends with "Es wurde nichts
// geändert."
QString RefusedPathMessage(const QString& target, const QString& place, int error);

// Refuses, with RefusedPathMessage, a directory below the target on whose way lies a link that neither the user we
// run as nor root made: the install writes its files only where the journal will be allowed to put them. Missing
// directories are fine (the install makes them).
void CheckWayBelowTarget(const QString& target, const QStringList& relativeDirectories);

// Which file a name holds: its file system and inode.
struct FileIdentity {
    quint64 device = 0;
    quint64 inode = 0;
    bool operator==(const FileIdentity&) const = default;
};
// An identity as the records write it (decimal text: a JSON number would round those above 2^53); nothing when
// value is not one.
QJsonObject FileIdentityJson(const FileIdentity& identity);
std::optional<FileIdentity> FileIdentityOf(const QJsonValue& value);

// One step of a journalled change, every path relative to the target.
struct JournalStep {
    QString from;  // what takes to's place by a rename; empty when to is removed
    QString to;
    QString keep;  // where to's content before the step is kept by a hard link; empty for none
    // Set when from is to's backup slot (keep == from) and the step swaps the two names in one call, leaving to's
    // old file in the slot: the new file in from. Both names exist before and after a swap, so a run after a crash
    // tells a swap still waiting by the slot still holding this file.
    std::optional<FileIdentity> swap;
    // Set when to is a directory that the step removes (from and keep empty), when it is empty: the undo of an
    // install takes the directories it made. One that holds anything stays, and the step counts as done.
    bool directory = false;
};

// A change to an installation that survives a crash at any point: the steps, and the history record appended
// once every step is done. The record's "files" array holds one entry per file step, in step order; the steps that
// remove directories come after them.
struct Journal {
    std::vector<JournalStep> steps;
    QJsonObject record;
};

// Makes `.kelvane/backups/<number>` ready for a change's backups, with the lock held: whatever a change that died
// before its journal left there (its number was never recorded, so nothing refers to it) goes first.
void PrepareBackupDirectory(const TargetLock& lock, int number);

// Whether the file system of the target's backup directory for number (prepared) swaps two names in one call; asked
// of it with two empty directories made there for the purpose.
bool BackupDirectorySwapsNames(const TargetLock& lock, int number);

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
// Every path of a step is reached below the target one name at a time: through the installation's directories and
// the links its user or root made (a user's own link to another disk keeps working), through no link at all inside
// the record directory. A step whose path passes a link of another user, or names a backup that is a link or not a
// regular file, refuses the whole journal with a German message naming it before its first step.
void RunJournal(const TargetLock& lock, Journal& journal, const std::function<void()>& beforeWrite = {});

// Completes a journal that a process left when it died (the lock held or taken here): the steps not yet done are
// done, the directories flushed, the record appended unless it is there already. Returns how many steps it did
// (0 when there was no journal). A journal that names a path outside the installation, or that cannot be read, is
// an error naming it; nothing is done then.
int RecoverInterruptedInstall(const QString& target);
int RecoverInterruptedInstallLocked(const TargetLock& lock);

// What the window and kelvane-cli say once they have completed files files of an interrupted install.
QString RecoveredInstallMessage(const QString& target, int files);

// A journal waiting to be completed, read without the lock and without changing anything: how many of its steps
// are still to do; nothing when there is none.
std::optional<std::size_t> WaitingJournalSteps(const QString& target);

// Whether the record directory holds the draft of a journal (`journal.new`) of a process that died before it was
// renamed into place (nobody holds the lock): nothing was done by it, and the next run that takes the lock removes
// it.
bool DeadJournalDraft(const QString& target);

// Called before step i of every journal this process runs, and with the number of steps after the last one; a test
// stops the process there as a crash or a kill would. None by default.
using JournalStepObserver = std::function<void(std::size_t step)>;
void SetJournalStepObserver(JournalStepObserver observer);

}  // namespace kelvane
