#include <gtest/gtest.h>

#include "CliTestSupport.h"
#include "support/CaseNames.h"

namespace kelvane::test {
namespace {

CliRun RunProgram(const QStringList& arguments) {
    return RunCli(QStringLiteral(KELVANE_CLI_EXECUTABLE), arguments);
}

struct RefusedLine {
    QStringList arguments;
    QString message;  // a piece of the one error line
};

class RefusedCommandLine : public ::testing::TestWithParam<RefusedLine> {};

// Every mistake on the command line ends with status 2 and a German message before anything is read or fetched.
TEST_P(RefusedCommandLine, EndsWithStatusTwoAndSaysWhy) {
    const CliRun run = RunProgram(GetParam().arguments);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.startsWith(QStringLiteral("kelvane-cli: "))) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(GetParam().message)) << run.err.toStdString();
    EXPECT_TRUE(run.err.endsWith(QStringLiteral("kelvane-cli --help zeigt die Befehle und ihre Optionen.\n")));
}

const QString kCheck = QStringLiteral("--source=1 --version=1234");

QStringList Args(const QString& line) {
    return line.split(u' ', Qt::SkipEmptyParts);
}

// A command line as a case name: each option by its name in capitals without the dashes ("--update-host=x" gives
// "UpdateHost_eq_x", "-h" gives "H"), every other argument spelled, all joined by '_'.
std::string CommandLineName(const QStringList& arguments) {
    std::string name;
    for (const QString& argument : arguments) {
        const qsizetype equals = argument.indexOf(u'=');
        QString word;
        if (argument.startsWith(u'-')) {
            for (const QString& part : argument.left(equals).split(u'-', Qt::SkipEmptyParts))
                word += part[0].toUpper() + part.mid(1);
        }
        if (word.isEmpty()) {
            word = argument;  // not an option, or dashes alone
        } else if (equals >= 0) {
            word += argument.mid(equals);
        }
        if (!name.empty()) name += '_';
        name += SpelledText(word);
    }
    return name.empty() ? "no_arguments" : name;
}

