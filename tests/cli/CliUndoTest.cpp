// kelvane-cli history, undo and status, and an interrupted install completed before a command runs.
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>

#include "CliFixture.h"
#include "platform/FileSystem.h"

namespace kelvane::test {
namespace {

const QString kVersion = QStringLiteral("1234");

class CliUndo : public CliFixture {
protected:
    const QList<SourceFile> files{
        {QStringLiteral("common_client"), QStringLiteral("a.gz"), QStringLiteral("a.txt"), "new a"},
        {QStringLiteral("common_client"), QStringLiteral("b.gz"), QStringLiteral("sub/b.txt"), "new b"},
        {QStringLiteral("bin_win32"), QStringLiteral("c.gz"), QStringLiteral("c.txt"), "new c"},
    };

    void SetUp() override {
        CliFixture::SetUp();
        WriteSettings();
        Install().Write(QStringLiteral("a.txt"), "old a");
        Install().Write(QStringLiteral("c.txt"), "old c");
        old_ = ReadTree(InstallDir());
        ServeVersion(kVersion, QStringLiteral("win32"), files);
    }

    QStringList Arguments(const QString& command, const QStringList& more = {}) const {
        QStringList arguments{command, QStringLiteral("--target"), InstallDir()};
        if (command == QLatin1String("install") || command == QLatin1String("diff"))
            arguments << QStringLiteral("--source") << QStringLiteral("1") << QStringLiteral("--version") << kVersion
                      << QStringLiteral("--platform") << QStringLiteral("win32");
        return arguments + more;
    }

    // The new a.txt under its hidden pending name and the journal that names it, as a process killed before its
    // first rename leaves them.
    void PlantInterruptedInstall() {
        Install().Write(QStringLiteral(".a.txt.kelvane-XyZ789"), "new a");
        Install().Write(QStringLiteral(".kelvane/journal"),
                        R"({"steps":[{"from":".a.txt.kelvane-XyZ789","to":"a.txt","keep":""}],)"
                        R"("record":{"number":1,"kind":"install","end":"complete","files":[]}})");
    }

