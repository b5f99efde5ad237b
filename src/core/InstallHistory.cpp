/*
 * Keeps a target's install history and its numbered backup directories, both under the record
 * directory. Records are appended as compact JSON lines to the history file and read back line by
 * line. A line that fails to parse or has no positive "number" is dropped. Backups sit under
 * backups/<number>/<index>, and pruning deletes whole numbered directories, oldest first.
 */
#include "core/InstallHistory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/Error.h"
#include "core/InstallJournal.h"
#include "core/InstallSteps.h"
#include "platform/FileSystem.h"

namespace kelvane {
namespace {

QString BackupsRoot(const QString& target) {
    return RecordDirectory(target) + QStringLiteral("/backups");
}

// The numbers of the records whose backups are kept, from the directory names.
std::vector<int> KeptBackups(const QString& target) {
    std::vector<int> numbers;
    const QByteArray root = QFile::encodeName(BackupsRoot(target));
    std::unique_ptr<DIR, int (*)(DIR*)> entries(::opendir(root.constData()), &::closedir);
    if (!entries) return numbers;
    while (const dirent* entry = ::readdir(entries.get())) {
        bool ok = false;
        const int number = QString::fromLatin1(entry->d_name).toInt(&ok);
        if (ok && number > 0) numbers.push_back(number);
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

}  // namespace

QString HistoryPath(const QString& target) {
    return RecordDirectory(target) + QStringLiteral("/history");
}

std::vector<QJsonObject> ReadHistory(const QString& target) {
    std::vector<QJsonObject> records;
    QFile file(HistoryPath(target));
    if (!file.open(QIODevice::ReadOnly)) return records;
    // A trailing newline leaves an empty last piece. That piece, like a line cut short by a crash,
    // fails to parse and is skipped.
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QJsonDocument document = QJsonDocument::fromJson(line);
        if (document.isObject() && document.object().value(QStringLiteral("number")).toInt() > 0)
            records.push_back(document.object());
    }
    return records;
}

// With no readable record this gives 1. If the records hold 1, 2 and 5, it gives 6; numbers on
// skipped lines are not counted.
int NextRecordNumber(const QString& target) {
    int last = 0;
    for (const QJsonObject& record : ReadHistory(target))
        last = std::max(last, record.value(QStringLiteral("number")).toInt());
    return last + 1;
}

void AppendHistory(const QString& target, const QJsonObject& record) {
    const QString path = HistoryPath(target);
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) throw LocalFilesError(FileSystem::CreateFileError(path, FileSystem::ErrorText(errno)));
    GiveToTargetOwner(target, path);
    QByteArray line = QJsonDocument(record).toJson(QJsonDocument::Compact) + '\n';
    // A line a crash cut short is ended first, so the new record starts a line of its own.
    struct stat info {};
    char last = '\n';
    // A file ending in a fragment such as {"number":3 gets a '\n' before the new record. The
    // fragment stays on its own unparsable line, which ReadHistory skips.
    if (::fstat(fd, &info) == 0 && info.st_size > 0 && ::pread(fd, &last, 1, info.st_size - 1) == 1 && last != '\n')
        line.prepend('\n');
    const bool written = FileSystem::WriteAll(fd, line.constData(), line.size()) && ::fsync(fd) == 0;
    // errno is saved before close, which may overwrite it.
    const int error = errno;
    ::close(fd);
    if (!written) throw LocalFilesError(FileSystem::CreateFileError(path, FileSystem::ErrorText(error)));
}

QString BackupDirectory(int number) {
    // The result is relative to the target, like BackupPath: number 4 with index 2 gives <record
    // dir>/backups/4/2.
    return QLatin1String(kRecordDirectoryName) + QStringLiteral("/backups/%1").arg(number);
}

QString BackupPath(int number, int index) {
    return BackupDirectory(number) + QStringLiteral("/%1").arg(index);
}

bool HasBackups(const QString& target, int number) {
    return QFileInfo(TargetPath(target, BackupDirectory(number))).isDir();
}

std::int64_t BackupBytes(const QString& target, int number) {
    std::int64_t bytes = 0;
    const QByteArray directory = QFile::encodeName(TargetPath(target, BackupDirectory(number)));
    std::unique_ptr<DIR, int (*)(DIR*)> entries(::opendir(directory.constData()), &::closedir);
    if (!entries) return 0;
    while (const dirent* entry = ::readdir(entries.get())) {
        struct stat info {};
        // Names starting with '.' are skipped. lstat counts a link or a subdirectory by its own
        // size, not by what it points to or holds.
        if (entry->d_name[0] != '.' && ::lstat((directory + '/' + entry->d_name).constData(), &info) == 0)
            bytes += info.st_size;
    }
    return bytes;
}

void PruneBackups(const QString& target, int keep) {
    const std::vector<int> numbers = KeptBackups(target);
    // A negative keep counts as 0. With directories {1, 3, 7, 9} and keep 2, drop is 2, so 1 and 3
    // go.
    const std::size_t drop = numbers.size() > static_cast<std::size_t>(std::max(keep, 0))
                                 ? numbers.size() - static_cast<std::size_t>(std::max(keep, 0))
                                 : 0;
    for (std::size_t i = 0; i < drop; ++i) RemoveBackupDirectory(TargetPath(target, BackupDirectory(numbers[i])));
}

void RemoveBackupDirectory(const QString& directory) {
    const QByteArray native = QFile::encodeName(directory);
    // With O_NOFOLLOW, a symbolic link in the directory's place makes open fail. The link itself
    // is then unlinked rather than followed.
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ::unlink(native.constData());  // a file or link in the directory's place
        return;
    }
    // On success fdopendir owns fd, and the deleter closes it. On failure fd is still ours to
    // close.
    std::unique_ptr<DIR, int (*)(DIR*)> entries(::fdopendir(fd), &::closedir);
    if (!entries) {
        ::close(fd);
        return;
    }
    while (const dirent* entry = ::readdir(entries.get())) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        struct stat info {};
        // AT_SYMLINK_NOFOLLOW treats links as entries. AT_REMOVEDIR removes a subdirectory only
        // when it is empty.
        if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        ::unlinkat(fd, entry->d_name, S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0);  // a full directory stays
    }
    // rmdir fails while a non-empty subdirectory remains, leaving that whole tree in place.
    entries.reset();
    ::rmdir(native.constData());
}

QString HistoryTime() {
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
}

}  // namespace kelvane
