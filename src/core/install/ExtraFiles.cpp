#include "core/install/ExtraFiles.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <algorithm>
#include <map>
#include <set>

#include "base/Error.h"
#include "base/ProgressText.h"
#include "core/compare/DigestCache.h"
#include "core/records/HistoryView.h"
#include "core/records/InstallHistory.h"
#include "core/records/InstallJournal.h"
#include "core/install/InstallSteps.h"
#include "core/compare/LocalComparison.h"
#include "platform/FileSystem.h"

namespace kelvane {
namespace {

// What the history says of a path an install in effect wrote.
struct Written {
    bool created = false;  // an install in effect made it where there was none
    QString version;       // the install that wrote it last
    qint64 size = 0;
    QString md5;
};

// Adds what one install's record says it wrote.
void AddWritten(const QJsonObject& record, std::map<QString, Written>& written) {
    const QString version = record.value(QStringLiteral("version")).toString();
    for (const QJsonValue& value : record.value(QStringLiteral("files")).toArray()) {
        const QJsonObject file = value.toObject();
        const QString path = file.value(QStringLiteral("path")).toString();
        if (!IsSafeRelativePath(path)) continue;
        if (!file.value(QStringLiteral("exists")).toBool()) {
            written.erase(path);
            continue;
        }
        Written& entry = written[path];
        entry.created = entry.created || !file.value(QStringLiteral("existedBefore")).toBool();
        entry.version = version;
        entry.size = file.value(QStringLiteral("size")).toInteger();
        entry.md5 = file.value(QStringLiteral("md5")).toString();
    }
}

// The history is read a line at a time: first what is in effect, then the file lists of those installs, in the
// order they came into effect (a redo puts its install back, with the install's own record). Installs whose file
// lists went with their backups add nothing: what they created is never taken for extra.
std::map<QString, Written> WrittenByInstalls(const TargetRecords& records) {
    std::vector<ChangeSummary> changes;
    ForEachRecord(records, [&changes](const QJsonObject& record) {
        if (ChangedInstallation(record)) changes.push_back(SummaryOf(record));
        return true;
    });
    std::vector<int> order;
    for (const AppliedChange& applied : AppliedChanges(changes)) order.push_back(applied.install);
    std::map<QString, Written> written;
    // One pass per run of rising numbers: within a run the history's order is the order they came into effect.
    for (std::size_t start = 0; start < order.size();) {
        std::size_t end = start + 1;
        while (end < order.size() && order[end] > order[end - 1]) ++end;
        const std::set<int> run(order.begin() + static_cast<std::ptrdiff_t>(start),
                                order.begin() + static_cast<std::ptrdiff_t>(end));
        ForEachRecord(records, [&](const QJsonObject& record) {
            if (run.count(record.value(QStringLiteral("number")).toInt()) != 0) AddWritten(record, written);
            return true;
        });
        start = end;
    }
    return written;
}

bool Unchanged(const QString& target, const QString& path, const Written& written, DigestCache* cache) {
    const QString full = TargetPath(target, path);
    if (!QFileInfo(full).isFile() || QFileInfo(full).isSymLink()) return false;
    try {
        const LocalFileState state = HashLocalFile(full, cache);
        return state.sizeText == QString::number(written.size) &&
               state.md5Text.compare(written.md5, Qt::CaseInsensitive) == 0;
    } catch (const Error&) {
        return false;  // a file that cannot be read is not one to remove
    }
}

std::vector<ExtraFile> Find(const QString& target, const QStringList& listed, DigestCache* cache,
                            const TargetRecords& records) {
    const QSet<QString> names(listed.begin(), listed.end());
    std::vector<ExtraFile> extra;
    for (const auto& [path, written] : WrittenByInstalls(records))
        if (written.created && !names.contains(path) && Unchanged(target, path, written, cache))
            extra.push_back({path, written.version});
    return extra;
}

}  // namespace

std::vector<ExtraFile> FindExtraFiles(const QString& target, const QStringList& listed, DigestCache* cache) {
    if (target.isEmpty()) return {};
    return Find(target, listed, cache, TargetRecords(target, false));
}

QString ExtraFilesText(const std::vector<ExtraFile>& files, const QString& chosenVersion,
                       const std::function<QString(const QString&)>& versionName) {
    const auto name = [&](const QString& version) { return versionName ? versionName(version) : version; };
    std::vector<std::pair<QString, int>> byVersion;  // in the order they first appear
    for (const ExtraFile& file : files) {
        auto it =
            std::find_if(byVersion.begin(), byVersion.end(), [&](const auto& v) { return v.first == file.version; });
        if (it == byVersion.end())
            byVersion.emplace_back(file.version, 1);
        else
            ++it->second;
    }
    QStringList parts;
    for (std::size_t i = 0; i < byVersion.size(); ++i) {
        const auto& [version, count] = byVersion[i];
        parts << (i == 0 ? QStringLiteral("%1 %2 aus Version %3")
                               .arg(FilesText(count), count == 1 ? QStringLiteral("stammt") : QStringLiteral("stammen"),
                                    name(version))
                         : QStringLiteral("%1 aus Version %2").arg(FilesText(count), name(version)));
    }
    const bool one = files.size() == 1;
    return QStringLiteral("%1%2 und %3 nicht zu %4")
        .arg(parts.join(QStringLiteral(", ")), byVersion.size() > 1 ? QStringLiteral(",") : QString(),
             one ? QStringLiteral("gehört") : QStringLiteral("gehören"), name(chosenVersion));
}

int RemoveExtraFiles(const QString& target, const std::vector<ExtraFile>& files, const QString& chosenVersion,
                     const QString& platform, int undoKeep, DigestCache* cache) {
    if (files.empty()) return 0;
    const TargetLock lock(target, true);
    RecoverInterruptedInstallLocked(lock);
    // Under the lock, so that no other process's change comes between the check and the removal.
    const std::map<QString, Written> written = WrittenByInstalls(lock.Records());
    const int number = NextRecordNumber(lock);
    if (undoKeep > 0) PrepareBackupDirectory(lock, number);

    Journal journal;
    journal.record = {
        {QStringLiteral("number"), number},         {QStringLiteral("kind"), QStringLiteral("remove")},
        {QStringLiteral("time"), HistoryTime()},    {QStringLiteral("target"), FileSystem::FullPath(target)},
        {QStringLiteral("version"), chosenVersion}, {QStringLiteral("platform"), platform},
        {QStringLiteral("backups"), undoKeep > 0}};
    QJsonArray entries;
    for (const ExtraFile& file : files) {
        const auto it = written.find(file.path);
        if (it == written.end() || !it->second.created || !Unchanged(target, file.path, it->second, cache)) continue;
        const int index = static_cast<int>(entries.size());
        const QString keep = undoKeep > 0 ? BackupPath(number, index) : QString();
        journal.steps.push_back({QString(), file.path, keep, std::nullopt});
        // Checked unchanged just above: what an undo brings back, so that the undo need not read its backup.
        entries.append(QJsonObject{{QStringLiteral("path"), file.path},
                                   {QStringLiteral("existedBefore"), true},
                                   {QStringLiteral("kept"), undoKeep > 0},
                                   {QStringLiteral("exists"), false},
                                   {QStringLiteral("sizeBefore"), it->second.size},
                                   {QStringLiteral("md5Before"), it->second.md5.toLower()}});
    }
    if (entries.isEmpty()) return 0;
    journal.record.insert(QStringLiteral("files"), entries);
    journal.record.insert(QStringLiteral("replaced"), 0);
    journal.record.insert(QStringLiteral("created"), 0);
    journal.record.insert(QStringLiteral("removed"), static_cast<int>(entries.size()));
    journal.record.insert(QStringLiteral("end"), QStringLiteral("complete"));
    RunJournal(lock, journal);
    PruneBackups(lock, undoKeep);
    if (cache) cache->Save();
    return static_cast<int>(entries.size());
}

}  // namespace kelvane