    std::map<QString, TreeFile> old_;
};

TEST_F(CliUndo, HistoryStatusAndUndoOfAnInstall) {
    ASSERT_EQ(Cli(Arguments(QStringLiteral("install"))).exitCode, 0);
    const auto installed = ReadTree(InstallDir());

    const CliRun history = Cli(Arguments(QStringLiteral("history")));
    EXPECT_EQ(history.exitCode, 0) << history.err.toStdString();
    ASSERT_EQ(history.OutLines().size(), 2);  // the install and the origin
    const QStringList fields = history.OutLines().first().split(u'\t');
    ASSERT_EQ(fields.size(), 12) << history.out.toStdString();
    EXPECT_EQ(fields[11], QStringLiteral("-"));  // in effect
    EXPECT_EQ(fields[0], QStringLiteral("1"));
    EXPECT_EQ(fields.mid(2, 4), (QStringList{"install", kVersion, "win32", "complete"}));
    EXPECT_EQ(fields.mid(6, 3), (QStringList{"2", "1", "0"}));  // replaced, created, removed
    EXPECT_EQ(fields[10], QStringLiteral("10"));                // "old a" and "old c" are kept

    const CliRun status = Cli(Arguments(QStringLiteral("status")));
    EXPECT_EQ(status.exitCode, 0);
    EXPECT_TRUE(status.out.startsWith(QStringLiteral("Zuletzt installiert: Version 1234 (win32, ")))
        << status.out.toStdString();
    EXPECT_TRUE(status.out.endsWith(QStringLiteral("Alle Dateien sind so, wie sie geschrieben wurden.\n")));

    Install().Write(QStringLiteral("c.txt"), "edited");
    const CliRun changed = Cli(Arguments(QStringLiteral("status")));
    EXPECT_TRUE(changed.out.endsWith(QStringLiteral("geändert\tc.txt\n")));
    EXPECT_EQ(changed.exitCode, 1);  // as diff: something to look at
    const CliRun refused = Cli(Arguments(QStringLiteral("undo")));
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_EQ(refused.err, QStringLiteral("kelvane-cli: Seit Nr. 1 geändert: c.txt. Es wurde nichts rückgängig "
                                          "gemacht; --force stellt trotzdem den Stand davor her.\n"));
    EXPECT_EQ(Install().Read(QStringLiteral("a.txt")), "new a");

    const CliRun forced = Cli(Arguments(QStringLiteral("undo"), {QStringLiteral("--force")}));
    EXPECT_EQ(forced.exitCode, 0) << forced.err.toStdString();
    EXPECT_EQ(forced.out, QStringLiteral("Nr. 1 zurückgenommen (als Nr. 2 in der Historie).\n"
                                         "2 Dateien wiederhergestellt, 1 entfernt.\n"));
    EXPECT_TRUE(ReadTree(InstallDir()) == old_);
    EXPECT_EQ(TreeDirectories(InstallDir()), QStringList());  // sub/ was made by the install

    // Nothing is left to take back: a second undo does not toggle.
    const CliRun nothing = Cli(Arguments(QStringLiteral("undo")));
    EXPECT_EQ(nothing.exitCode, 2);
    EXPECT_TRUE(nothing.err.contains(QStringLiteral("keine Änderung mehr in Kraft"))) << nothing.err.toStdString();
    // The undo is recorded and redo takes it back; the edited c.txt is the one kept by the undo.
    const CliRun redo = Cli(Arguments(QStringLiteral("redo")));
    ASSERT_EQ(redo.exitCode, 0) << redo.err.toStdString();
    EXPECT_EQ(redo.out, QStringLiteral("Rücknahme Nr. 2 zurückgenommen (als Nr. 3 in der Historie).\n"
                                       "3 Dateien wiederhergestellt, 0 entfernt.\n"));
    auto redone = installed;
    redone[QStringLiteral("c.txt")].bytes = "edited";
    EXPECT_TRUE(ReadTree(InstallDir()) == redone);
    EXPECT_EQ(Cli(Arguments(QStringLiteral("redo"))).exitCode, 2);  // nothing left to redo

    const CliRun json = Cli(Arguments(QStringLiteral("history"), {QStringLiteral("--json")}));
    const QJsonArray records = QJsonDocument::fromJson(json.out.toUtf8()).object().value("records").toArray();
    ASSERT_EQ(records.size(), 3);
    EXPECT_EQ(records[0].toObject().value("kind").toString(), QStringLiteral("redo"));
    EXPECT_EQ(records[0].toObject().value("undoes").toInt(), 2);
    EXPECT_EQ(records[1].toObject().value("undoes").toInt(), 1);
    EXPECT_EQ(records[2].toObject().value("bytesDownloaded").toInt() > 0, true);
}

TEST_F(CliUndo, AnInterruptedInstallIsCompletedFirstAndSaidOnOneLine) {
    PlantInterruptedInstall();
    const CliRun status = Cli(Arguments(QStringLiteral("status")));
    EXPECT_TRUE(status.out.contains(QStringLiteral("Eine unterbrochene Installation wartet: 1 Dateien noch")))
        << status.out.toStdString();
    EXPECT_EQ(Install().Read(QStringLiteral("a.txt")), "old a");  // status changes nothing

    const CliRun diff = Cli(Arguments(QStringLiteral("diff")));
    EXPECT_EQ(diff.err, QStringLiteral("kelvane-cli: Eine unterbrochene Installation in %1 wurde abgeschlossen: 1 "
                                       "Datei umbenannt.\n")
                            .arg(FileSystem::FullPath(InstallDir())));
    EXPECT_EQ(Install().Read(QStringLiteral("a.txt")), "new a");
    EXPECT_TRUE(diff.out.startsWith(QStringLiteral("-\tcommon_client\ta.txt\t")));  // compared afterwards
}

TEST_F(CliUndo, UndoWithNothingRecordedSaysSo) {
    const CliRun run = Cli(Arguments(QStringLiteral("undo")));
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, QStringLiteral("kelvane-cli: Für %1 ist keine Installation verzeichnet; es gibt nichts "
                                      "rückgängig zu machen.\n")
                           .arg(FileSystem::FullPath(InstallDir())));
}

// Power-cut safety as the system calls show it: the pending files' content and the journal reach the disk before
// the first rename, and every directory a rename changed is flushed after the last.
TEST_F(CliUndo, TheJournalIsFlushedBeforeTheFirstRenameAndTheDirectoriesAfterTheLast) {
    const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
    if (strace.isEmpty()) GTEST_SKIP() << "strace is not installed (scripts/install-deps installs it)";
    const QString trace = Exe().Path(QStringLiteral("trace"));
    const QString program = Exe().Path(QStringLiteral("kelvane-cli"));
    const CliRun run =
        RunCli(strace, QStringList{QStringLiteral("-f"), QStringLiteral("-y"), QStringLiteral("-qq"),
                                   QStringLiteral("-o"), trace, QStringLiteral("-e"),
                                   QStringLiteral("trace=fsync,syncfs,rename,renameat,renameat2,unlink,unlinkat")} +
                           QStringList{program} + Arguments(QStringLiteral("install")));
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    QFile file(trace);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');

    const QString root = QFileInfo(InstallDir()).canonicalFilePath();
    const auto first = [&](const QRegularExpression& pattern, qsizetype from = 0) {
        for (qsizetype i = from; i < lines.size(); ++i)
            if (pattern.match(lines[i]).hasMatch()) return i;
        return qsizetype{-1};
    };
    const auto last = [&](const QRegularExpression& pattern) {
        for (qsizetype i = lines.size() - 1; i >= 0; --i)
            if (pattern.match(lines[i]).hasMatch()) return i;
        return qsizetype{-1};
    };
    const QString r = QRegularExpression::escape(root);
    const QRegularExpression contentFlush(QStringLiteral("syncfs\\("));
    // The flush may run beside the making of the journal's text; it has ended before the journal is written.
    const QRegularExpression contentFlushed(QStringLiteral("syncfs(\\(.*\\)| resumed>.*) = 0"));
    const QRegularExpression journalFlush(QStringLiteral("fsync\\(\\d+<%1/\\.kelvane/journal\\.new>\\)").arg(r));
    // The records are reached through the open record directory, the installation through its open directories.
    const QRegularExpression journalInPlace(
        QStringLiteral("renameat2?\\(\\d+<%1/\\.kelvane>, \"journal\\.new\", \\d+<%1/\\.kelvane>, \"journal\"").arg(r));
    const QRegularExpression recordsFlush(QStringLiteral("fsync\\(\\d+<%1/\\.kelvane>\\)").arg(r));
    // A file goes into the installation by a rename from its hidden name beside it, or by a swap with its backup slot.
    const QRegularExpression pendingRename(
        QStringLiteral("renameat2?\\(\\d+<%1(/sub)?>, \"\\.[^/\"]+\\.kelvane-|renameat2?\\(\\d+<%1/\\.kelvane/backups/1>, \"\\d+\"")
            .arg(r));
    const QRegularExpression swap(
        QStringLiteral("renameat2\\(\\d+<%1/\\.kelvane/backups/1>, \"0\", \\d+<%1>, \"a\\.txt\", RENAME_EXCHANGE").arg(r));
    const QRegularExpression backupsFlush(QStringLiteral("fsync\\(\\d+<%1/\\.kelvane/backups/1>\\)").arg(r));
    const QRegularExpression rootFlush(QStringLiteral("fsync\\(\\d+<%1>\\)").arg(r));
    const QRegularExpression subFlush(QStringLiteral("fsync\\(\\d+<%1/sub>\\)").arg(r));
    const QRegularExpression journalGone(QStringLiteral("unlinkat\\(\\d+<%1/\\.kelvane>, \"journal\", 0\\)").arg(r));

    const qsizetype content = first(contentFlush);
    const qsizetype flushed = first(journalFlush);
    const qsizetype inPlace = first(journalInPlace);
    ASSERT_GE(inPlace, 0) << lines.join('\n').toStdString();
    const qsizetype records = first(recordsFlush, inPlace);
    const qsizetype firstRename = first(pendingRename);
    const qsizetype lastRename = last(pendingRename);
    ASSERT_GE(content, 0) << lines.join('\n').toStdString();
    ASSERT_GE(firstRename, 0) << lines.join('\n').toStdString();
    EXPECT_LT(content, flushed);
    const qsizetype contentDone = first(contentFlushed);
    ASSERT_GE(contentDone, 0) << lines.join('\n').toStdString();
    EXPECT_LT(contentDone, flushed);
    EXPECT_LT(flushed, inPlace);
    EXPECT_LT(inPlace, records);
    EXPECT_LT(records, firstRename);
    EXPECT_EQ(first(swap), firstRename);  // a.txt, the first file, replaces one and is kept
    EXPECT_GT(first(rootFlush, lastRename), lastRename);
    EXPECT_GT(first(subFlush, lastRename), lastRename);
    EXPECT_GT(first(backupsFlush, lastRename), lastRename);
    EXPECT_LT(first(subFlush, lastRename), first(journalGone, lastRename));
}

// An interrupt once the commit has begun (here at its first flush, where strace delivers SIGINT) no longer stops
// the install: it says that the install is being finished, every file is written and recorded, and the program
// ends by the install's own result instead of by the signal.
TEST_F(CliUndo, AnInterruptDuringTheCommitLetsItFinishAndEndsByItsResult) {
    const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
    if (strace.isEmpty()) GTEST_SKIP() << "strace is not installed (scripts/install-deps installs it)";
    const QString program = Exe().Path(QStringLiteral("kelvane-cli"));
    const CliRun run =
        RunCli(strace, QStringList{QStringLiteral("-f"), QStringLiteral("-qq"), QStringLiteral("-o"),
                                   QStringLiteral("/dev/null"), QStringLiteral("-e"), QStringLiteral("trace=syncfs"),
                                   QStringLiteral("-e"), QStringLiteral("inject=syncfs:signal=SIGINT:when=1")} +
                           QStringList{program} + Arguments(QStringLiteral("install")));
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("Wird abgeschlossen \u2026\n"))) << run.err.toStdString();
    for (const SourceFile& file : files) EXPECT_EQ(Install().Read(file.installedPath), file.content);
    const CliRun status = Cli(Arguments(QStringLiteral("status")));
    EXPECT_TRUE(status.out.contains(QStringLiteral("Ende: complete"))) << status.out.toStdString();
}

