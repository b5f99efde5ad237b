#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>
#include <span>

#include "platform/ReadOnlyFile.h"

// The file-system layer: existence, length, directories and whole-file writes that never leave a file
// half-written. Local paths use "/" between their parts.
namespace kelvane::FileSystem {

// File names are bytes. DecodeName reads them as UTF-8 and keeps each byte that is not UTF-8 as the unpaired
// surrogate U+DC80..U+DCFF, so EncodeName gives back exactly the bytes read. Every path the program hands to the
// system, or reads from it, goes through these two; for UTF-8 names they agree with Qt's own conversion.
QString DecodeName(const QByteArray& bytes);
QByteArray EncodeName(const QString& name);

// Whether a path is text all through (no byte that is not UTF-8, see DecodeName), so that every file class, Qt's
// included, names exactly the file it names.
bool IsTextName(const QString& path);
// Fails with a German message naming the path when it is not IsTextName: such a path is refused rather than used
// in another form, which would name another file or directory.
void RequireTextName(const QString& path);

// True for an existing regular file (symbolic links followed); false for a directory, a missing path or "".
bool IsRegularFile(const QString& path);
// The same look, giving the regular file's status; nothing for anything else.
std::optional<FileStatus> RegularFileStatus(const QString& path);
// The same look at a path relative to an open directory (the path in the system's bytes).
std::optional<FileStatus> RegularFileStatusAt(int directory, const QByteArray& relativePath);
// Whether this process may open the file for reading now: 0, or the error number that says why not (EACCES,
// ENOENT, ...). Asked of the kernel with the effective user and groups, without an open: no descriptor is taken
// and nothing at the path is opened.
int ReadAccessError(const QString& path);
int ReadAccessErrorAt(int directory, const QByteArray& relativePath);

// ReadAccessErrorAt for many files below one open directory, asking the kernel only where a file's status does not
// settle it: a file this process's effective user owns, with the owner's read bit set, on the directory's own file
// system, is readable where that file system decides by the permission bits alone (ext2 to ext4, XFS, Btrfs, tmpfs)
// and no security module adds a check of its own to every read (SELinux, Smack). Everything else is asked of the
// kernel as ReadAccessErrorAt asks.
class ReadAccessCheck {
public:
    explicit ReadAccessCheck(int directory);
    // status is the file's as a stat just gave it, following links.
    int ErrorAt(const QByteArray& relativePath, const FileStatus& status) const;

private:
    int directory_;
    std::optional<std::uint64_t> bitsDecideOn_;  // the device whose files the status settles, if any
    std::uint32_t user_;
};

// A file opened for reading, with what fstat said right after the open (nothing if it could not say).
struct OpenedFile {
    ReadOnlyFile file;
    std::optional<FileStatus> status;
};

// Opens the file for reading. Fails with OpenForReadingError when it cannot be opened (a directory cannot be
// opened as a file either).
OpenedFile OpenForReading(const QString& path);

// Opens the file for reading and returns its length. Fails as OpenForReading does; a length that cannot be read,
// or the length of something other than a regular file, is 0.
qint64 FileLength(const QString& path);

// The absolute path that messages name, with the platform's separators.
QString FullPath(const QString& path);

// "Datei <full path> kann nicht geöffnet werden. <reason>" for an open that failed with errorNumber.
QString OpenForReadingError(const QString& path, int errorNumber);

// "Datei <full path> kann nicht erstellt werden. <reason>": the one message of a whole-file write that failed.
QString CreateFileError(const QString& path, const QString& reason);

// The reason for errorNumber in German for the common file and resource errors (one table for the windows and
// kelvane-cli), the operating system's own text for the rest.
QString ErrorText(int errorNumber);

// Writes every byte to fd, going on after interruptions and short writes; false (errno set) on failure.
bool WriteAll(int fd, const char* data, qint64 length);

// Creates every missing directory of dir. Failures are not reported here: they show when a file is written.
// Returns whether dir exists as a directory afterwards.
bool CreateDirectoryPath(const QString& dir);

// Replaces the whole content of path so that readers only ever see the old or the new content: the bytes go to
// a named temporary file beside path, are flushed to the disk and then renamed over path. A replaced file keeps its
// permission bits (and its owner where allowed); a new file gets 0644, or 0755 when the content starts with an
// ELF header or "#!". A symbolic link at path is replaced by the file itself, so nothing outside path's
// directory is written. Any failure leaves the old file as it was, removes the temporary file and fails with
// CreateFileError.
void WriteFileAtomically(const QString& path, const QByteArray& content);

// The same write without the flush, for a file that is rewritten on every use and that nothing needs after a power
// cut: readers still see the old or the new content, never a mix, but a crash may lose the new content.
void WriteFileAtomicallyUnflushed(const QString& path, const QByteArray& content);

// The same write, reporting the operating system's reason for a failure instead of raising it, so that callers
// with their own message (the settings file) keep the reason. Nothing means written.
std::optional<QString> TryWriteFileAtomically(const QString& path, const QByteArray& content);

// How a pending file waits for its commit. Unnamed (O_TMPFILE) where the file system allows it: a crash before
// the commit then leaves nothing behind. Otherwise, and on request, a hidden ".<name>.kelvane-<pid>-<start>-XXXXXX"
// beside the destination, marked with the process that owns it (its id and start time), which
// RemoveStalePendingFiles clears away once that process has ended.
enum class PendingNaming { UnnamedWherePossible, Named };

// The first half of an atomic write, for callers that write many files and flush them together: the content goes
// to a pending file beside its destination (same file system), with the permission bits WriteFileAtomically would
// give it, but is not yet flushed to the disk. Commit() puts it in the destination's place; one that is dropped
// uncommitted leaves nothing behind. An unnamed file holds its descriptor until it is committed or dropped (a
// named one closes at Finish), so only a share of the process's descriptors goes to unnamed ones and the rest are
// named.
class PendingFile {
public:
    // An empty pending file for path, checked as WriteFileAtomically checks it; fails with CreateFileError.
    static PendingFile Open(const QString& path, PendingNaming naming = PendingNaming::UnnamedWherePossible);

