#include "core/records/InstallHistory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QJsonDocument>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

#include "base/Error.h"
#include "core/records/InstallJournal.h"
#include "core/source/TargetPaths.h"
#include "platform/FileSystem.h"

namespace kelvane {
namespace {

constexpr char kHistoryName[] = "history";
constexpr char kHistoryDraftName[] = "history.new";
constexpr char kOriginName[] = "origin";
constexpr qsizetype kReadStep = 64 * 1024;
// A record lists every file its change wrote; no real one comes near this, and a longer line is skipped unread, so
// that a damaged or hostile history cannot take the memory of a run.
constexpr qsizetype kMaxLine = qsizetype{64} << 20;

// The record a line holds, if it is one.
std::optional<QJsonObject> RecordOf(const QByteArray& line) {
    if (line.isEmpty() || line.size() > kMaxLine) return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(line);
    if (!document.isObject() || document.object().value(QStringLiteral("number")).toInt() <= 0) return std::nullopt;
    return document.object();
}

int OpenHistory(const TargetRecords& records) {
    return records.OpenFile(kHistoryName, O_RDONLY);
}

// Calls each with every line of fd, first to last, until it returns false; a line longer than kMaxLine is passed
// on empty.
void ForEachLine(int fd, const std::function<bool(const QByteArray&)>& each) {
    QByteArray line;
    bool overlong = false;
    QByteArray buffer(kReadStep, Qt::Uninitialized);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        qsizetype start = 0;
        while (start < got) {
            const char* end = static_cast<const char*>(std::memchr(buffer.constData() + start, '\n', got - start));
            const qsizetype stop = end ? end - buffer.constData() : got;
            if (!overlong) {
                line.append(buffer.constData() + start, stop - start);
                if (line.size() > kMaxLine) {
                    overlong = true;
                    line = QByteArray();
                }
            }
            start = stop + 1;
            if (!end) break;
            if (!each(line)) return;
            line.clear();
            overlong = false;
        }
    }
    if (!line.isEmpty()) each(line);
}

// The same from the last line to the first, reading the file backwards a piece at a time.
void ForEachLineBackwards(int fd, const std::function<bool(const QByteArray&)>& each) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return;
    qint64 position = info.st_size;
    QByteArray carry;  // the start of a line whose beginning lies before position
    bool overlong = false;
    while (position > 0) {
        // A long line is read in ever larger pieces, so that putting it together costs no more than its size.
        const qsizetype length =
            static_cast<qsizetype>(std::min<qint64>(std::max(kReadStep, carry.size()), position));
        position -= length;
        QByteArray piece(length, Qt::Uninitialized);
        if (::pread(fd, piece.data(), length, position) != length) return;
        if (!overlong) carry.prepend(piece);
        else carry = piece;  // only what follows the next line break counts again
        qsizetype end = carry.size();
        for (qsizetype cut = carry.lastIndexOf('\n', end - 1); cut >= 0; cut = carry.lastIndexOf('\n', end - 1)) {
            if (!overlong && !each(carry.mid(cut + 1, end - cut - 1))) return;
            overlong = false;
            end = cut;
            if (end == 0) break;
        }
        carry.truncate(end);
        if (carry.size() > kMaxLine) {
            overlong = true;
            carry.clear();
        }
    }
    if (!overlong && !carry.isEmpty()) each(carry);
}

// Hands each readable record to each, in the order walk takes the history's lines.
void ForEachRecordAlong(void (*walk)(int, const std::function<bool(const QByteArray&)>&), const TargetRecords& records,
                        const RecordVisitor& each) {
    const int fd = OpenHistory(records);
    if (fd < 0) return;
    const FileSystem::Descriptor history(fd);
    walk(fd, [&](const QByteArray& line) {
        const std::optional<QJsonObject> record = RecordOf(line);
        return !record || each(*record);
    });
}