// Going back by version: the file the install created that the older version does not list (sub/b.txt) is named
// by diff and the dry run and removed by install --remove-extra, as a change undo takes back. c.txt, which the
// older version does not list either, was there before the install and is never one of them.
TEST_F(CliUndo, RemoveExtraTakesOnlyWhatAnInstallCreatedAndUndoBringsItBack) {
    ASSERT_EQ(Cli(Arguments(QStringLiteral("install"))).exitCode, 0);
    const QString older = QStringLiteral("1233");
    ServeVersion(older, QStringLiteral("win32"),
                 {{QStringLiteral("common_client"), QStringLiteral("a.gz"), QStringLiteral("a.txt"), "old a"}});
    const auto command = [&](const QString& name, const QStringList& more = {}) {
        return QStringList{name,
                           QStringLiteral("--target"),
                           InstallDir(),
                           QStringLiteral("--source"),
                           QStringLiteral("1"),
                           QStringLiteral("--version"),
                           older,
                           QStringLiteral("--platform"),
                           QStringLiteral("win32")} +
               more;
    };

    const CliRun diff = Cli(command(QStringLiteral("diff")));
    EXPECT_EQ(diff.exitCode, 1) << diff.err.toStdString();
    EXPECT_TRUE(
        diff.err.contains(QStringLiteral("nicht in 1233\tsub/b.txt\t(von Kelvane mit 1234 angelegt, "
                                         "unverändert)\n1 Datei stammt aus Version 1234 und gehört nicht zu "
                                         "1233; \u201einstall --remove-extra\u201c entfernt sie")))
        << diff.err.toStdString();
    EXPECT_FALSE(diff.err.contains(QStringLiteral("c.txt"))) << diff.err.toStdString();

    const CliRun plan =
        Cli(command(QStringLiteral("install"), {QStringLiteral("--dry-run"), QStringLiteral("--remove-extra")}));
    EXPECT_EQ(plan.exitCode, 0) << plan.err.toStdString();
    EXPECT_TRUE(plan.out.endsWith(QStringLiteral("sub/b.txt\t0\t0\tentfernen\n"))) << plan.out.toStdString();
    EXPECT_EQ(Install().Read(QStringLiteral("sub/b.txt")), "new b");

    const CliRun install = Cli(command(QStringLiteral("install"), {QStringLiteral("--remove-extra")}));
    EXPECT_EQ(install.exitCode, 0) << install.err.toStdString();
    EXPECT_TRUE(install.err.contains(QStringLiteral("1 Datei aus früheren Versionen entfernt")))
        << install.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(Install().Path(QStringLiteral("sub/b.txt"))));
    EXPECT_EQ(Install().Read(QStringLiteral("a.txt")), "old a");
    EXPECT_EQ(Install().Read(QStringLiteral("c.txt")), "new c");

    const CliRun undo = Cli(Arguments(QStringLiteral("undo")));
    EXPECT_EQ(undo.exitCode, 0) << undo.err.toStdString();
    EXPECT_EQ(Install().Read(QStringLiteral("sub/b.txt")), "new b");
}

