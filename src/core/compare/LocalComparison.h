#pragma once

#include <QString>
#include <QStringList>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace kelvane {

class DigestCache;

// What the comparison found for one row's installed file.
struct LocalFileState {
    bool exists = false;  // a regular file inside the target directory
    QString sizeText;     // decimal, "0" for an empty file
    QString md5Text;      // 32 lowercase hex digits
};

// The length of an existing file; a file that cannot be opened raises the file-open message.
std::int64_t LocalFileSize(const QString& path);

// Size and digest of the row's installed file. A path that would leave the target directory counts as
// missing and is never read; a directory in place of the file counts as missing too. A file that exists but
// cannot be opened raises the file-open message. With a cache, a file it knows unchanged is not read again.
LocalFileState InspectLocalFile(const QString& targetDirectory, const QString& relativePath,
                                DigestCache* cache = nullptr);

// Size and digest of the file at path, opened once, as the comparison takes them from an installed file. A file
// that cannot be opened, or a directory, raises the file-open message; anything but a regular file is 0 bytes.
LocalFileState HashLocalFile(const QString& path, DigestCache* cache = nullptr);

// Sizes and digests are compared as exact text: the manifest's text, not its numeric value, must match.
bool DiffersFromManifest(const LocalFileState& local, const QString& targetSize, const QString& targetMd5);

// One row of the difference list as the comparison reads it.
struct ComparisonRow {
    QString caption;  // the installed file's path relative to the target directory, "/" between parts
    QString targetSize;
    QString targetMd5;
};

// What the comparison found for one row: the local columns, and whether the row gets its check mark.
struct RowComparison {
    LocalFileState local;
    bool differs = false;
};

// Hands each row's result to the caller, on the caller's thread.
using RowSink = std::function<void(std::size_t row, const RowComparison& result)>;

struct ComparisonOptions {
    int workers = 0;               // files hashed at once; 0 means one per core, at most kMaxComparisonWorkers
    DigestCache* cache = nullptr;  // saved when the walk ends, also when it fails
};

inline constexpr int kMaxComparisonWorkers = 8;

// Compares every row with its installed file below targetDirectory, several files at once, and hands the results
// to apply strictly in row order, on the calling thread: whatever the number of workers, the caller sees exactly
// what one walk from the first row to the last would give. When a file exists but cannot be opened, the rows
// before it have been applied and its file-open message is raised; that row and the rows after it are not applied.
// A row whose result has been handed to apply is not read again, so apply may take the row's strings.
void CompareInstallation(const QString& targetDirectory, std::span<const ComparisonRow> rows, const RowSink& apply,
                         const ComparisonOptions& options = {});

// What the comparison found of one row's installed file, so that a later step (the install's commit) can tell
// whether another process has changed the installation since.
struct ComparedFile {
    QString relativePath;
    LocalFileState local;
};

// The files among compared that are no longer as the comparison found them (existence, size and digest; with the
// cache, a file whose size, times and inode are unchanged is not read again). A file that cannot be read counts as
// changed.
QStringList ChangedSinceComparison(const QString& targetDirectory, std::span<const ComparedFile> compared,
                                   DigestCache* cache);

}  // namespace kelvane
