/*
 * Turns the install history's JSON records into text and table rows. AppliedInstalls replays the
 * records in the order given as a stack of installs in effect: an install pushes, an undo of the
 * top pops, and an undo of that undo pushes the install back. InstalledNow takes the top of that
 * stack. HistoryRows lists the records last-first. It adds kind, version, changes, backup size,
 * end text and, from the replay, the install each record keeps in effect.
 */
#include "core/HistoryView.h"

#include <QDateTime>
#include <QJsonArray>
#include <algorithm>
#include <map>

#include "base/ProgressText.h"
#include "core/InstallHistory.h"

namespace kelvane {

// Numbers are printed as integers, so 42.0 becomes "42". Any other value goes through toString.
QString RecordField(const QJsonObject& record, const char* name) {
    const QJsonValue value = record.value(QLatin1String(name));
    return value.isDouble() ? QString::number(value.toInteger()) : value.toString();
}

// Only a "stopped" end gets its row appended, as in "stopped 7"; any other end stays as stored.
QString EndText(const QJsonObject& record) {
    const QString end = record.value(QStringLiteral("end")).toString();
    return end == QLatin1String("stopped") ? end + u' ' + RecordField(record, "stoppedAt") : end;
}

QString GermanEndText(const QJsonObject& record) {
    const QString end = record.value(QStringLiteral("end")).toString();
    const QString message = record.value(QStringLiteral("message")).toString();
    // A crash between the renames is completed by the next run; the history keeps saying so.
    const QString recovered = record.value(QStringLiteral("recovered")).toInteger() > 0
                                  ? QStringLiteral(" (nach einer Unterbrechung abgeschlossen)")
                                  : QString();
    // The recovery note is added to complete and stopped ends only, not to failed ones.
    if (end == QLatin1String("complete")) return QStringLiteral("vollständig") + recovered;
    // stoppedAt counts rows from 0; a person counts files from 1.
    if (end == QLatin1String("stopped"))
        return QStringLiteral("angehalten bei Datei %1: %2")
                   .arg(record.value(QStringLiteral("stoppedAt")).toInteger() + 1)
                   .arg(message) +
               recovered;
    if (end == QLatin1String("failed")) return QStringLiteral("fehlgeschlagen: %1").arg(message);
    // An end value not known here is shown unchanged.
    return end;
}

// A failed record, or one with an empty files list, changed nothing and is skipped by the replay.
bool ChangedInstallation(const QJsonObject& record) {
    return record.value(QStringLiteral("end")).toString() != QLatin1String("failed") &&
           !record.value(QStringLiteral("files")).toArray().isEmpty();
}

// Each entry holds the install number, the record that put it in effect, and the original install
// record. Kinds other than "undo", such as "remove", count as installs. An undo that matches
// neither the top nor an earlier undo is skipped. For example, with installs 1 and 2, undo 3 of 2
// leaves [1] and remembers 2 under 3. Undo 4 of 3 then gives [1, 2], with record 4 as the one in
// effect.
std::vector<AppliedInstall> AppliedInstalls(const std::vector<QJsonObject>& records) {
    std::vector<AppliedInstall> applied;
    std::map<int, AppliedInstall> takenBack;  // undo record -> the install it took off
    for (const QJsonObject& record : records) {
        if (!ChangedInstallation(record)) continue;
        const int number = record.value(QStringLiteral("number")).toInt();
        const int undoes = record.value(QStringLiteral("undoes")).toInt();
        if (record.value(QStringLiteral("kind")).toString() != QLatin1String("undo")) {
            applied.push_back({number, record, record});
        } else if (!applied.empty() && applied.back().record.value(QStringLiteral("number")).toInt() == undoes) {
            takenBack[number] = applied.back();
            applied.pop_back();
        } else if (const auto it = takenBack.find(undoes); it != takenBack.end()) {
            applied.push_back({it->second.install, record, it->second.original});
        }
    }
    return applied;
}

// No install in effect gives nullopt.
std::optional<AppliedInstall> InstalledNow(const std::vector<QJsonObject>& records) {
    std::vector<AppliedInstall> applied = AppliedInstalls(records);
    if (applied.empty()) return std::nullopt;
    return std::move(applied.back());
}

// The install time is shown without the year.
QString InstalledVersionText(const AppliedInstall& installed, const QString& versionName) {
    return QStringLiteral("Installiert: %1, %2")
        .arg(versionName, LocalTimeText(RecordField(installed.record, "time"), false));
}

QString InstalledMark(const QString& versionName) {
    return versionName + QStringLiteral(" (installiert)");
}

// Text that does not parse is returned as given.
QString LocalTimeText(const QString& utc, bool withYear) {
    QDateTime time = QDateTime::fromString(utc, Qt::ISODate);
    if (!time.isValid()) return utc;
    // A time without a zone is read as UTC before it is converted to local time.
    if (time.timeSpec() == Qt::LocalTime) time.setTimeSpec(Qt::UTC);  // the history writes UTC
    return time.toLocalTime().toString(withYear ? QStringLiteral("dd.MM.yyyy HH:mm") : QStringLiteral("dd.MM. HH:mm"));
}

std::vector<HistoryRow> HistoryRows(const QString& target, const std::function<QString(const QString&)>& versionName) {
    const std::vector<QJsonObject> records = ReadHistory(target);
    // Maps a record's number to the install it keeps in effect.
    std::map<int, int> inEffect;  // record -> the install it keeps in effect
    for (const AppliedInstall& applied : AppliedInstalls(records))
        inEffect[applied.record.value(QStringLiteral("number")).toInt()] = applied.install;
    std::vector<HistoryRow> rows;
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        const QJsonObject& record = *it;
        HistoryRow row;
        row.number = record.value(QStringLiteral("number")).toInt();
        row.time = LocalTimeText(RecordField(record, "time"));
        const bool undo = record.value(QStringLiteral("kind")).toString() == QLatin1String("undo");
        const bool removal = record.value(QStringLiteral("kind")).toString() == QLatin1String("remove");
        row.kind = undo      ? QStringLiteral("Rücknahme")
                   : removal ? QStringLiteral("Entfernen")
                             : QStringLiteral("Installation");
        const QString version = RecordField(record, "version");
        // An undo row shows the number of the record it undoes instead of a version. Other rows go
        // through versionName when one is given.
        row.version = undo          ? QStringLiteral("Nr. ") + RecordField(record, "undoes")
                      : versionName ? versionName(version)
                                    : version;
        row.platform = RecordField(record, "platform");
        // Shows replaced and created counts as in "12/3", with the removed count added only when
        // above zero.
        row.changes = RecordField(record, "replaced") + u'/' + RecordField(record, "created");
        if (const qint64 removed = record.value(QStringLiteral("removed")).toInteger(); removed > 0)
            row.changes += QStringLiteral(", %1 entfernt").arg(removed);
        row.backup =
            HasBackups(target, row.number) ? MebibytesText(BackupBytes(target, row.number)) : QStringLiteral("-");
        row.end = GermanEndText(record);
        // backTo is set only for records that currently keep an install in effect.
        if (const auto effect = inEffect.find(row.number); effect != inEffect.end()) row.backTo = effect->second;
        rows.push_back(row);
    }
    return rows;
}

}  // namespace kelvane
