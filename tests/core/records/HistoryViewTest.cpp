/*
 * Checks how history records are read back: which installs are in effect once undos, and undos of
 * undos, are applied as a stack, and how a record's end is worded in German for the window and in
 * plain words for the command line. Every record is built in memory, so nothing is read from disk.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include "core/records/HistoryView.h"
#include "support/QtPrinting.h"

namespace kelvane {
namespace {

// Builds one record with a fixed time and a single file entry. The undo target is added only when
// it is positive, so install records carry no "undoes" key.
QJsonObject Record(int number, const char* kind, const char* version, int undoes = 0, const char* end = "complete") {
    QJsonObject record{
        {QStringLiteral("number"), number},
        {QStringLiteral("kind"), QString::fromUtf8(kind)},
        {QStringLiteral("time"), QStringLiteral("2026-12-17T21:38:05Z")},
        {QStringLiteral("version"), QString::fromUtf8(version)},
        {QStringLiteral("end"), QString::fromUtf8(end)},
        {QStringLiteral("files"), QJsonArray{QJsonObject{{QStringLiteral("path"), QStringLiteral("a")}}}}};
    if (undoes > 0) record.insert(QStringLiteral("undoes"), undoes);
    return record;
}

std::vector<int> Installs(const std::vector<AppliedInstall>& applied) {
    std::vector<int> numbers;
    for (const AppliedInstall& a : applied) numbers.push_back(a.install);
    return numbers;
}

// What is installed follows the history as a stack: an undo takes the newest install off, the undo of that undo
// puts it back (as the record an undo must take back next), and a failed install changed nothing.
TEST(HistoryView, TheInstallInEffectFollowsUndosAndRedos) {
    // Its end is "failed", so it must leave the stack of installs in effect as it was.
    const QJsonObject failed = Record(3, "install", "1002", 0, "failed");
    const struct {
        const char* name;
        std::vector<QJsonObject> records;
        std::vector<int> installs;  // in effect, oldest first
        // In "redone" this is 4, the undo of undo 3, while the version still comes from install 2,
        // the original that record 4 put back.
        int topRecord;              // the record that put the newest in place; 0 for none
        const char* version;
    } cases[] = {
        {"nothing", {}, {}, 0, ""},
        {"two installs", {Record(1, "install", "1000"), Record(2, "install", "1003")}, {1, 2}, 2, "1003"},
        {"undone",
         {Record(1, "install", "1000"), Record(2, "install", "1003"), Record(3, "undo", "", 2)},
         {1},
         1,
         "1000"},
        {"redone",
         {Record(1, "install", "1000"), Record(2, "install", "1003"), Record(3, "undo", "", 2),
          Record(4, "undo", "", 3)},
         {1, 2},
         4,
         "1003"},
        {"a failed install", {Record(1, "install", "1000"), Record(2, "install", "1001"), failed}, {1, 2}, 2, "1001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Installs(AppliedInstalls(c.records)), c.installs);
        const std::optional<AppliedInstall> now = InstalledNow(c.records);
        ASSERT_EQ(now.has_value(), c.topRecord != 0);
        if (!now) continue;
        EXPECT_EQ(now->record.value(QStringLiteral("number")).toInt(), c.topRecord);
        EXPECT_EQ(now->original.value(QStringLiteral("version")).toString(), c.version);
    }
}

// stoppedAt counts from zero: the German text counts from one ("Datei 4" for 3), while the command
// line keeps the raw number.
TEST(HistoryView, EndsReadInGermanAndTheCliKeepsItsWords) {
    QJsonObject stopped = Record(1, "install", "1000", 0, "stopped");
    stopped.insert(QStringLiteral("stoppedAt"), 3);
    stopped.insert(QStringLiteral("message"), QStringLiteral("Data error."));
    QJsonObject recovered = Record(2, "install", "1000");
    // A recovered count marks a complete install as finished after an interruption.
    recovered.insert(QStringLiteral("recovered"), 4);
    QJsonObject failed = Record(3, "install", "1000", 0, "failed");
    failed.insert(QStringLiteral("message"), QStringLiteral("HTTP/1.1 404 Not Found"));
    EXPECT_EQ(GermanEndText(Record(1, "install", "1000")), "vollständig");
    EXPECT_EQ(GermanEndText(stopped), "angehalten bei Datei 4: Data error.");
    EXPECT_EQ(GermanEndText(recovered), "vollständig (nach einer Unterbrechung abgeschlossen)");
    EXPECT_EQ(GermanEndText(failed), "fehlgeschlagen: HTTP/1.1 404 Not Found");
    EXPECT_EQ(EndText(stopped), "stopped 3");
    EXPECT_EQ(EndText(failed), "failed");
    // Text that is not a time comes back unchanged.
    EXPECT_EQ(LocalTimeText(QStringLiteral("kein Zeitpunkt")), "kein Zeitpunkt");
    EXPECT_EQ(InstalledMark(QStringLiteral("3.0.13 (1003)")), "3.0.13 (1003) (installiert)");
}

}  // namespace
}  // namespace kelvane
