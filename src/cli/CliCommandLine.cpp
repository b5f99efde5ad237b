#include "CliCommandLine.h"

#include <algorithm>

#include "base/Error.h"
#include "base/IntegerText.h"
#include "core/ProgramSettings.h"
#include "core/UpdateUrls.h"
#include "platform/FileSystem.h"

namespace kelvane::cli {
namespace {

struct CommandName {
    const char* name;
    Command command;
};

constexpr CommandName kCommands[] = {
    {"versions", Command::Versions}, {"diff", Command::Diff}, {"install", Command::Install}, {"hash", Command::Hash}};

bool IsHelp(const QString& argument) {
    return argument == QLatin1String("--help") || argument == QLatin1String("-h");
}

// Which options a command takes.
QStringList OptionsOf(Command command) {
    const QStringList settings{QStringLiteral("--mirror-host"), QStringLiteral("--update-host"),
                               QStringLiteral("--config")};
    const QStringList check = QStringList{QStringLiteral("--source"), QStringLiteral("--platform"),
                                          QStringLiteral("--version"), QStringLiteral("--target")} +
                              settings;
    switch (command) {
        case Command::Versions:
            return QStringList{QStringLiteral("--source")} + settings;
        case Command::Diff:
            return check;
        case Command::Install:
            return check + QStringList{QStringLiteral("--jobs")};
        default:
            return {};
    }
}

int ParseSource(const QString& text) {
    if (text == QLatin1String("0")) return 0;
    if (text == QLatin1String("1")) return 1;
    throw Error(QStringLiteral("--source erwartet 0 (Quelle \u201e3.0.3 bis 3.0.13.1\u201c) oder 1 (Quelle \u201eab "
                               "3.0.11\u201c), nicht \u201e%1\u201c.")
                    .arg(text));
}

QString ParsePlatform(const QString& text) {
    if (!PlatformNames().contains(text))
        throw Error(QStringLiteral("Unbekannte Plattform \u201e%1\u201c; --platform erwartet eine von: %2.")
                        .arg(text, PlatformNames().join(QStringLiteral(", "))));
    return text;
}

QString ParseVersion(const QString& text) {
    // A version directory is named by integer text, which can hold no "/" and so stays one directory of the URL.
    if (!ParseIntegerText(text))
        throw Error(QStringLiteral("\u201e%1\u201c ist kein Versionsverzeichnis: --version erwartet den Namen eines "
                                   "Verzeichnisses, wie ihn \u201ekelvane-cli versions\u201c zeigt (zum Beispiel "
                                   "1234).")
                        .arg(text));
    return text;
}

QString ParseHost(const QString& option, int source, const QString& text) {
    try {
        SourceBaseUrl(source, text);
    } catch (const Error&) {
        throw Error(QStringLiteral("Der Server \u201e%1\u201c bei %2 ist ungültig: erlaubt sind nur ein Rechnername "
                                   "oder Rechnername:Port, zum Beispiel \u201eserver.example\u201c oder "
                                   "\u201eserver.example:8080\u201c.")
                        .arg(text, option));
    }
    return text;
}

// kelvane-cli only reads its settings, so a named file that is not there can only be a mistake; taking the
// defaults instead would quietly ask another server.
QString ParseConfigFile(const QString& text) {
    if (!FileSystem::IsRegularFile(text))
        throw Error(QStringLiteral("Die Einstellungsdatei \u201e%1\u201c bei --config gibt es nicht (oder sie ist "
                                   "keine Datei).")
                        .arg(text));
    return text;
}

int ParseJobs(const QString& text) {
    const bool digits = !text.isEmpty() && text.size() <= 3 &&
                        std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
    const int value = digits ? text.toInt() : 0;
    if (value < 1 || value > kMaximumJobs)
        throw Error(QStringLiteral("--jobs erwartet eine ganze Zahl von 1 bis %1, nicht \u201e%2\u201c.")
                        .arg(kMaximumJobs)
                        .arg(text));
    return value;
}

}  // namespace

CommandLine ParseCommandLine(const QStringList& arguments) {
    CommandLine line;
    if (arguments.isEmpty()) throw Error(QStringLiteral("Es fehlt ein Befehl: versions, diff, install oder hash."));

    const QString& first = arguments.first();
    if (IsHelp(first) || first == QLatin1String("help")) {
        line.help = true;
        if (arguments.size() > 1) {
            for (const CommandName& entry : kCommands)
                if (arguments[1] == QLatin1String(entry.name)) line.command = entry.command;
        }
        return line;
    }
    for (const CommandName& entry : kCommands)
        if (first == QLatin1String(entry.name)) line.command = entry.command;
    if (line.command == Command::None)
        throw Error(QStringLiteral("Unbekannter Befehl \u201e%1\u201c; bekannt sind versions, diff, install und hash.")
                        .arg(first));

    const QStringList rest = arguments.mid(1);
    const qsizetype optionsEnd = line.command == Command::Hash ? rest.indexOf(QStringLiteral("--")) : -1;
    const QStringList optionPart = optionsEnd < 0 ? rest : rest.mid(0, optionsEnd);
    if (std::any_of(optionPart.begin(), optionPart.end(), IsHelp)) {
        line.help = true;
        return line;
    }

    const QStringList allowed = OptionsOf(line.command);
    QStringList seen;
    for (qsizetype i = 0; i < rest.size(); ++i) {
        const QString& argument = rest[i];
        if (line.command == Command::Hash) {
            if (i == optionsEnd) {
                line.files += rest.mid(i + 1);
                break;
            }
            if (argument.startsWith(u'-') && argument.size() > 1)
                throw Error(
                    QStringLiteral("Unbekannte Option \u201e%1\u201c für hash (Dateinamen, die mit \u201e-\u201c "
                                   "beginnen, nach \u201e--\u201c angeben).")
                        .arg(argument));
            line.files.append(argument);
            continue;
        }
        if (!argument.startsWith(QLatin1String("--")))
            throw Error(QStringLiteral("Unerwartetes Argument \u201e%1\u201c.").arg(argument));

        QString option = argument;
        std::optional<QString> value;
        if (const qsizetype equals = argument.indexOf(u'='); equals >= 0) {
            option = argument.left(equals);
            value = argument.mid(equals + 1);
        }
        if (!allowed.contains(option))
            throw Error(QStringLiteral("Unbekannte Option \u201e%1\u201c für %2.").arg(option, arguments.first()));
        if (seen.contains(option)) throw Error(QStringLiteral("%1 ist mehrfach angegeben.").arg(option));
        seen.append(option);
        if (!value) {
            if (i + 1 >= rest.size()) throw Error(QStringLiteral("%1 fehlt der Wert.").arg(option));
            value = rest[++i];
        }

        if (option == QLatin1String("--source"))
            line.source = ParseSource(*value);
        else if (option == QLatin1String("--platform"))
            line.platform = ParsePlatform(*value);
        else if (option == QLatin1String("--version"))
            line.version = ParseVersion(*value);
        else if (option == QLatin1String("--target"))
            line.target = *value;
        else if (option == QLatin1String("--mirror-host"))
            line.mirrorHost = ParseHost(option, 0, *value);
        else if (option == QLatin1String("--update-host"))
            line.updateHost = ParseHost(option, 1, *value);
        else if (option == QLatin1String("--config"))
            line.configFile = ParseConfigFile(*value);
        else if (option == QLatin1String("--jobs"))
            line.jobs = ParseJobs(*value);
    }

    if (line.command == Command::Hash) {
        if (line.files.isEmpty()) throw Error(QStringLiteral("hash erwartet mindestens eine Datei."));
        return line;
    }
    if (!line.source) throw Error(QStringLiteral("Es ist keine Quelle angegeben: --source 0 oder --source 1."));
    if (line.command != Command::Versions && !line.version)
        throw Error(
            QStringLiteral("Es ist keine Version angegeben: --version VERZEICHNIS (siehe \u201ekelvane-cli "
                           "versions\u201c)."));
    return line;
}

QString Usage(Command command) {
    static const QString settings = QStringLiteral(
        "  --mirror-host HOST[:PORT]  Server der Quelle 0 (statt \"MirrorHost\" aus Kelvane.ini)\n"
        "  --update-host HOST[:PORT]  Server der Quelle 1 (statt \"UpdateHost\" aus Kelvane.ini)\n"
        "  --config DATEI     diese Einstellungsdatei statt Kelvane.ini lesen\n");
    static const QString check = QStringLiteral(
        "  --source 0|1       Quelle: 0 = \"3.0.3 bis 3.0.13.1\", 1 = \"ab 3.0.11\" (Pflicht)\n"
        "  --version VERZ     Versionsverzeichnis, wie \"versions\" es zeigt (Pflicht)\n"
        "  --platform NAME    linux_amd64, linux_x86, macosx, win32 oder win64\n"
        "                     (Vorgabe: \"Platform\" aus Kelvane.ini, sonst win32)\n"
        "  --target PFAD      Verzeichnis der Client-Installation (Vorgabe: \"Client\" aus Kelvane.ini)\n");
    switch (command) {
        case Command::Versions:
            return QStringLiteral(
                       "Aufruf: kelvane-cli versions --source 0|1 [Optionen]\n\n"
                       "Liest das Verzeichnis der Quelle und gibt je Versionsverzeichnis eine Zeile aus:\n"
                       "<Verzeichnis><TAB><Anzeigename aus Versions.ini>, in der Reihenfolge der Liste.\n\n"
                       "  --source 0|1       Quelle: 0 = \"3.0.3 bis 3.0.13.1\", 1 = \"ab 3.0.11\" (Pflicht)\n") +
                   settings + QStringLiteral("\nExit-Status: 0 gelesen, 2 Fehler.\n");
        case Command::Diff:
            return QStringLiteral(
                       "Aufruf: kelvane-cli diff --source 0|1 --version VERZ [Optionen]\n\n"
                       "Holt das Manifest, legt es als Kelvane.tmp ab (siehe kelvane-cli --help), vergleicht jede "
                       "Zeile mit der\nInstallation und gibt je Zeile in Listenreihenfolge aus:\n"
                       "<x|-><TAB><Abschnitt><TAB><Datei><TAB><Deine Größe><TAB><Dein MD5><TAB><Ziel-Größe>"
                       "<TAB><Ziel-MD5>\n<TAB><LZMA-Größe><TAB><LZMA-MD5><TAB><LZMA-Pfad>   (x = angehakt, wird "
                       "installiert)\n\n") +
                   check + settings +
                   QStringLiteral("\nExit-Status: 0 keine Zeile angehakt, 1 mindestens eine angehakt, 2 Fehler.\n");
        case Command::Install:
            return QStringLiteral(
                       "Aufruf: kelvane-cli install --source 0|1 --version VERZ [Optionen]\n\n"
                       "Vergleicht wie \"diff\" und installiert alle angehakten Dateien: erst werden alle Abbilder "
                       "geladen,\ndann in Listenreihenfolge entpackt und geschrieben. Fortschritt auf der "
                       "Standardfehlerausgabe\n(am Terminal laufend, sonst eine Zeile am Ende).\n\n") +
                   check +
                   QStringLiteral("  --jobs N           so viele Downloads gleichzeitig, 1 bis %1 (Vorgabe: 4)\n")
                       .arg(kMaximumJobs) +
                   settings + QStringLiteral("\nExit-Status: 0 installiert, 2 Fehler.\n");
        case Command::Hash:
            return QStringLiteral(
                "Aufruf: kelvane-cli hash [--] DATEI...\n\n"
                "Gibt je Datei <Größe><TAB><MD5><TAB><Pfad> aus, so wie der Vergleich sie berechnet.\n\n"
                "Exit-Status: 0 alle gelesen, 2 mindestens eine Datei ließ sich nicht öffnen.\n");
        case Command::None:
            break;
    }
    return QStringLiteral(
        "Aufruf: kelvane-cli BEFEHL [Optionen]\n\n"
        "Vergleicht eine Client-Installation mit einer Version der Update-Quellen und installiert die\n"
        "Unterschiede, wie es das Programm mit Fenstern tut. Einstellungen kommen aus Kelvane.ini und\n"
        "Versions.ini neben diesem Programm; ist es installiert (oder sein Verzeichnis schreibgeschützt),\n"
        "aus ~/.config/kelvane/ (Versions.ini auch aus /usr/share/kelvane/), und Kelvane.tmp kommt nach\n"
        "~/.cache/kelvane/. Optionen gehen den Einstellungen vor.\n\n"
        "Befehle:\n"
        "  versions   die Versionsverzeichnisse einer Quelle\n"
        "  diff       der Vergleich mit der Installation, eine Zeile je Datei\n"
        "  install    die abweichenden Dateien installieren\n"
        "  hash       Größe und MD5 von Dateien\n\n"
        "kelvane-cli BEFEHL --help zeigt die Optionen eines Befehls.\n");
}

}  // namespace kelvane::cli