// The numbers of the records whose backups are kept, from the directory names.
std::vector<int> KeptBackups(int backups) {
    std::vector<int> numbers;
    const int fd = ::openat(backups, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return numbers;
    std::unique_ptr<DIR, int (*)(DIR*)> entries(::fdopendir(fd), &::closedir);
    if (!entries) {
        ::close(fd);
        return numbers;
    }
    while (const dirent* entry = ::readdir(entries.get())) {
        bool ok = false;
        const int number = QString::fromLatin1(entry->d_name).toInt(&ok);
        if (ok && number > 0) numbers.push_back(number);
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// Rewrites the history without the file lists of the records numbered in dropped: written beside it exclusively,
// flushed and renamed over it, so a crash leaves the old history or the new one.
void DropFileLists(const TargetLock& lock, const std::set<int>& dropped) {
    const TargetRecords& records = lock.Records();
    const int in = OpenHistory(records);
    if (in < 0) return;
    const FileSystem::Descriptor input(in);
    ::unlinkat(records.Descriptor(), kHistoryDraftName, 0);
    const int out = records.OpenFile(kHistoryDraftName, O_WRONLY | O_CREAT | O_EXCL);
    if (out < 0) return;  // the history stays as it is; it only keeps more than it needs
    const FileSystem::Descriptor output(out);
    records.GiveToTargetOwner(out);
    bool written = true;
    QByteArray block;
    const auto flush = [&] {
        written = written && FileSystem::WriteAll(out, block.constData(), block.size());
        block.clear();
    };
    ForEachLine(in, [&](const QByteArray& line) {
        std::optional<QJsonObject> record = RecordOf(line);
        if (!record) return true;  // a torn or unreadable line is not carried over
        if (dropped.count(record->value(QStringLiteral("number")).toInt()) != 0 &&
            record->contains(QStringLiteral("files"))) {
            record->remove(QStringLiteral("files"));
            record->insert(QStringLiteral("filesDropped"), true);
            block += QJsonDocument(*record).toJson(QJsonDocument::Compact) + '\n';
        } else {
            block += line + '\n';
        }
        if (block.size() >= kReadStep) flush();
        return written;
    });
    flush();
    if (!written || ::fsync(out) != 0 ||
        ::renameat(records.Descriptor(), kHistoryDraftName, records.Descriptor(), kHistoryName) != 0) {
        ::unlinkat(records.Descriptor(), kHistoryDraftName, 0);
        return;
    }
    ::fsync(records.Descriptor());
}

}  // namespace

QString HistoryPath(const QString& target) {
    return RecordDirectory(target) + QStringLiteral("/history");
}

void ForEachRecord(const TargetRecords& records, const RecordVisitor& each) {
    ForEachRecordAlong(ForEachLine, records, each);
}

void ForEachRecordNewestFirst(const TargetRecords& records, const RecordVisitor& each) {
    ForEachRecordAlong(ForEachLineBackwards, records, each);
}

std::vector<QJsonObject> ReadHistory(const QString& target) {
    std::vector<QJsonObject> all;
    ForEachRecord(TargetRecords(target, false), [&all](const QJsonObject& record) {
        all.push_back(record);
        return true;
    });
    return all;
}

int NextRecordNumber(const TargetLock& lock) {
    int last = 0;
    ForEachRecordNewestFirst(lock.Records(), [&last](const QJsonObject& record) {
        last = record.value(QStringLiteral("number")).toInt();
        return false;  // numbers only grow: the newest readable record has the highest
    });
    return last + 1;
}

void AppendHistory(const TargetLock& lock, const QJsonObject& record) {
    const QString path = HistoryPath(lock.Target());
    const int fd = lock.Records().OpenFile(kHistoryName, O_RDWR | O_CREAT | O_APPEND);
    if (fd < 0) throw LocalFilesError(FileSystem::CreateFileError(path, FileSystem::ErrorText(errno)));
    const FileSystem::Descriptor history(fd);
    lock.Records().GiveToTargetOwner(fd);
    QByteArray line = QJsonDocument(record).toJson(QJsonDocument::Compact) + '\n';
    // A line a crash cut short is ended first, so the new record starts a line of its own.
    struct stat info {};
    char last = '\n';
    if (::fstat(fd, &info) == 0 && info.st_size > 0 && ::pread(fd, &last, 1, info.st_size - 1) == 1 && last != '\n')
        line.prepend('\n');
    if (!FileSystem::WriteAll(fd, line.constData(), line.size()) || ::fsync(fd) != 0)
        throw LocalFilesError(FileSystem::CreateFileError(path, FileSystem::ErrorText(errno)));
}

QString BackupDirectory(int number) {
    return QLatin1String(kRecordDirectoryName) + QStringLiteral("/backups/%1").arg(number);
}

QString BackupPath(int number, int index) {
    return BackupDirectory(number) + QStringLiteral("/%1").arg(index);
}

bool HasBackups(const TargetRecords& records, int number) {
    return records.OpenDirectory(QByteArray("backups/") + QByteArray::number(number), false).has_value();
}

std::int64_t BackupBytes(const TargetRecords& records, int number) {
    std::optional<FileSystem::Descriptor> directory =
        records.OpenDirectory(QByteArray("backups/") + QByteArray::number(number), false);
    if (!directory) return 0;
    std::int64_t bytes = 0;
    const int fd = directory->Release();
    std::unique_ptr<DIR, int (*)(DIR*)> entries(::fdopendir(fd), &::closedir);
    if (!entries) {
        ::close(fd);
        return 0;
    }
    while (const dirent* entry = ::readdir(entries.get())) {
        struct stat info {};
        if (entry->d_name[0] != '.' && ::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0)
            bytes += info.st_size;
    }
    return bytes;
}

bool HasBackups(const QString& target, int number) {
    return HasBackups(TargetRecords(target, false), number);
}

std::int64_t BackupBytes(const QString& target, int number) {
    return BackupBytes(TargetRecords(target, false), number);
}

std::vector<int> PruneBackups(const TargetLock& lock, int keep) {
    const std::optional<FileSystem::Descriptor> backups = lock.Records().OpenDirectory("backups", false);
    if (!backups) return {};
    const std::vector<int> numbers = KeptBackups(backups->Get());
    const std::size_t kept = static_cast<std::size_t>(std::max(keep, 0));
    const std::size_t drop = numbers.size() > kept ? numbers.size() - kept : 0;
    std::set<int> dropped;
    for (std::size_t i = 0; i < drop; ++i) {
        RemoveBackupDirectoryAt(backups->Get(), QByteArray::number(numbers[i]));
        dropped.insert(numbers[i]);
    }
    if (!dropped.empty()) DropFileLists(lock, dropped);
    return {dropped.begin(), dropped.end()};
}

QString PrunedBackupText(int number, int keep) {
    return QStringLiteral("Die Sicherung von Nr. %1 wurde entfernt (UndoKeep=%2).").arg(number).arg(keep);
}

void ForEachOriginEntry(const TargetRecords& records, const RecordVisitor& each) {
    const int fd = records.OpenFile(kOriginName, O_RDONLY);
    if (fd < 0) return;
    const FileSystem::Descriptor origin(fd);
    ForEachLine(fd, [&](const QByteArray& line) {
        if (line.isEmpty() || line.size() > kMaxLine) return true;
        const QJsonDocument document = QJsonDocument::fromJson(line);
        if (!document.isObject() || document.object().value(QStringLiteral("path")).toString().isEmpty()) return true;
        return each(document.object());
    });
}

void AppendOriginEntries(const TargetLock& lock, const std::vector<QJsonObject>& entries) {
    if (entries.empty()) return;
    const QString path = RecordDirectory(lock.Target()) + QStringLiteral("/origin");
    const int fd = lock.Records().OpenFile(kOriginName, O_RDWR | O_CREAT | O_APPEND);
    if (fd < 0) throw LocalFilesError(FileSystem::CreateFileError(path, FileSystem::ErrorText(errno)));
    const FileSystem::Descriptor origin(fd);
    lock.Records().GiveToTargetOwner(fd);
    QByteArray lines;
    struct stat info {};
    char last = '\n';
    if (::fstat(fd, &info) == 0 && info.st_size > 0 && ::pread(fd, &last, 1, info.st_size - 1) == 1 && last != '\n')
        lines += '\n';
    for (const QJsonObject& entry : entries) lines += QJsonDocument(entry).toJson(QJsonDocument::Compact) + '\n';
    if (!FileSystem::WriteAll(fd, lines.constData(), lines.size()) || ::fsync(fd) != 0)
        throw LocalFilesError(FileSystem::CreateFileError(path, FileSystem::ErrorText(errno)));
}

void RemoveBackupDirectoryAt(int parent, const QByteArray& name) {
    const int fd = ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) ::unlinkat(parent, name.constData(), 0);  // a file or link there
        return;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> entries(::fdopendir(fd), &::closedir);
    if (!entries) {
        ::close(fd);
        return;
    }
    while (const dirent* entry = ::readdir(entries.get())) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        struct stat info {};
        if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        ::unlinkat(fd, entry->d_name, S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0);  // a full directory stays
    }
    entries.reset();
    ::unlinkat(parent, name.constData(), AT_REMOVEDIR);
}

QString HistoryTime() {
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
}

}  // namespace kelvane