INSTANTIATE_TEST_SUITE_P(
    Mistakes, RefusedCommandLine,
    ::testing::Values(
        RefusedLine{{},
                    QStringLiteral("Es fehlt ein Befehl: versions, diff, install, fetch, check, hash, cache, config, "
                                   "history, undo, redo oder status.")},
        RefusedLine{Args("frobnicate"), QStringLiteral("Unbekannter Befehl \u201efrobnicate\u201c")},
        RefusedLine{Args("versions"), QStringLiteral("Es ist keine Quelle angegeben")},
        RefusedLine{Args("diff --source 1"), QStringLiteral("Es ist keine Version angegeben")},
        RefusedLine{Args("diff --source 2 --version 1234"), QStringLiteral("--source erwartet 0")},
        RefusedLine{Args("diff --source=-1 --version 1234"), QStringLiteral("nicht \u201e-1\u201c")},
        RefusedLine{Args("versions --source"), QStringLiteral("--source fehlt der Wert.")},
        RefusedLine{Args("versions --source 1 --source 0"), QStringLiteral("--source ist mehrfach angegeben.")},
        RefusedLine{Args("versions --source 1 stray"), QStringLiteral("Unerwartetes Argument \u201estray\u201c")},
        // versions takes a version, a target and the caches only with --sizes.
        RefusedLine{Args("versions --source 1 --version 1234"), QStringLiteral("bei versions nur mit --sizes")},
        RefusedLine{Args("diff --jobs 2 " + kCheck), QStringLiteral("Unbekannte Option \u201e--jobs\u201c für diff")},
        // The version directory becomes part of every URL: only names a listing can give are taken.
        RefusedLine{Args("diff --source 1 --version ../1234"),
                    QStringLiteral("\u201e../1234\u201c ist kein Versionsverzeichnis")},
        RefusedLine{Args("diff --source 1 --version 12/34"), QStringLiteral("ist kein Versionsverzeichnis")},
        RefusedLine{Args("diff --platform win16 " + kCheck), QStringLiteral("Unbekannte Plattform \u201ewin16\u201c")},
        RefusedLine{Args("diff --platform WIN64 " + kCheck), QStringLiteral("Unbekannte Plattform \u201eWIN64\u201c")},
        RefusedLine{Args("install --jobs 0 " + kCheck), QStringLiteral("--jobs erwartet eine ganze Zahl von 1 bis 64")},
        RefusedLine{Args("install --jobs 65 " + kCheck), QStringLiteral("nicht \u201e65\u201c")},
        RefusedLine{Args("install --jobs +4 " + kCheck), QStringLiteral("nicht \u201e+4\u201c")},
        RefusedLine{Args("versions --source 0 --mirror-host http://other.example/x"),
                    QStringLiteral("Der Server \u201ehttp://other.example/x\u201c bei --mirror-host ist ungültig")},
        RefusedLine{Args("versions --source 1 --update-host=user@host"),
                    QStringLiteral("bei --update-host ist ungültig")},
        RefusedLine{Args("versions --source 1 --update-host="), QStringLiteral("bei --update-host ist ungültig")},
        // A settings file named by mistake would quietly give the defaults, and with them another server.
        RefusedLine{
            Args("versions --source 1 --config /nonexistent/mine.ini"),
            QStringLiteral("Die Einstellungsdatei \u201e/nonexistent/mine.ini\u201c bei --config gibt es nicht")},
        RefusedLine{Args("diff --config / " + kCheck),
                    QStringLiteral("bei --config gibt es nicht (oder sie ist keine")},
        RefusedLine{Args("hash"), QStringLiteral("hash erwartet mindestens eine Datei.")},
        // Short options are options too: unknown ones are reported as such, wherever they stand.
        RefusedLine{Args("-s 0"), QStringLiteral("Unbekannte Option \u201e-s\u201c: zuerst kommt ein Befehl")},
        RefusedLine{Args("versions -s 1 -v 1234"), QStringLiteral("bei versions nur mit --sizes")},
        RefusedLine{Args("diff -x 1 " + kCheck), QStringLiteral("Unbekannte Option \u201e-x\u201c für diff.")},
        RefusedLine{Args("diff -j 2 " + kCheck), QStringLiteral("Unbekannte Option \u201e-j\u201c für diff.")},
        RefusedLine{Args("diff -s"), QStringLiteral("-s fehlt der Wert.")},
        RefusedLine{Args("diff -s 1 --source 1 -v 1234"), QStringLiteral("--source ist mehrfach angegeben.")},
        RefusedLine{Args("install -j0 -s1 -v1234"), QStringLiteral("--jobs erwartet eine ganze Zahl von 1 bis 64")},
        RefusedLine{Args("diff -p win16 " + kCheck), QStringLiteral("Unbekannte Plattform \u201ewin16\u201c")},
        RefusedLine{Args("diff --json=yes " + kCheck), QStringLiteral("--json erwartet keinen Wert.")},
        RefusedLine{Args("versions -V"), QStringLiteral("Unbekannte Option \u201e-V\u201c für versions.")},
        RefusedLine{Args("hash -x"), QStringLiteral("Unbekannte Option \u201e-x\u201c für hash")},
        RefusedLine{Args("diff --no-cache=0 " + kCheck), QStringLiteral("--no-cache erwartet keinen Wert.")},
        RefusedLine{Args("install --no-cache --no-cache " + kCheck),
                    QStringLiteral("--no-cache ist mehrfach angegeben.")},
        RefusedLine{Args("hash --no-cache --no-cache a"), QStringLiteral("--no-cache ist mehrfach angegeben.")},
        RefusedLine{Args("install --limit-rate 5X " + kCheck),
                    QStringLiteral("--limit-rate erwartet Bytes je Sekunde, eine ganze Zahl ab 0, auch mit K, M oder G")},
        // A rate beyond a pebibyte a second would overflow the count of bytes; nobody means it.
        RefusedLine{Args("install --limit-rate 2000000G " + kCheck), QStringLiteral("nicht \u201e2000000G\u201c")},
        RefusedLine{Args("instal -s 1 -v 1234"), QStringLiteral("Meinten Sie install?")},
        RefusedLine{Args("histroy"), QStringLiteral("Meinten Sie history?")},
        RefusedLine{Args("config set Retries"), QStringLiteral("config set erwartet einen Schlüssel und einen Wert")},
        RefusedLine{Args("diff --limit-rate=-1 " + kCheck), QStringLiteral("nicht \u201e-1\u201c")},
        RefusedLine{Args("versions -s 1 --limit-rate"), QStringLiteral("--limit-rate fehlt der Wert.")},
        RefusedLine{Args("hash --limit-rate 5M a"),
                    QStringLiteral("Unbekannte Option \u201e--limit-rate\u201c für hash")},
        RefusedLine{Args("versions --source 1 --no-cache"), QStringLiteral("bei versions nur mit --sizes")},
        RefusedLine{Args("undo --to -1"), QStringLiteral("--to erwartet die Nummer einer Installation")},
        RefusedLine{Args("redo --to 2"), QStringLiteral("Unbekannte Option \u201e--to\u201c für redo")},
        RefusedLine{Args("undo --to x"), QStringLiteral("nicht \u201ex\u201c")},
        RefusedLine{Args("undo --force=1"), QStringLiteral("--force erwartet keinen Wert.")},
        RefusedLine{Args("history --force"), QStringLiteral("Unbekannte Option \u201e--force\u201c für history")},
        RefusedLine{Args("status --to 2"), QStringLiteral("Unbekannte Option \u201e--to\u201c für status")},
        RefusedLine{Args("install --to 2 " + kCheck),
                    QStringLiteral("Unbekannte Option \u201e--to\u201c für install")}),
    [](const ::testing::TestParamInfo<RefusedLine>& info) { return CommandLineName(info.param.arguments); });