// undo, undo goes two installs back, redo forward again, each step byte for byte; history marks what is taken
// back by the undo that did it; a new install ends what could be redone.
TEST_F(CliUndo, UndoUndoRedoWalksTheInstallsByteForByte) {
    QList<SourceFile> second = files;
    for (SourceFile& file : second) file.content += " of 1235";
    ServeVersion(QStringLiteral("1235"), QStringLiteral("win32"), second);
    std::vector<std::map<QString, TreeFile>> states{old_};
    for (const QString& version : {kVersion, QStringLiteral("1235")}) {
        QStringList arguments = Arguments(QStringLiteral("install"));
        arguments[arguments.indexOf(QStringLiteral("--version")) + 1] = version;
        ASSERT_EQ(Cli(arguments).exitCode, 0);
        states.push_back(ReadTree(InstallDir()));
    }
    const struct {
        const char* command;
        std::size_t state;
        const char* out;  // the first line
    } walk[] = {
        {"undo", 1, "Nr. 2 zurückgenommen (als Nr. 3 in der Historie).\n"},
        {"undo", 0, "Nr. 1 zurückgenommen (als Nr. 4 in der Historie).\n"},
        {"redo", 1, "Rücknahme Nr. 4 zurückgenommen (als Nr. 5 in der Historie).\n"},
        {"redo", 2, "Rücknahme Nr. 3 zurückgenommen (als Nr. 6 in der Historie).\n"},
        {"undo", 1, "Nr. 6 zurückgenommen (als Nr. 7 in der Historie).\n"},  // the redo that put 2 back
    };
    for (const auto& step : walk) {
        SCOPED_TRACE(step.command);
        const CliRun run = Cli(Arguments(QString::fromLatin1(step.command)));
        ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
        EXPECT_TRUE(run.out.startsWith(QString::fromUtf8(step.out))) << run.out.toStdString();
        EXPECT_TRUE(ReadTree(InstallDir()) == states[step.state]);
    }
    const CliRun history = Cli(Arguments(QStringLiteral("history")));
    QMap<QString, QString> undoneBy;  // number -> the last field
    for (const QString& line : history.OutLines()) undoneBy[line.section(u'\t', 0, 0)] = line.section(u'\t', 11, 11);
    EXPECT_EQ(undoneBy.value(QStringLiteral("2")), QStringLiteral("7"));
    EXPECT_EQ(undoneBy.value(QStringLiteral("1")), QStringLiteral("-"));
    EXPECT_EQ(undoneBy.value(QStringLiteral("6")), QStringLiteral("7"));  // the redo that put 2 back, taken back

    // A new install ends what could be redone; its undo gives back what was in effect before it.
    QStringList again = Arguments(QStringLiteral("install"));
    again[again.indexOf(QStringLiteral("--version")) + 1] = QStringLiteral("1235");
    ASSERT_EQ(Cli(again).exitCode, 0);
    const CliRun none = Cli(Arguments(QStringLiteral("redo")));
    EXPECT_EQ(none.exitCode, 2);
    EXPECT_TRUE(none.err.contains(QStringLiteral("nach einer neuen Installation nicht mehr"))) << none.err.toStdString();
    ASSERT_EQ(Cli(Arguments(QStringLiteral("undo"))).exitCode, 0);
    EXPECT_TRUE(ReadTree(InstallDir()) == states[1]);
}

