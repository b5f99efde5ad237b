#pragma once

#include <QJsonObject>
#include <QString>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace kelvane {

// How the history of a target reads for a person: the fields kelvane-cli history prints, the German rows of the
// window's history, and which install is in effect now. Reads only what ReadHistory gives.

// A field of a record as text: a number as its decimal digits, anything else as it stands.
QString RecordField(const QJsonObject& record, const char* name);

// How a change ended as kelvane-cli history prints it: "complete", "failed", "stopped 3".
QString EndText(const QJsonObject& record);

// The same in German for the window: "vollständig", "angehalten bei Datei 4: <message>", "fehlgeschlagen:
// <message>" (nothing was written).
QString GermanEndText(const QJsonObject& record);

// Whether a record changed the installation (a failed download writes nothing, and a change of no file is none; a
// record whose file list went with its backups did change it).
bool ChangedInstallation(const QJsonObject& record);

// What the stack of changes needs of a record: its number, whether it takes back another record (an undo, or a
// redo, which takes back an undo), what it took back, and whether it went back to the origin. Small, so that the
// stack of a long history costs little memory.
struct ChangeSummary {
    int number = 0;
    bool undo = false;  // an undo or a redo
    int undoes = 0;
    bool toOrigin = false;  // an undo back to the state before Kelvane touched the target ("undoes" 0)
};
ChangeSummary SummaryOf(const QJsonObject& record);

// The installs in effect now, oldest first, each with the record that last put it in place: an undo takes the
// newest off, a redo (the undo of an undo) puts back what that undo took off (and is then what an undo takes back).
// changes: the records that changed the installation (ChangedInstallation), oldest first.
struct AppliedChange {
    int install = 0;  // the install's number
    int record = 0;   // the install, or the redo that put it back
};
std::vector<AppliedChange> AppliedChanges(const std::vector<ChangeSummary>& changes);

// Both stacks of an editor's undo: what is in effect, and the undos a redo can take back, newest last. A new
// install or removal empties the second, as typing after an undo does.
struct UndoneChange {
    int undo = 0;                        // the undo record
    std::vector<AppliedChange> changes;  // what it took off, oldest first (several for an undo to the origin)
};
struct ChangeStacks {
    std::vector<AppliedChange> applied;
    std::vector<UndoneChange> redoable;
    std::map<int, int> undoneBy;  // a record not in effect -> the undo that took it off last
    std::map<int, int> redoneBy;  // an undo taken back -> the redo that did it
};
ChangeStacks StacksOf(const std::vector<ChangeSummary>& changes);

// The summaries of the records of a target that changed the installation, oldest first.
std::vector<ChangeSummary> ChangeSummaries(const QString& target);

// The same with the records themselves. records oldest first.
struct AppliedInstall {
    int install = 0;       // the install's number
    QJsonObject record;    // the install, or the undo of its undo
    QJsonObject original;  // the install's own record (version, platform)
};
std::vector<AppliedInstall> AppliedInstalls(const std::vector<QJsonObject>& records);

// The install in effect now (the top of AppliedInstalls); none when nothing Kelvane installed is in effect.
std::optional<AppliedInstall> InstalledNow(const std::vector<QJsonObject>& records);

// The same read from the target's history a line at a time, the records kept without their file lists, so that a
// long history costs the window little memory. anyRecord, when given, tells whether the history holds any record.
std::vector<AppliedInstall> AppliedInstalls(const QString& target);
std::optional<AppliedInstall> InstalledNow(const QString& target, bool* anyRecord = nullptr);

// The newest record that changed the installation, without its file list (but with "fileCount"); none when there
// is none.
std::optional<QJsonObject> NewestChange(const QString& target);

// The record an undo would take back now (the newest change in effect) and the undo a redo would take back, without
// their file lists (but with "fileCount"); none when there is none.
std::optional<QJsonObject> NextToUndo(const QString& target);
std::optional<QJsonObject> NextToRedo(const QString& target);

// "Installiert: 3.0.13 (1003), 17.12. 22:38": the version's display name and when it was put in place (local).
QString InstalledVersionText(const AppliedInstall& installed, const QString& versionName);

// How the version list marks the installed version: "3.0.13 (1003) (installiert)".
QString InstalledMark(const QString& versionName);

// A UTC time of the history ("2026-12-17T21:38:05Z") in the local time zone: "17.12.2026 22:38"; with
// withYear false "17.12. 22:38". A text that is no time is given back as it stands.
QString LocalTimeText(const QString& utc, bool withYear = true);

// One row of the window's history, newest first; the last row (number 0) is the origin when its backups are kept.
struct HistoryRow {
    int number = 0;
    QString time;     // local
    QString kind;     // "Installation", "Rücknahme", "Wiederholung", "Entfernen" (files of earlier installs a
                      // version does not list), "Ursprung" (the state before Kelvane touched the target)
    QString version;  // the version, or "Nr. N" for an undo or a redo
    QString platform;
    QString changes;  // "ersetzt/neu", e.g. "3/2", and ", 4 entfernt" where files were removed
    QString backup;   // MiB the backups hold, "-" when none are kept
    QString end;      // GermanEndText, and "zurückgenommen mit Nr. N" for a change no longer in effect
    // The install this row keeps in effect (itself, or the install a redo put back): "Zu diesem Stand" goes back to
    // the state before it (UndoChanges with to); 0 when the row keeps nothing in effect. The origin's row: -1, for
    // UndoChanges with to 0.
    int backTo = 0;
    int undoneBy = 0;  // the undo that took this change off, while it is not in effect again
};
// versionName gives the name a version directory is shown by (Versions.ini); none: the directory itself.
std::vector<HistoryRow> HistoryRows(const QString& target,
                                    const std::function<QString(const QString&)>& versionName = {});

// "zurückgenommen mit Nr. 5": how a change taken back is marked in the history.
QString UndoneText(int undo);

}  // namespace kelvane
