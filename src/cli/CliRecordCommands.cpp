// history, undo, redo and status: the records of a target and the way back through them.
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <thread>
#include <variant>

#include "CliCommands.h"
#include "CliOutput.h"
#include "CliShared.h"
#include "InstallProgress.h"
#include "InterruptDeferral.h"
#include "base/Error.h"
#include "base/ProgressText.h"
#include "base/SizeText.h"
#include "core/compare/DigestCache.h"
#include "core/compare/LocalComparison.h"
#include "core/install/ExtraFiles.h"
#include "core/install/ImageCache.h"
#include "core/install/ImageDownloads.h"
#include "core/install/InstallPlan.h"
#include "core/install/InstallRecord.h"
#include "core/install/InstallSession.h"
#include "core/install/InstallSteps.h"
#include "core/records/HistoryView.h"
#include "core/records/InstallHistory.h"
#include "core/records/InstallJournal.h"
#include "core/settings/ProgramSettings.h"
#include "core/source/ManifestCopy.h"
#include "core/source/UpdateUrls.h"
#include "core/source/VersionCatalogue.h"
#include "platform/FileSystem.h"
#include "platform/HeldOutput.h"
#include "platform/HttpClient.h"
#include "platform/IniFile.h"

namespace kelvane::cli {

namespace {

// history on a terminal: the rows the window's history shows, newest first, under a header, in columns.
void PrintHistoryTable(const QString& target, const Environment& environment) {
    // The header is the first entry of lines, so AlignedTable sizes each column for its German
    // heading as well as for the data, and lines.size() == 1 below means that no record row was
    // added.
    std::vector<QStringList> lines{{QStringLiteral("Nr."), QStringLiteral("Zeit"), QStringLiteral("Art"),
                                    QStringLiteral("Version"), QStringLiteral("Plattform"),
                                    QStringLiteral("Ersetzt/neu"), QStringLiteral("Sicherung"),
                                    QStringLiteral("Ende")}};
    // A row whose number is below zero is printed as "0", the number the origin line of the
    // tab-separated output also carries.
    for (const HistoryRow& row : HistoryRows(target))
        lines.push_back({row.number >= 0 ? QString::number(row.number) : QStringLiteral("0"), row.time, row.kind,
                         row.version, row.platform, row.changes, row.backup, row.end});
    // With only the header left, a sentence replaces an empty table. The target path is a file
    // name, so it goes through Printable as well.
    if (lines.size() == 1) {
        Write(environment.out, QStringLiteral("Für %1 ist keine Installation verzeichnet.\n")
                                   .arg(Printable(FileSystem::FullPath(target))));
        Flush(environment.out);
        return;
    }
    // Escaping comes before AlignedTable so that widths are measured on the text actually printed.
    // A field holding a tab grows to the two characters "\t", and escaping after alignment would
    // push that row's later columns out of line.
    for (QStringList& fields : lines)
        for (QString& field : fields) field = Printable(field);
    Write(environment.out, AlignedTable(lines));
    Flush(environment.out);
}

}  // namespace

int RunHistory(const CommandLine& line, const Environment& environment) {
    const Choices choices(line, environment);
    const QString target = choices.Target();
    const TargetRecords records(target, false);
    // Read from the newest line back and written as it is read: a long history costs no more memory than a short.
    if (line.json) {
        QJsonArray list;
        ForEachRecordNewestFirst(records, [&](QJsonObject record) {
            const int number = record.value(QStringLiteral("number")).toInt();
            const bool kept = HasBackups(records, number);
            record.insert(QStringLiteral("backupsKept"), kept);
            // Without kept backups the byte count is 0, not the "-" of the tab-separated output,
            // so a JSON reader always finds a number in backupBytes.
            record.insert(QStringLiteral("backupBytes"), kept ? static_cast<qint64>(BackupBytes(records, number)) : 0);
            list.append(record);
            return true;
        });
        WriteJson(environment.out,
                  {{QStringLiteral("target"), FileSystem::FullPath(target)}, {QStringLiteral("records"), list}});
        return 0;
    }
    // A terminal gets the aligned table built from HistoryRows. Any other output, such as a pipe
    // or a file, gets one tab-separated line per record with more fields, read directly from the
    // records.
    if (environment.outIsTerminal) {
        PrintHistoryTable(target, environment);
        return 0;
    }
    // Which changes are no longer in effect, and the undo that took each back: the last field.
    const ChangeStacks stacks = StacksOf(ChangeSummaries(target));
    // oldest is overwritten for every record, and the walk goes newest first. When it ends, oldest
    // holds the time of the oldest record, which the origin line uses as its time.
    QString oldest;
    ForEachRecordNewestFirst(records, [&](const QJsonObject& record) {
        const int number = record.value(QStringLiteral("number")).toInt();
        const QString kind = record.value(QStringLiteral("kind")).toString();
        // For undo and redo the version column names the record taken back, for example "Nr. 7",
        // in place of a version.
        const QString version = kind == QLatin1String("undo") || kind == QLatin1String("redo")
                                    ? QStringLiteral("Nr. ") + RecordField(record, "undoes")
                                    : RecordField(record, "version");
        // A change is in effect when any applied entry carries this record number. Only a change
        // that is no longer in effect and has an undoneBy entry shows the undoing record's number
        // in the last field; every other row shows "-".
        const bool inEffect = std::any_of(stacks.applied.begin(), stacks.applied.end(),
                                          [&](const AppliedChange& a) { return a.record == number; });
        const auto undoneBy = stacks.undoneBy.find(number);
        oldest = RecordField(record, "time");
        // There are twelve fields in fixed order, and the origin line below writes the same
        // twelve. A script can therefore split every line at tabs in the same way.
        QStringList fields{
            QString::number(number),
            RecordField(record, "time"),
            kind,
            version,
            RecordField(record, "platform"),
            EndText(record),
            RecordField(record, "replaced"),
            RecordField(record, "created"),
            RecordField(record, "removed"),
            QString::number(record.value(QStringLiteral("bytesDownloaded")).toInteger()),
            HasBackups(records, number) ? QString::number(BackupBytes(records, number)) : QStringLiteral("-"),
            !inEffect && undoneBy != stacks.undoneBy.end() ? QString::number(undoneBy->second) : QStringLiteral("-")};
        // Printable turns tabs, line breaks and backslashes inside a field into escapes, so a
        // field can never add a column or a line. Lines are written as each record is read and
        // flushed once at the end.
        for (QString& field : fields) field = Printable(field);
        Write(environment.out, fields.join(u'\t') + u'\n');
        return true;
    });
    // The origin, the state before the first install, kept on its own: undo --to 0.
    if (HasBackups(records, 0))
        Write(environment.out,
              QStringList{QStringLiteral("0"), oldest, QStringLiteral("origin"), QStringLiteral("Ursprung"),
                          QStringLiteral("-"), QStringLiteral("-"), QStringLiteral("-"), QStringLiteral("-"),
                          QStringLiteral("-"), QStringLiteral("-"), QString::number(BackupBytes(records, 0)),
                          QStringLiteral("-")}
                      .join(u'\t') +
                  u'\n');
    Flush(environment.out);
    return 0;
}

namespace {

// undo and redo: the same way back, told alike.
int TakeBackCommand(const CommandLine& line, const Environment& environment, bool redo) {
    const Choices choices(line, environment);
    const QString target = choices.Target();
    const int undoKeep = UndoKeepSetting(choices.Settings());
    const std::unique_ptr<DigestCache> cache = choices.DigestCacheToUse();
    // The undo or redo starts from a whole state: an install left half renamed is finished and
    // reported before anything is taken back.
    CompleteInterruptedInstall(target, environment);
    // Like an install's renames: an interrupt takes effect once the undo is written and recorded.
    const InterruptDeferral deferral;
    // Only undo takes line.undoTo. Redo is called without a destination.
    const UndoResult result = redo ? RedoChange(target, line.force, undoKeep, cache.get())
                                   : UndoChanges(target, line.undoTo, line.force, undoKeep, cache.get());
    QString text;
    // result.undone and result.records are read at the same index, so they run in parallel.
    // undone[i] is the record taken back, and records[i] is the new history record that did it.
    // For undo, 0 names the origin and gets its own sentence. Example: undo of Nr. 5 recorded as
    // Nr. 9 prints "Nr. 5 zurückgenommen (als Nr. 9 in der Historie)."
    for (std::size_t i = 0; i < result.undone.size(); ++i)
        text += redo ? QStringLiteral(
                           "Rücknahme Nr. %1 zurückgenommen (als Nr. %2 in der "
                           "Historie).\n")
                           .arg(result.undone[i])
                           .arg(result.records[i])
                : result.undone[i] == 0 ? QStringLiteral(
                                              "Zurück zum Ursprung, dem Stand vor der ersten Installation "
                                              "(als Nr. %1 in der Historie).\n")
                                              .arg(result.records[i])
                                        : QStringLiteral("Nr. %1 zurückgenommen (als Nr. %2 in der Historie).\n")
                                              .arg(result.undone[i])
                                              .arg(result.records[i]);
    // The totals line is written even when result.undone is empty.
    text += QStringLiteral("%1 Dateien wiederhergestellt, %2 entfernt.\n").arg(result.restored).arg(result.removed);
    Write(environment.out, text);
    Flush(environment.out);
    return 0;
}

}  // namespace

// Undo and redo differ only in the flag passed, so their messages and output stay alike.
int RunUndo(const CommandLine& line, const Environment& environment) {
    return TakeBackCommand(line, environment, false);
}

int RunRedo(const CommandLine& line, const Environment& environment) {
    return TakeBackCommand(line, environment, true);
}

int RunStatus(const CommandLine& line, const Environment& environment) {
    const Choices choices(line, environment);
    const QString target = choices.Target();
    const std::unique_ptr<DigestCache> cache = choices.DigestCacheToUse();
    const InstallationStatus status = ReadInstallationStatus(target, cache.get());
    if (line.json) {
        QJsonObject document{{QStringLiteral("target"), FileSystem::FullPath(target)},
                             {QStringLiteral("changed"), QJsonArray::fromStringList(status.changed)}};
        if (status.last) {
            QJsonObject last = *status.last;
            // The record's file list is dropped, so "last" carries the record's own fields without
            // a path for every installed file.
            last.remove(QStringLiteral("files"));
            document.insert(QStringLiteral("last"), last);
        } else {
            document.insert(QStringLiteral("last"), QJsonValue::Null);
        }
        // "interrupted" is the number of renames still waiting, or null when no install is
        // waiting.
        document.insert(QStringLiteral("interrupted"),
                        status.waiting ? QJsonValue(static_cast<qint64>(*status.waiting)) : QJsonValue::Null);
        document.insert(QStringLiteral("deadJournalDraft"), status.deadJournalDraft);
        WriteJson(environment.out, document);
        // JSON output returns the same exit status as text output: 1 when any file changed since
        // the last change.
        return status.changed.isEmpty() ? 0 : 1;
    }
    QString text;
    if (!status.last) {
        // Without a record only this sentence is written, but the notes about an interrupted
        // install and a journal draft below still follow.
        text +=
            QStringLiteral("Für %1 ist keine Installation verzeichnet.\n").arg(Printable(FileSystem::FullPath(target)));
    } else {
        const QJsonObject& last = *status.last;
        // A person reads local time and German words; a script the fields as the history holds them.
        const bool person = environment.outIsTerminal;
        // Only a person sees local time. A script gets the time exactly as the record holds it, so
        // it can be parsed or compared.
        const QString time = person ? LocalTimeText(RecordField(last, "time")) : RecordField(last, "time");
        const QString kind = last.value(QStringLiteral("kind")).toString();
        // An undo or redo record has no version of its own, so the line names the record it took
        // back instead.
        if (kind == QLatin1String("undo") || kind == QLatin1String("redo"))
            text +=
                QStringLiteral("Zuletzt: Nr. %1 am %2, %3 von Nr. %4.\n")
                    .arg(RecordField(last, "number"), time,
                         kind == QLatin1String("undo") ? QStringLiteral("Rücknahme") : QStringLiteral("Wiederholung"),
                         RecordField(last, "undoes"));
        else
            text += QStringLiteral("Zuletzt installiert: Version %1 (%2, %3) als Nr. %4 am %5, Ende: %6.\n")
                        .arg(Printable(RecordField(last, "version")), Printable(RecordField(last, "platform")),
                             Printable(RecordField(last, "source")), RecordField(last, "number"), time,
                             Printable(person ? GermanEndText(last) : EndText(last)));
        // After undos the newest change is not what is in place: say which install is.
        if (const std::optional<AppliedInstall> now = InstalledNow(target))
            text += QStringLiteral("In Kraft: Version %1 (%2) aus Nr. %3.\n")
                        .arg(Printable(RecordField(now->original, "version")),
                             Printable(RecordField(now->original, "platform")), QString::number(now->install));
        else
            text += QStringLiteral("In Kraft: keine Installation von Kelvane, der Stand davor.\n");
        if (status.changed.isEmpty()) text += QStringLiteral("Alle Dateien sind so, wie sie geschrieben wurden.\n");
        // Each changed path gets its own line of "geändert", a tab and the path. Printable escapes
        // any tab in the path, so the path is everything after the first tab.
        for (const QString& path : status.changed) text += QStringLiteral("geändert\t%1\n").arg(Printable(path));
    }
    // These notes do not depend on status.last and are added whether or not any install is
    // recorded.
    if (status.waiting)
        text += QStringLiteral(
                    "Eine unterbrochene Installation wartet: %1 Dateien noch umzubenennen (der nächste "
                    "Aufruf von diff, install oder undo schließt sie ab).\n")
                    .arg(*status.waiting);
    // The draft note only tells what the next diff, install or undo will do. Status itself leaves
    // the draft in place.
    if (status.deadJournalDraft)
        text += QStringLiteral(
            "Ein abgebrochener Entwurf des Protokolls (journal.new) liegt noch dort; an der Installation wurde "
            "dadurch nichts geändert, der nächste Aufruf von diff, install oder undo entfernt ihn.\n");
    // All of the text is built first and written in one call, then flushed. A failure to write
    // raises an Error from Write or Flush.
    Write(environment.out, text);
    Flush(environment.out);
    // As diff: 1 says there is something to look at, files changed since the last change.
    return status.changed.isEmpty() ? 0 : 1;
}

}  // namespace kelvane::cli
