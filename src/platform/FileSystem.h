#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>
#include <span>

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

// The first half of an atomic write, for callers that write many files and flush them together: the content sits
// in a closed temporary file beside its destination, with the permission bits WriteFileAtomically would give it,
// but not yet flushed to the disk. Commit() renames it over the destination; one that is dropped uncommitted
// removes its temporary file. It holds no file descriptor, so any number may wait for their flush.
class PendingFile {
public:
    PendingFile(PendingFile&& other) noexcept;
    PendingFile& operator=(PendingFile&& other) noexcept;
    ~PendingFile();

    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    const QString& Destination() const { return destination_; }
    // The temporary file's path, until the file is committed or dropped.
    QString TemporaryPath() const;
    bool IsCommitted() const { return committed_; }

    // Renames the temporary file over the destination. Only content flushed by FlushPendingFiles keeps the
    // promise that a crash leaves the old or the new file. A failure removes the temporary file, leaves the
    // destination as it was and fails with CreateFileError.
    void Commit();

private:
    friend std::optional<QString> TryWritePendingFile(const QString&, const QByteArray&, std::optional<PendingFile>&);
    friend void FlushPendingFiles(std::span<const PendingFile>);
    PendingFile(QString destination, QByteArray temporary, dev_t device);
    void RemoveTemporary() noexcept;

    QString destination_;
    QByteArray temporary_;  // native path; empty once committed or removed
    dev_t device_ = 0;      // the file system the temporary file lives on
    bool committed_ = false;
};

// Writes content to a temporary file beside path and closes it, checking path as WriteFileAtomically does. Any
// failure removes the temporary file and fails with CreateFileError; path is not touched either way.
PendingFile WritePendingFile(const QString& path, const QByteArray& content);

// The same, reporting the operating system's reason for a failure instead of raising it; on success pending
// holds the file.
std::optional<QString> TryWritePendingFile(const QString& path, const QByteArray& content,
                                           std::optional<PendingFile>& pending);

// Flushes the content of every uncommitted pending file to the disk: one flush of each file system they live on,
// far cheaper than one per file. A failure names the first file on the failing file system (CreateFileError);
// nothing is committed or removed here.
void FlushPendingFiles(std::span<const PendingFile> files);

// Writes every line followed by CR LF, as UTF-8 without a byte-order mark, through WriteFileAtomically.
void WriteTextLines(const QString& path, const QStringList& lines);

// Splits text into lines: CR LF, CR alone and LF alone each end a line; a break at the very end adds no empty
// line; a NUL character ends the text.
QStringList SplitIntoLines(const QString& text);

}  // namespace kelvane::FileSystem
