#pragma once

#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <vector>

namespace kelvane {

// The history of a target: `.kelvane/history`, one line of JSON per install or undo, appended under the target's
// lock in one write each, so two processes never tear a line; a line a crash cut short is skipped when read.
//
// A record: "number" (1, 2, ... per target), "kind" ("install" or "undo"), "time" (UTC, ISO 8601), "target",
// "source" (the base URL), "version", "platform", "undoes" (an undo: the number it undid), "bytesDownloaded",
// "replaced", "created", "removed" (counts), "end" ("complete", "stopped" with "stoppedAt" and "message", or
// "failed" with "message" for an install that wrote nothing), "backups" (whether old files were kept),
// "recovered" (steps a later run completed after a crash), "directories" (created by the install) and "files":
// per file "path", "existedBefore", "kept" (its old content is in the backups), "exists" (after the change),
// "size" and "md5" (of what the change left there).
QString HistoryPath(const QString& target);

// Every readable record, oldest first; none when there is no history.
std::vector<QJsonObject> ReadHistory(const QString& target);

// The number the next record gets; with the lock held.
int NextRecordNumber(const QString& target);

// Appends one record, flushed to the disk; with the lock held. Fails with a German message.
void AppendHistory(const QString& target, const QJsonObject& record);

// Where file index of record number keeps its old content, relative to the target.
QString BackupPath(int number, int index);
QString BackupDirectory(int number);

// Whether the backups of record number are still kept, and the bytes their files hold.
bool HasBackups(const QString& target, int number);
std::int64_t BackupBytes(const QString& target, int number);

// Removes the backups of every record but the newest keep that have them; with the lock held.
void PruneBackups(const QString& target, int keep);

// Removes a backup directory (a full path) and the files in it. A directory found among them is not ours: a swap
// takes whatever stands at the destination, and another process may have put a directory there in the instant
// before. Such a directory and what it holds stay where they are (an empty one goes); nothing is lost.
void RemoveBackupDirectory(const QString& directory);

// The current time as the history writes it.
QString HistoryTime();

}  // namespace kelvane