// UndoKeep=1 through ten installs: each says on one line which backups it pruned, the history keeps every summary
// and shows the origin, and undo --to 0 brings back the state before the first install, also of the files only
// later versions touched.
TEST_F(CliUndo, TheOriginSurvivesTenInstallsWithUndoKeepOneAndUndoToZeroRestoresIt) {
    WriteSettings(QStringLiteral("UndoKeep=1\r\n"));
    Install().Write(QStringLiteral("late.txt"), "the user's own, until version 1008 lists it");
    old_ = ReadTree(InstallDir());
    for (int k = 0; k < 10; ++k) {
        const QString version = QString::number(1300 + k);
        QList<SourceFile> these = files;
        for (SourceFile& file : these) file.content += " " + version.toUtf8();
        if (k >= 8) these.append({QStringLiteral("common_client"), QStringLiteral("late.gz"), QStringLiteral("late.txt"),
                                  "late of " + version.toUtf8()});
        ServeVersion(version, QStringLiteral("win32"), these);
        QStringList arguments = Arguments(QStringLiteral("install"));
        arguments[arguments.indexOf(QStringLiteral("--version")) + 1] = version;
        const CliRun run = Cli(arguments);
        ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
        if (k > 0) {
            EXPECT_TRUE(run.err.contains(QStringLiteral("Die Sicherung von Nr. %1 wurde entfernt (UndoKeep=1).\n").arg(k)))
                << run.err.toStdString();
        }
    }
    const CliRun history = Cli(Arguments(QStringLiteral("history")));
    ASSERT_EQ(history.OutLines().size(), 11) << history.out.toStdString();
    EXPECT_TRUE(history.OutLines().last().startsWith(QStringLiteral("0\t")));
    EXPECT_EQ(history.OutLines()[9].section(u'\t', 6, 6), QStringLiteral("2"));  // Nr. 1's summary: 2 replaced

    const CliRun refused = Cli(Arguments(QStringLiteral("undo"), {QStringLiteral("--to"), QStringLiteral("1")}));
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_TRUE(refused.err.contains(QStringLiteral("\u201ekelvane-cli undo --to 0\u201c"))) << refused.err.toStdString();

    const auto tenth = ReadTree(InstallDir());
    const CliRun back = Cli(Arguments(QStringLiteral("undo"), {QStringLiteral("--to"), QStringLiteral("0")}));
    ASSERT_EQ(back.exitCode, 0) << back.err.toStdString();
    EXPECT_TRUE(back.out.startsWith(QStringLiteral("Zurück zum Ursprung, dem Stand vor der ersten Installation (als "
                                                   "Nr. 11 in der Historie).\n")))
        << back.out.toStdString();
    EXPECT_TRUE(ReadTree(InstallDir()) == old_);
    EXPECT_EQ(TreeDirectories(InstallDir()), QStringList());
    ASSERT_EQ(Cli(Arguments(QStringLiteral("redo"))).exitCode, 0);
    EXPECT_TRUE(ReadTree(InstallDir()) == tenth);
}

}  // namespace
}  // namespace kelvane::test

