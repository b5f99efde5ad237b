#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

// The file-system layer: existence, length, directories and whole-file writes that never leave a file
// half-written. Local paths use "/" between their parts.
namespace kelvane::FileSystem {

// True for an existing regular file (symbolic links followed); false for a directory, a missing path or "".
bool IsRegularFile(const QString& path);

// Opens the file for reading and returns its length. Fails with OpenForReadingError when it cannot be opened
// (a directory cannot be opened as a file either); a length that cannot be read is 0.
qint64 FileLength(const QString& path);

// The absolute path that messages name, with the platform's separators.
QString FullPath(const QString& path);

// "Datei <full path> kann nicht geöffnet werden. <reason>" for an open that failed with errorNumber.
QString OpenForReadingError(const QString& path, int errorNumber);

// "Datei <full path> kann nicht erstellt werden. <reason>": the one message of a whole-file write that failed.
QString CreateFileError(const QString& path, const QString& reason);

// The operating system's text for errorNumber.
QString ErrorText(int errorNumber);

// Creates every missing directory of dir. Failures are not reported here: they show when a file is written.
// Returns whether dir exists as a directory afterwards.
bool CreateDirectoryPath(const QString& dir);

// Replaces the whole content of path so that readers only ever see the old or the new content: the bytes go to
// a temporary file beside path, are flushed to the disk and then renamed over path. A replaced file keeps its
// permission bits (and its owner where allowed); a new file gets 0644, or 0755 when the content starts with an
// ELF header or "#!". A symbolic link at path is replaced by the file itself, so nothing outside path's
// directory is written. Any failure leaves the old file as it was, removes the temporary file and fails with
// CreateFileError.
void WriteFileAtomically(const QString& path, const QByteArray& content);

// The same write, reporting the operating system's reason for a failure instead of raising it, so that callers
// with their own message (the settings file) keep the reason. Nothing means written.
std::optional<QString> TryWriteFileAtomically(const QString& path, const QByteArray& content);

// Writes every line followed by CR LF, as UTF-8 without a byte-order mark, through WriteFileAtomically.
void WriteTextLines(const QString& path, const QStringList& lines);

// Splits text into lines: CR LF, CR alone and LF alone each end a line; a break at the very end adds no empty
// line; a NUL character ends the text.
QStringList SplitIntoLines(const QString& text);

}  // namespace kelvane::FileSystem
