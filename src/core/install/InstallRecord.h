#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include "core/install/InstallPlan.h"
#include "platform/FileSystem.h"

namespace kelvane {

class DigestCache;

// The commit found the installation changed since its comparison (another process installed into it meanwhile):
// nothing was written. The window compares again; kelvane-cli ends with the status of a local failure.
class InstallationChangedError : public Error {
public:
    InstallationChangedError(const QString& target, const QStringList& changed);
    const QStringList& Changed() const { return changed_; }

private:
    QStringList changed_;
};

// The message of a failure, as the history records it.
QString FailureMessage(const std::exception_ptr& failure);

// The directories below the target that installing the plan would create (the nearest existing one and above
// excluded), relative to the target, deepest last; undo removes them again when they are empty.
QStringList DirectoriesToCreate(const InstallPlan& plan);

// The end of an install into plan.target, journalled: with the target's lock held, a journal left by a dead process
// is completed first; every pending file (the rows before a failure) gets a name and is flushed, and the journal
// puts them in place in list order. When plan.undoKeep allows, a replaced file is kept: its new file is named as its
// backup slot and swapped with it, or (on another mount, or a file system that cannot swap) kept by a hard link or
// a copy before a rename from a hidden name beside it. The history gets the record (complete, or stopped at the
// failing row with its message), the backups of all but the newest plan.undoKeep installs go, and then the failure
// (if any) is raised as before. A step that fails stops there as a RowFailure; the rows before it stay installed.
void CommitInstall(const InstallPlan& plan, std::vector<FileSystem::PendingFile>& pending,
                   const std::exception_ptr& failure, std::int64_t bytesDownloaded,
                   const QStringList& createdDirectories);

// Records an install that failed before it wrote anything (a failed download), when its target exists. Never
// fails: the install's own failure is what the user must see.
void RecordFailedInstall(const InstallPlan& plan, std::int64_t bytesDownloaded, const QString& message) noexcept;

struct UndoResult {
    std::vector<int> undone;   // the records taken back, newest first; 0 for the way back to the origin
    std::vector<int> records;  // the undo records written for them
    int restored = 0;          // files given their earlier content back
    int removed = 0;           // files removed because the undone change created them
};

// Takes back the newest change in effect for target (an install, a removal, or a redo), as an editor's undo does:
// undo, undo goes two changes back. With to, every change in effect from the newest down to install *to; with to 0,
// everything back to the origin, the state before Kelvane first touched the target (the origin's backups are never
// pruned). Each is journalled and recorded (kind "undo"), so that a redo takes it back. No network. A file changed
// since the change wrote it refuses the whole undo with a message naming it, unless force; the check looks at each
// file's status and reads only those whose status moved (the digest cache answers for those it knows). Refuses as
// well when the backups a file needs are gone (UndoKeep), or are not the plain files the records kept. The backups
// are renamed (swapped, where the file system can) into place, never read.
UndoResult UndoChanges(const QString& target, std::optional<int> to, bool force, int undoKeep, DigestCache* cache);

// Takes back the newest undo that a new change has not ended since (an editor's redo), recorded as kind "redo";
// refuses when there is none. Otherwise as UndoChanges.
UndoResult RedoChange(const QString& target, bool force, int undoKeep, DigestCache* cache);

struct InstallationStatus {
    std::optional<QJsonObject> last;     // the newest record that changed the installation
    QStringList changed;                 // its files that are no longer as it left them
    std::optional<std::size_t> waiting;  // steps of an interrupted install still to do
    bool deadJournalDraft = false;       // a journal a dead process did not finish writing (nothing was done)
};

// Reads the history and the files; changes nothing (an interrupted install is reported, not completed).
InstallationStatus ReadInstallationStatus(const QString& target, DigestCache* cache);

}  // namespace kelvane