// --version and -V in place of a command print the version the program was built as.
TEST(ProgramVersion, IsPrintedWithStatusZero) {
    for (const QString& option : {QStringLiteral("--version"), QStringLiteral("-V")}) {
        const CliRun run = RunProgram({option});
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out, QStringLiteral("kelvane-cli " KELVANE_VERSION "\n"));
    }
    EXPECT_FALSE(QStringLiteral(KELVANE_VERSION).isEmpty());
}

struct HelpCase {
    QStringList arguments;
    QString firstLine;
};

class Help : public ::testing::TestWithParam<HelpCase> {};

// --help wins over everything else on the line and goes to standard output.
TEST_P(Help, PrintsTheUsageOfTheCommand) {
    const CliRun run = RunProgram(GetParam().arguments);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.OutLines().value(0), GetParam().firstLine);
}

INSTANTIATE_TEST_SUITE_P(
    EveryCommand, Help,
    ::testing::Values(HelpCase{Args("--help"), QStringLiteral("Aufruf: kelvane-cli BEFEHL [Optionen]")},
                      HelpCase{Args("help"), QStringLiteral("Aufruf: kelvane-cli BEFEHL [Optionen]")},
                      HelpCase{Args("versions --help"), QStringLiteral("Aufruf: kelvane-cli versions --source 0|1 "
                                                                       "[Optionen]")},
                      HelpCase{Args("diff --source 7 -h"),
                               QStringLiteral("Aufruf: kelvane-cli diff --source 0|1 --version VERZ [Optionen]")},
                      HelpCase{Args("install --help --jobs 0"),
                               QStringLiteral("Aufruf: kelvane-cli install --source 0|1 --version VERZ [Optionen]")},
                      HelpCase{Args("help install"),
                               QStringLiteral("Aufruf: kelvane-cli install --source 0|1 --version VERZ [Optionen]")},
                      HelpCase{Args("hash --help"), QStringLiteral("Aufruf: kelvane-cli hash [--json] [--] DATEI...")},
                      HelpCase{Args("history --help"), QStringLiteral("Aufruf: kelvane-cli history [Optionen]")},
                      HelpCase{Args("undo --help"),
                               QStringLiteral("Aufruf: kelvane-cli undo [--to NR] [--force] [Optionen]")},
                      HelpCase{Args("help status"), QStringLiteral("Aufruf: kelvane-cli status [Optionen]")}),
    [](const ::testing::TestParamInfo<HelpCase>& info) { return CommandLineName(info.param.arguments); });

}  // namespace
}  // namespace kelvane::test
