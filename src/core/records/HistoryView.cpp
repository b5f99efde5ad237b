/*
 * Turns a target's history into what people read and what undo and redo act on. Records are read
 * oldest first or newest first, filtered by ChangedInstallation and reduced to ChangeSummary, and
 * StacksOf replays them into an editor's two stacks: what is in effect and what a redo can take
 * back. NextToUndo, NextToRedo, InstalledNow and HistoryRows each rebuild the stacks from the
 * whole history on every call, and nothing is kept between calls. The readers that take a target
 * drop file lists through WithoutFiles, so only the counts stay in memory.
 */
#include "core/records/HistoryView.h"

#include <QDateTime>
#include <QJsonArray>
#include <algorithm>
#include <iterator>
#include <map>

#include "base/ProgressText.h"
#include "core/records/InstallHistory.h"
#include "core/records/InstallJournal.h"

namespace kelvane {

// JSON numbers arrive as doubles, so {"replaced": 3} gives "3" rather than "3.0"; a missing field
// is neither a number nor a string and gives empty text.
QString RecordField(const QJsonObject& record, const char* name) {
    const QJsonValue value = record.value(QLatin1String(name));
    return value.isDouble() ? QString::number(value.toInteger()) : value.toString();
}

QString EndText(const QJsonObject& record) {
    const QString end = record.value(QStringLiteral("end")).toString();
    // stoppedAt is printed as stored, counting from 0: stoppedAt 3 gives "stopped 3", while the
    // German text says file 4.
    return end == QLatin1String("stopped") ? end + u' ' + RecordField(record, "stoppedAt") : end;
}

QString GermanEndText(const QJsonObject& record) {
    const QString end = record.value(QStringLiteral("end")).toString();
    const QString message = record.value(QStringLiteral("message")).toString();
    // A crash between the renames is completed by the next run; the history keeps saying so.
    const QString recovered = record.value(QStringLiteral("recovered")).toInteger() > 0
                                  ? QStringLiteral(" (nach einer Unterbrechung abgeschlossen)")
                                  : QString();
    if (end == QLatin1String("complete")) return QStringLiteral("vollständig") + recovered;
    // stoppedAt counts rows from 0; a person counts files from 1.
    if (end == QLatin1String("stopped"))
        return QStringLiteral("angehalten bei Datei %1: %2")
                   .arg(record.value(QStringLiteral("stoppedAt")).toInteger() + 1)
                   .arg(message) +
               recovered;
    // A failed change gets no recovery note, since only complete and stopped runs append it.
    if (end == QLatin1String("failed")) return QStringLiteral("fehlgeschlagen: %1").arg(message);
    // Any other end, including an empty one when the field is missing, is shown as it stands.
    return end;
}

// A failed record never counts, even with files. Otherwise any of three signs will do, so raw
// records, records whose list was pruned and copies made by WithoutFiles are all judged alike.
bool ChangedInstallation(const QJsonObject& record) {
    return record.value(QStringLiteral("end")).toString() != QLatin1String("failed") &&
           (record.value(QStringLiteral("filesDropped")).toBool() ||
            !record.value(QStringLiteral("files")).toArray().isEmpty() ||
            record.value(QStringLiteral("fileCount")).toInteger() > 0);  // as the views keep a record
}

ChangeSummary SummaryOf(const QJsonObject& record) {
    const QString kind = record.value(QStringLiteral("kind")).toString();
    // A redo is flagged as an undo too, because StacksOf handles both by what "undoes" names; a
    // missing "undoes" reads as 0.
    return {record.value(QStringLiteral("number")).toInt(),
            kind == QLatin1String("undo") || kind == QLatin1String("redo"),
            record.value(QStringLiteral("undoes")).toInt(), record.value(QStringLiteral("toOrigin")).toBool()};
}

// Worked trace: install 1, install 2, undo 3 (undoes 2) pops {2,2} into redoable and sets
// undoneBy[2]=3. Redo 4 (undoes 3) finds undo 3, pushes {install 2, record 4} and sets
// redoneBy[3]=4. Undo 5 (undoes 4) then pops that entry and sets undoneBy[4] and undoneBy[2] to 5.
ChangeStacks StacksOf(const std::vector<ChangeSummary>& changes) {
    ChangeStacks stacks;
    std::vector<AppliedChange>& applied = stacks.applied;
    std::vector<UndoneChange>& redoable = stacks.redoable;
    for (const ChangeSummary& change : changes) {
        if (!change.undo) {
            // Removals also take this branch; any kind that is not undo or redo counts as a new
            // change.
            applied.push_back({change.number, change.number});
            // A new change ends what could be redone, as typing after an undo does.
            redoable.clear();
        } else if (change.toOrigin) {
            // Both the install and the redo that put it back are marked, so either row shows which
            // undo took it off.
            for (const AppliedChange& off : applied) stacks.undoneBy[off.record] = stacks.undoneBy[off.install] = change.number;
            redoable.push_back({change.number, std::move(applied)});
            applied.clear();
        } else if (!applied.empty() && applied.back().record == change.undoes) {
            // A redo puts back several installs at once when it took back an undo to the origin; they go together.
            UndoneChange undone{change.number, {}};
            // Several entries share one record when a single redo put back an undo to the origin
            // (all pushed with that redo's number), and they come off together. Inserting at the
            // front keeps them oldest first.
            while (!applied.empty() && applied.back().record == change.undoes) {
                undone.changes.insert(undone.changes.begin(), applied.back());
                stacks.undoneBy[applied.back().record] = stacks.undoneBy[applied.back().install] = change.number;
                applied.pop_back();
            }
            redoable.push_back(std::move(undone));
        } else {
            // The undo of an undo: a redo. Histories of earlier versions wrote it as an undo whose "undoes" names an
            // undo, always the newest; it is found wherever it stands.
            const auto it = std::find_if(redoable.rbegin(), redoable.rend(),
                                         [&](const UndoneChange& u) { return u.undo == change.undoes; });
            // A redo whose undo is no longer on the redo stack, for example one cleared by a later
            // install, changes nothing.
            if (it == redoable.rend()) continue;
            for (const AppliedChange& back : it->changes) {
                applied.push_back({back.install, change.number});
                stacks.undoneBy.erase(back.install);
            }
            stacks.redoneBy[change.undoes] = change.number;
            // std::next(it).base() turns the reverse iterator into the forward one for the same
            // element.
            redoable.erase(std::next(it).base());
        }
    }
    return stacks;
}

std::vector<AppliedChange> AppliedChanges(const std::vector<ChangeSummary>& changes) {
    return StacksOf(changes).applied;
}

std::vector<ChangeSummary> ChangeSummaries(const QString& target) {
    std::vector<ChangeSummary> changes;
    ForEachRecord(TargetRecords(target, false), [&changes](const QJsonObject& record) {
        if (ChangedInstallation(record)) changes.push_back(SummaryOf(record));
        return true;
    });
    return changes;
}

std::vector<AppliedInstall> AppliedInstalls(const std::vector<QJsonObject>& records) {
    std::vector<ChangeSummary> changes;
    std::map<int, const QJsonObject*> byNumber;
    for (const QJsonObject& record : records) {
        if (!ChangedInstallation(record)) continue;
        changes.push_back(SummaryOf(record));
        // The pointers stay valid because records is const and outlives this function.
        byNumber[changes.back().number] = &record;
    }
    std::vector<AppliedInstall> applied;
    for (const AppliedChange& change : AppliedChanges(changes))
        applied.push_back({change.install, *byNumber[change.record], *byNumber[change.install]});
    return applied;
}

std::optional<AppliedInstall> InstalledNow(const std::vector<QJsonObject>& records) {
    std::vector<AppliedInstall> applied = AppliedInstalls(records);
    if (applied.empty()) return std::nullopt;
    // The top of the stack is the newest change still in effect.
    return std::move(applied.back());
}

namespace {

// A record as the views keep it: everything but the file list, whose length it notes.
QJsonObject WithoutFiles(QJsonObject record) {
    // A record listing 5 files keeps "fileCount": 5, which keeps ChangedInstallation true for the
    // copy.
    const qsizetype files = record.value(QStringLiteral("files")).toArray().size();
    record.remove(QStringLiteral("files"));
    record.insert(QStringLiteral("fileCount"), files);
    return record;
}

}  // namespace

std::vector<AppliedInstall> AppliedInstalls(const QString& target) {
    std::vector<QJsonObject> changes;
    ForEachRecord(TargetRecords(target, false), [&changes](const QJsonObject& record) {
        if (ChangedInstallation(record)) changes.push_back(WithoutFiles(record));
        return true;
    });
    return AppliedInstalls(changes);
}

// anyRecord becomes true for any readable record, including failed ones that do not count as
// changes.
std::optional<AppliedInstall> InstalledNow(const QString& target, bool* anyRecord) {
    std::vector<QJsonObject> changes;
    bool any = false;
    ForEachRecord(TargetRecords(target, false), [&](const QJsonObject& record) {
        any = true;
        if (ChangedInstallation(record)) changes.push_back(WithoutFiles(record));
        return true;
    });
    if (anyRecord) *anyRecord = any;
    return InstalledNow(changes);
}

std::optional<QJsonObject> NewestChange(const QString& target) {
    std::optional<QJsonObject> newest;
    // Returning false stops the backward walk at the first change found, so older lines are never
    // read.
    ForEachRecordNewestFirst(TargetRecords(target, false), [&newest](const QJsonObject& record) {
        if (!ChangedInstallation(record)) return true;
        newest = WithoutFiles(record);
        return false;
    });
    return newest;
}

namespace {

// Matches a number of any kind, newest first, and stops at the first match.
std::optional<QJsonObject> RecordWithoutFiles(const QString& target, int number) {
    std::optional<QJsonObject> found;
    ForEachRecordNewestFirst(TargetRecords(target, false), [&](const QJsonObject& record) {
        if (record.value(QStringLiteral("number")).toInt() != number) return true;
        found = WithoutFiles(record);
        return false;
    });
    return found;
}

}  // namespace

std::optional<QJsonObject> NextToUndo(const QString& target) {
    const ChangeStacks stacks = StacksOf(ChangeSummaries(target));
    if (stacks.applied.empty()) return std::nullopt;
    // For an install put back by a redo, record is that redo, so the undo takes back the redo.
    return RecordWithoutFiles(target, stacks.applied.back().record);
}

std::optional<QJsonObject> NextToRedo(const QString& target) {
    const ChangeStacks stacks = StacksOf(ChangeSummaries(target));
    if (stacks.redoable.empty()) return std::nullopt;
    // The last redoable entry is the newest undo a redo can still take back.
    return RecordWithoutFiles(target, stacks.redoable.back().undo);
}

QString InstalledVersionText(const AppliedInstall& installed, const QString& versionName) {
    return QStringLiteral("Installiert: %1, %2")
        .arg(versionName, LocalTimeText(RecordField(installed.record, "time"), false));
}

QString InstalledMark(const QString& versionName) {
    return versionName + QStringLiteral(" (installiert)");
}

QString LocalTimeText(const QString& utc, bool withYear) {
    QDateTime time = QDateTime::fromString(utc, Qt::ISODate);
    if (!time.isValid()) return utc;
    // A time without a zone would parse as local time; reading it as UTC keeps "…21:38:05" shown
    // as 22:38 in UTC+1.
    if (time.timeSpec() == Qt::LocalTime) time.setTimeSpec(Qt::UTC);  // the history writes UTC
    return time.toLocalTime().toString(withYear ? QStringLiteral("dd.MM.yyyy HH:mm") : QStringLiteral("dd.MM. HH:mm"));
}

QString UndoneText(int undo) {
    return QStringLiteral("zur\u00fcckgenommen mit Nr. %1").arg(undo);
}

// Rows are built newest first from one pass over the history, checked against stacks built from a
// separate pass.
std::vector<HistoryRow> HistoryRows(const QString& target, const std::function<QString(const QString&)>& versionName) {
    std::map<int, int> inEffect;  // record -> the install it keeps in effect
    const ChangeStacks stacks = StacksOf(ChangeSummaries(target));
    for (const AppliedChange& applied : stacks.applied) inEffect[applied.record] = applied.install;
    const TargetRecords records(target, false);
    std::vector<HistoryRow> rows;
    QString oldest;
    ForEachRecordNewestFirst(records, [&](const QJsonObject& record) {
        HistoryRow row;
        row.number = record.value(QStringLiteral("number")).toInt();
        row.time = LocalTimeText(RecordField(record, "time"));
        // Overwritten on every row, so it ends as the time of the oldest readable record, or empty
        // when there is none.
        oldest = row.time;
        const QString kind = record.value(QStringLiteral("kind")).toString();
        const bool undo = kind == QLatin1String("undo");
        const bool redo = kind == QLatin1String("redo");
        const bool removal = kind == QLatin1String("remove");
        row.kind = undo      ? QStringLiteral("Rücknahme")
                   : redo    ? QStringLiteral("Wiederholung")
                   : removal ? QStringLiteral("Entfernen")
                             : QStringLiteral("Installation");
        const QString version = RecordField(record, "version");
        // toOrigin is checked first, so an undo to the origin shows "Ursprung" and not "Nr. 0".
        row.version = record.value(QStringLiteral("toOrigin")).toBool() ? QStringLiteral("Ursprung")
                      : undo || redo ? QStringLiteral("Nr. ") + RecordField(record, "undoes")
                      : versionName  ? versionName(version)
                                     : version;
        row.platform = RecordField(record, "platform");
        // replaced 3, created 2 and removed 4 give "3/2, 4 entfernt"; removed 0 adds nothing.
        row.changes = RecordField(record, "replaced") + u'/' + RecordField(record, "created");
        if (const qint64 removed = record.value(QStringLiteral("removed")).toInteger(); removed > 0)
            row.changes += QStringLiteral(", %1 entfernt").arg(removed);
        row.backup =
            HasBackups(records, row.number) ? MebibytesText(BackupBytes(records, row.number)) : QStringLiteral("-");
        row.end = GermanEndText(record);
        // For a redo in effect, backTo is the install it put back, not the redo's own number.
        if (const auto effect = inEffect.find(row.number); effect != inEffect.end()) row.backTo = effect->second;
        // Only a row that keeps nothing in effect gets the undone mark, so a change that is in
        // effect again is not marked.
        if (const auto off = stacks.undoneBy.find(row.number); off != stacks.undoneBy.end() && row.backTo == 0) {
            row.undoneBy = off->second;
            row.end += QStringLiteral("; ") + UndoneText(off->second);
        }
        rows.push_back(row);
        return true;
    });
    // The state before Kelvane touched the target, kept on its own.
    if (HasBackups(records, 0)) {
        HistoryRow origin;
        // The origin has no time of its own and borrows the oldest record's time.
        origin.time = oldest;
        origin.kind = QStringLiteral("Ursprung");
        origin.version = QStringLiteral("Ursprung");
        origin.changes = QStringLiteral("-");
        origin.backup = MebibytesText(BackupBytes(records, 0));
        origin.end = QStringLiteral("vor der ersten Installation");
        origin.backTo = -1;
        rows.push_back(origin);
    }
    return rows;
}

}  // namespace kelvane
