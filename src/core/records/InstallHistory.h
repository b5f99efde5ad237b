#pragma once

#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <vector>

namespace kelvane {

class TargetLock;
class TargetRecords;

// The history of a target: `.kelvane/history`, one line of JSON per install or undo, appended under the target's
// lock in one write each, so two processes never tear a line; a line a crash cut short is skipped when read.
// It is read a line at a time, never whole: its size does not decide the memory a run needs.
//
// A record: "number" (1, 2, ... per target), "kind" ("install", "remove", "undo" or "redo"), "time" (UTC, ISO 8601), "target",
// "source" (the base URL), "madeFrom" (the installation a second one was made from, by install --into),
// "version", "platform", "undoes" (an undo: the number it undid), "bytesDownloaded",
// "replaced", "created", "removed" (counts), "end" ("complete", "stopped" with "stoppedAt" and "message", or
// "failed" with "message" for an install that wrote nothing), "backups" (whether old files were kept),
// "recovered" (steps a later run completed after a crash), "directories" (created by the install) and "files":
// per file "path", "existedBefore", "kept" (its old content is in the backups), "exists" (after the change),
// "size" and "md5" (of what the change left there). Once a record's backups are pruned its "files" go and
// "filesDropped" is true: it can no longer be taken back, and its summary is all that is left to show.
// Added later, each optional (a record without them reads as before):
// - per file "sizeBefore"/"md5Before": the content the change replaced (what an undo puts back, so that the undo
//   need not read its backup); "left": device, inode, mtime and ctime (ns, as text) of what the change left there,
//   set only where mtime is older than ctime, so that any later write moves mtime (the check then reads no file
//   whose status is as left); "backup": device and inode of the kept file, which an undo checks instead of reading
//   it; "slot": the file's place in the backup directory, when it is not the file's index.
// - "backupsOf": the record whose backup directory holds this record's backups. An undo or redo swaps each file
//   with its backup in place, so the directory of the install keeps, per file, whichever side is not installed.
// - an undo "toOrigin" (with "undoes" 0): everything back to the origin, the state before Kelvane touched the
//   target. A "redo" takes back the undo named in "undoes" (earlier versions wrote it as an undo of an undo).
//
// The origin: `.kelvane/backups/0` holds, hard-linked when a change first touches a path, the file that stood
// there before Kelvane did; `.kelvane/origin` lists one line per path: "path", "existedBefore", "kept", "slot",
// "size", "mtime" (to tell that nobody wrote the file in place since), "md5" when the comparison knew it. Neither
// counts among the UndoKeep backups, nor is ever pruned.
QString HistoryPath(const QString& target);

// Calls each with every readable record, oldest first (or newest first), until it returns false.
using RecordVisitor = std::function<bool(const QJsonObject& record)>;
void ForEachRecord(const TargetRecords& records, const RecordVisitor& each);
void ForEachRecordNewestFirst(const TargetRecords& records, const RecordVisitor& each);

// Every readable record, oldest first; none when there is no history. Holds the whole history: for the tests and
// small tools, not for the commands.
std::vector<QJsonObject> ReadHistory(const QString& target);

// The number the next record gets; with the lock held.
int NextRecordNumber(const TargetLock& lock);

// Appends one record, flushed to the disk; with the lock held. Fails with a German message.
void AppendHistory(const TargetLock& lock, const QJsonObject& record);

// Where file index of record number keeps its old content, relative to the target.
QString BackupPath(int number, int index);
QString BackupDirectory(int number);

// Whether the backups of record number are still kept, and the bytes their files hold.
bool HasBackups(const TargetRecords& records, int number);
std::int64_t BackupBytes(const TargetRecords& records, int number);
bool HasBackups(const QString& target, int number);
std::int64_t BackupBytes(const QString& target, int number);

// Removes the backups of every record but the newest keep that have them, and drops the file lists of the records
// whose backups went from the history; with the lock held. Returns the numbers whose backups went, oldest first.
// The origin (backups/0) is never among them.
std::vector<int> PruneBackups(const TargetLock& lock, int keep);

// „Die Sicherung von Nr. 2 wurde entfernt (UndoKeep=3).": what an install says of each number PruneBackups gave.
QString PrunedBackupText(int number, int keep);

// Calls each with every readable line of the origin list, first to last, until it returns false.
void ForEachOriginEntry(const TargetRecords& records, const RecordVisitor& each);
// Appends entries to the origin list, flushed; with the lock held.
void AppendOriginEntries(const TargetLock& lock, const std::vector<QJsonObject>& entries);

// Removes the backup directory name below the open directory parent, and the files in it, never following a link.
// A directory found among them is not ours: a swap takes whatever stands at the destination, and another process
// may have put a directory there in the instant before. Such a directory and what it holds stay where they are (an
// empty one goes); nothing is lost. A link or file in the directory's place is removed itself.
void RemoveBackupDirectoryAt(int parent, const QByteArray& name);

// The current time as the history writes it.
QString HistoryTime();

}  // namespace kelvane