    PendingFile(PendingFile&& other) noexcept;
    PendingFile& operator=(PendingFile&& other) noexcept;
    ~PendingFile();

    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Appends to the content; fails with CreateFileError (the caller drops the file).
    void Write(const char* data, qsizetype size);
    // Gives the file its permission bits (a new file's from its first bytes) and owner; ends the writing.
    void Finish();

    const QString& Destination() const { return destination_; }
    // The temporary file's path while it has one: a named file until it is committed or dropped; never for an
    // unnamed one.
    QString TemporaryPath() const;
    bool IsUnnamed() const { return unnamed_; }
    bool IsCommitted() const { return committed_; }

    // Puts the file in the destination's place by a rename. Only content flushed by FlushPendingFiles keeps the
    // promise that a crash leaves the old or the new file. A failure removes the pending file, leaves the
    // destination as it was and fails with CreateFileError.
    void Commit();

    // Gives an unnamed file its hidden name beside the destination now, so that a journal can name it before any
    // rename; Commit then only renames. A named file keeps its name. Fails with CreateFileError.
    void GiveName();
    // Gives the file exactly the name path instead (a link for an unnamed file, a rename that never replaces for a
    // named one), so that a journal can move it on from there. 0 or the error number: EXDEV where path lies on
    // another mount, EEXIST where it is taken; the file then keeps what name it had. Finishes the file first.
    int TakeName(const QByteArray& path);
    // The same with the name given relative to an open directory (name in it, path the same place as a full path
    // for the messages and the later removal), so that no link on the way can move it elsewhere.
    int TakeNameAt(int directory, const QByteArray& name, const QByteArray& path);
    // The file system and inode of the content, known once the file is finished.
    dev_t Device() const { return device_; }
    ino_t Inode() const { return inode_; }
    // The file has been put in place (or away) by someone else, the install journal: forgets its name and
    // descriptor without removing anything.
    void Release() noexcept;

private:
    friend void FlushPendingFiles(std::span<const PendingFile>);
    friend std::optional<QString> TryWriteFileReplacing(const QString&, const QByteArray&, bool);
    PendingFile() = default;
    std::optional<QString> TryOpen(const QString& path, PendingNaming naming);
    std::optional<QString> TryWrite(const char* data, qsizetype size);
    std::optional<QString> TryFinish(bool flushNow);
    std::optional<QString> TryCommit();
    std::optional<QString> TryGiveName();
    void Discard() noexcept;
    bool HasContent() const { return unnamed_ ? fd_ >= 0 : !temporary_.isEmpty(); }

    QString destination_;
    QByteArray temporary_;  // native path of a named file; empty once committed or removed, and when unnamed
    int fd_ = -1;           // open while writing; an unnamed file keeps it until committed or dropped
    bool unnamed_ = false;
    bool finished_ = false;
    bool committed_ = false;
    dev_t device_ = 0;  // the file system the file lives on
    ino_t inode_ = 0;
    mode_t mode_ = 0;   // the destination's bits when it exists
    bool modeFromContent_ = true;
    bool keepOwner_ = false;
    uid_t owner_ = 0;
    gid_t group_ = 0;
    QByteArray start_;  // the first bytes of the content, which decide a new file's bits
};

// Writes content to a pending file for path and finishes it; any failure leaves nothing behind and fails with
// CreateFileError; path is not touched either way. Named by default, so the file can be seen before its commit.
PendingFile WritePendingFile(const QString& path, const QByteArray& content,
                             PendingNaming naming = PendingNaming::Named);

// Flushes everything written to the file system that holds the directory dir; 0 or the error number. Made early,
// while names are still being changed there, it leaves less for the flush that has to come after them.
int FlushFileSystemOfDirectory(const QString& dir);

// Flushes the content of every uncommitted pending file to the disk: one flush of each file system they live on,
// far cheaper than one per file. A failure names the first file on the failing file system (CreateFileError);
// nothing is committed or removed here.
void FlushPendingFiles(std::span<const PendingFile> files);

// Gives the open file fd (an unnamed one, or one whose name is gone) a further name: prefix (a native path up to
// the file name's start) followed by six random letters, as mkstemp would choose them. Nothing, with errno set, when
// the file system cannot link it (another file system, no /proc) or every name tried was taken.
std::optional<QByteArray> LinkUnderFreshName(int fd, const QByteArray& prefix);
// Gives the open file fd the further name path (native); false, with errno set, when path exists already or the
// file system cannot link it.
bool LinkUnderName(int fd, const QByteArray& path);

// Removes what a crashed or killed process left in dir: regular files named like a named pending file whose owner
// has ended (and unmarked ".<name>.kelvane-XXXXXX" ones of earlier versions). A pending file of a process still
// running, of this user or another, stays. Nothing else is touched; a directory that cannot be read is skipped.
// Returns how many were removed.
int RemoveStalePendingFiles(const QString& dir);
// The same for the pending files of one destination only; every atomic write calls it for its own file.
int RemoveStalePendingFilesOf(const QString& path);

// Swaps two names in one step (renameat2 with RENAME_EXCHANGE): each then names what the other named. 0 or the error
// number: EXDEV across mounts, EINVAL or ENOSYS where the file system or the kernel cannot swap, ENOENT when either
// name is missing.
int ExchangeNames(const QByteArray& first, const QByteArray& second);
int ExchangeNamesAt(int firstDirectory, const QByteArray& first, int secondDirectory, const QByteArray& second);

// Bytes that this user may still write on the file system holding path (or its nearest existing parent); nothing
// when that cannot be told.
std::optional<qint64> FreeBytes(const QString& path);

// Why no file can be created in dir, or, when dir does not exist yet, in its nearest existing parent (where dir
// would be created): place is that path, errorNumber ENOTDIR for a file in a directory's place, EROFS for a
// read-only mount, EACCES for missing rights. Asked of the kernel for this process's user, never by a trial
// write. Nothing when files can be created there.
struct DirectoryRefusal {
    QString place;
    int errorNumber = 0;
};
std::optional<DirectoryRefusal> WhyNoFilesFitIn(const QString& dir);

// Whether two paths (or their nearest existing parents) lie on the same file system.
bool OnSameFileSystem(const QString& first, const QString& second);

// Spool files that may be open at once (each holds a descriptor until its image is unpacked): a quarter of the
// descriptors the process may open, 4 to 512. Unnamed pending files take up to half, so downloads, libraries and the
// rest keep a quarter.
std::size_t SpoolFileBudget();

// A file that only this process sees, for data that must not stay in memory: unnamed where the file system allows
// it (else named and unlinked at once), so it disappears with the process whatever happens. Opened for reading and
// writing at offset 0.
class SpoolFile {
public:
    // In dir, or, when dir cannot take it, in the system's temporary directory; fails with a German message
    // naming both.
    static SpoolFile Create(const QString& dir);
    // Takes over an open descriptor (a cached image opened for reading), closing it with the object.
    static SpoolFile Adopt(int fd) { return SpoolFile(fd); }

    SpoolFile(SpoolFile&& other) noexcept;
    SpoolFile& operator=(SpoolFile&& other) noexcept;
    ~SpoolFile();
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;

    int Descriptor() const { return fd_; }
    qint64 Size() const;
    // Empties the file and moves its offset back to 0; fails with a German message.
    void Clear();

private:
    explicit SpoolFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// An oversized write then fails with "File too large" like any other write error, instead of the signal ending
// the process with no word; both executables call this first.
void IgnoreFileSizeLimitSignal();

// Every line followed by CR LF, as UTF-8 without a byte-order mark.
QByteArray TextLinesContent(const QStringList& lines);
// Writes TextLinesContent(lines) through WriteFileAtomically.
void WriteTextLines(const QString& path, const QStringList& lines);

// Splits text into lines: CR LF, CR alone and LF alone each end a line; a break at the very end adds no empty
// line; a NUL character ends the text.
QStringList SplitIntoLines(const QString& text);
// TextLinesContent(SplitIntoLines(text)) in one pass, without a string per line.
QByteArray TextLinesContentOf(QStringView text);
// The same for text given as UTF-8 bytes, without decoding them: for valid UTF-8 exactly TextLinesContentOf of their
// text.
QByteArray TextLinesContentOfUtf8(QByteArrayView utf8);

}  // namespace kelvane::FileSystem
