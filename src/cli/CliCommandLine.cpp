/*
 * Turns kelvane-cli's arguments into a CommandLine. The first word picks a command from kCommands,
 * and OptionsOf limits which kOptions entries that command accepts. ReadOption reads each option
 * in long, short, joined or separate form, and the Parse helpers check its value, throwing Error
 * with a German message at the first refusal. After the loop, combinations are checked, and
 * versions, diff and install are refused without the source or version they need. EditDistance and
 * ClosestWord add a suggestion for a mistyped command or long option, and Usage builds each
 * command's help text.
 */
#include "CliCommandLine.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/Error.h"
#include "base/IntegerText.h"
#include "core/settings/ProgramSettings.h"
#include "core/source/UpdateUrls.h"
#include "platform/FileSystem.h"

namespace kelvane::cli {
namespace {

// Ties a command word to its enum value. Both the help path and the normal path look commands up
// in this table.
struct CommandName {
    const char* name;
    Command command;
};

// Each word is unique, so the lookup loops, which never stop early, find at most one match. The
// order also sets the list of names that ClosestWord compares a mistyped command against.
constexpr CommandName kCommands[] = {
    {"versions", Command::Versions}, {"diff", Command::Diff},   {"install", Command::Install},
    {"hash", Command::Hash},         {"cache", Command::Cache}, {"config", Command::Config},
    {"history", Command::History},   {"undo", Command::Undo},   {"redo", Command::Redo},
    {"status", Command::Status},     {"fetch", Command::Fetch}, {"check", Command::Check}};

bool IsHelp(const QString& argument) {
    return argument == QLatin1String("--help") || argument == QLatin1String("-h");
}

// Only counts as the first word. After a command, --version is the version option, and -V is no
// known short option at all, because short letters are compared case-sensitively.
bool IsProgramVersion(const QString& argument) {
    return argument == QLatin1String("--version") || argument == QLatin1String("-V");
}

// Every option of every command; which command takes which is OptionsOf's business.
struct OptionName {
    const char* name;
    char shortName;  // 0 when there is only the long form
    bool takesValue;
};

// Long names are unique and so are short letters, so -v always means --version (a version
// directory) and -s always means --source.
constexpr OptionName kOptions[] = {
    {"--source", 's', true},    {"--platform", 'p', true},    {"--version", 'v', true},  {"--target", 't', true},
    {"--mirror-host", 0, true}, {"--update-host", 0, true},   {"--jobs", 'j', true},     {"--json", 0, false},
    {"--config", 0, true},      {"--no-cache", 0, false},     {"--limit-rate", 0, true}, {"--to", 0, true},
    {"--force", 0, false},      {"--quiet", 'q', false},      {"--verbose", 0, false},   {"--dry-run", 'n', false},
    {"--sizes", 0, false},      {"--remove-extra", 0, false}, {"--offline", 0, false},   {"--strict", 0, false},
    {"--into", 0, true},        {"--link", 0, false},
};

// Compares the whole long name. ReadOption has already cut off any "=value" part before calling
// this.
const OptionName* FindOption(const QString& longName) {
    for (const OptionName& option : kOptions)
        if (longName == QLatin1String(option.name)) return &option;
    return nullptr;
}

// Options with no short form hold 0, which the first test skips, so no letter can match them.
const OptionName* FindShortOption(QChar letter) {
    for (const OptionName& option : kOptions)
        if (option.shortName != 0 && letter == QLatin1Char(option.shortName)) return &option;
    return nullptr;
}

// Which options a command takes.
QStringList OptionsOf(Command command) {
    // The options that override Kelvane.ini's network settings or name another settings file.
    // versions, diff, install, fetch and check share them.
    const QStringList settings{QStringLiteral("--mirror-host"), QStringLiteral("--update-host"),
                               QStringLiteral("--config"), QStringLiteral("--limit-rate")};
    const QString json = QStringLiteral("--json");
    const QString noCache = QStringLiteral("--no-cache");
    // The common base of diff, install and fetch: what to compare and where, plus the settings
    // options and --json.
    const QStringList check = QStringList{QStringLiteral("--source"), QStringLiteral("--platform"),
                                          QStringLiteral("--version"), QStringLiteral("--target")} +
                              settings + QStringList{json};
    switch (command) {
        // versions lists --version, --platform, --target, --no-cache and --quiet, but the check
        // after the loop allows them only together with --sizes.
        case Command::Versions:
            return QStringList{QStringLiteral("--source"),
                               json,
                               QStringLiteral("--sizes"),
                               QStringLiteral("--version"),
                               QStringLiteral("--platform"),
                               QStringLiteral("--target"),
                               noCache,
                               QStringLiteral("--quiet")} +
                   settings;
        case Command::Diff:
            return check + QStringList{noCache, QStringLiteral("--strict")};
        case Command::Install:
            return check + QStringList{QStringLiteral("--jobs"),    noCache,
                                       QStringLiteral("--quiet"),   QStringLiteral("--dry-run"),
                                       QStringLiteral("--verbose"), QStringLiteral("--remove-extra"),
                                       QStringLiteral("--offline"), QStringLiteral("--strict"),
                                       QStringLiteral("--into"),    QStringLiteral("--link")};
        // fetch lists no --no-cache, --offline, --dry-run or --remove-extra, so ReadOption refuses
        // them for fetch as unknown options.
        case Command::Fetch:
            return check + QStringList{QStringLiteral("--jobs"), QStringLiteral("--quiet"), QStringLiteral("--strict")};
        case Command::Check:
            return QStringList{QStringLiteral("--source"), QStringLiteral("--platform"), QStringLiteral("--target"),
                               json, noCache} +
                   settings;
        // hash takes only these two. ParseCommandLine also refuses here any word of hash's that
        // starts with "-" and is not exactly one of them.
        case Command::Hash:
            return {json, noCache};
        // cache and config share one list. Their words "clear" and "set" are plain words, read in
        // the main loop and not treated as options.
        case Command::Cache:
        case Command::Config:
            return {json, QStringLiteral("--config")};
        case Command::History:
            return {json, QStringLiteral("--target"), QStringLiteral("--config")};
        case Command::Status:
            return {json, QStringLiteral("--target"), QStringLiteral("--config"), noCache};
        // --to belongs only to undo; redo takes the rest of undo's list.
        case Command::Undo:
            return {QStringLiteral("--target"), QStringLiteral("--config"), QStringLiteral("--to"),
                    QStringLiteral("--force"), noCache};
        case Command::Redo:
            return {QStringLiteral("--target"), QStringLiteral("--config"), QStringLiteral("--force"), noCache};
        // Any other command gets an empty list, so every option it is given is refused.
        default:
            return {};
    }
}

int ParseSource(const QString& text) {
    // Only the exact texts "0" and "1" pass; "01", " 1" and "+1" are refused.
    if (text == QLatin1String("0")) return 0;
    if (text == QLatin1String("1")) return 1;
    throw Error(QStringLiteral("--source erwartet 0 (Quelle \u201e3.0.3 bis 3.0.13.1\u201c) oder 1 (Quelle \u201eab "
                               "3.0.11\u201c), nicht \u201e%1\u201c.")
                    .arg(text));
}

// A name, or the index "Platform" in Kelvane.ini stores for it.
QString ParsePlatform(const QString& text) {
    // A name is tried before a number. An index may be in any form ParseIntegerText accepts, so
    // "2", " 2" and "$2" all pick the third name.
    if (PlatformNames().contains(text)) return text;
    const auto index = ParseIntegerText(text);
    // A negative index, or one past the end, falls through to the refusal, which lists the names
    // and the highest allowed index, PlatformNames().size() - 1.
    if (index && *index >= 0 && *index < PlatformNames().size()) return PlatformNames().at(*index);
    throw Error(QStringLiteral("Unbekannte Plattform \u201e%1\u201c; --platform erwartet eine von: %2 (oder ihre "
                               "Nummer von 0 bis %3, wie \u201ePlatform\u201c in Kelvane.ini sie speichert).")
                    .arg(text, PlatformNames().join(QStringLiteral(", ")))
                    .arg(PlatformNames().size() - 1));
}

QString ParseVersion(const QString& text) {
    if (text == kLatestVersion || text == kOldestVersion) return text;  // settled from the listing later
    // A version directory is named by integer text, which can hold no "/" and so stays one directory of the URL.
    if (!ParseIntegerText(text))
        throw Error(QStringLiteral("\u201e%1\u201c ist kein Versionsverzeichnis: --version erwartet den Namen eines "
                                   "Verzeichnisses, wie ihn \u201ekelvane-cli versions\u201c zeigt (zum Beispiel "
                                   "1234), oder latest oder oldest.")
                        .arg(text));
    // Returns the text as typed, not the parsed number.
    return text;
}

QString ParseHost(const QString& option, int source, const QString& text) {
    try {
        // Builds the source's base URL with the host and throws the result away; only whether
        // SourceBaseUrl throws matters.
        SourceBaseUrl(source, text);
    } catch (const Error&) {
        // The message from SourceBaseUrl is replaced by one that names the option, so the user
        // sees which of the two hosts was refused.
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
    // Only a regular file passes; a directory with that name is refused too.
    if (!FileSystem::IsRegularFile(text))
        throw Error(QStringLiteral("Die Einstellungsdatei \u201e%1\u201c bei --config gibt es nicht (oder sie ist "
                                   "keine Datei).")
                        .arg(text));
    return text;
}

int ParseRecordNumber(const QString& text) {
    // Up to nine ASCII digits, so toInt cannot overflow, since 999999999 fits in an int. Example:
    // "007" gives 7. "-1", "+3" and "1e3" give -1 and are refused.
    const bool digits = !text.isEmpty() && text.size() <= 9 &&
                        std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
    const int value = digits ? text.toInt() : -1;
    // 0 is the origin, the state before the first install.
    if (value < 0)
        throw Error(QStringLiteral("--to erwartet die Nummer einer Installation, wie \u201ekelvane-cli history\u201c "
                                   "sie zeigt (0 für den Ursprung), nicht \u201e%1\u201c.")
                        .arg(text));
    return value;
}

int ParseJobs(const QString& text) {
    // At most three digits keeps toInt far from overflow, and the range check then holds 1 to
    // kMaximumJobs. "0", "", "+4" and "1000" all end at 0 and are refused.
    const bool digits = !text.isEmpty() && text.size() <= 3 &&
                        std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
    const int value = digits ? text.toInt() : 0;
    if (value < 1 || value > kMaximumJobs)
        throw Error(QStringLiteral("--jobs erwartet eine ganze Zahl von 1 bis %1, nicht \u201e%2\u201c.")
                        .arg(kMaximumJobs)
                        .arg(text));
    return value;
}

qint64 ParseLimitRate(const QString& text) {
    // ParseByteRate decides which numbers and suffixes count; this only turns its refusal into a
    // message that names --limit-rate.
    if (const std::optional<qint64> rate = ParseByteRate(text)) return *rate;
    throw Error(
        QStringLiteral("--limit-rate erwartet Bytes je Sekunde, eine ganze Zahl ab 0, auch mit K, M oder G (etwa "
                       "500K oder 5M), nicht \u201e%1\u201c.")
            .arg(text));
}

// How many letters must be inserted, removed, replaced or swapped with their neighbour to turn a into b.
qsizetype EditDistance(const QString& a, const QString& b) {
    // A full (a.size()+1) by (b.size()+1) table, where d[i][j] is the distance between the first i
    // letters of a and the first j of b. Row 0 and column 0 count pure insertions and removals.
    std::vector<std::vector<qsizetype>> d(a.size() + 1, std::vector<qsizetype>(b.size() + 1));
    for (qsizetype i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (qsizetype j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (qsizetype i = 1; i <= a.size(); ++i) {
        for (qsizetype j = 1; j <= b.size(); ++j) {
            // Letters are compared exactly, so case counts: "--JSON" is four replacements away
            // from "--json" and gets no suggestion.
            const qsizetype replace = d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, replace});
            // Swapping two neighbouring letters costs one step: "--josn" to "--json" is 1, not 2.
            // Only a swap of a pair that appears straight is counted; letters are not moved
            // further.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// The one word of allowed that a mistyped option or command most likely meant: two slips at most, and no other word
// as close.
std::optional<QString> ClosestWord(const QString& spelling, const QStringList& allowed) {
    // best starts unset with bestDistance 3, so a word three or more steps away is never chosen.
    constexpr qsizetype kMostSlips = 2;
    std::optional<QString> best;
    qsizetype bestDistance = kMostSlips + 1;
    bool tie = false;
    for (const QString& option : allowed) {
        const qsizetype distance = EditDistance(spelling, option);
        if (distance < bestDistance) {
            best = option;
            bestDistance = distance;
            tie = false;
        } else if (distance == bestDistance) {
            tie = true;
        }
    }
    if (tie) return std::nullopt;
    return best;
}

// One option as the command line spelt it: "--source 1", "--source=1", "-s 1" and "-s1" all give --source.
struct SpeltOption {
    // Null only inside ReadOption. Every SpeltOption it returns has the option set, because an
    // unknown or disallowed one throws.
    const OptionName* option = nullptr;
    QString spelling;  // as typed, for messages
    // Set when the value was joined to the name ("--source=1", "-s1"), or taken from the next
    // argument by an option that needs one; a flag leaves it empty.
    std::optional<QString> value;
};

// On entry, i points at the option. When the value is the next argument, i moves onto it, so the
// caller's loop skips it.
SpeltOption ReadOption(const QStringList& rest, qsizetype& i, const QStringList& allowed, const QString& command) {
    const QString& argument = rest[i];
    SpeltOption read;
    // Long form: everything after the first "=" is the value, even when empty, so "--target="
    // gives an empty target. A later "=" belongs to the value.
    if (argument.startsWith(QLatin1String("--"))) {
        const qsizetype equals = argument.indexOf(u'=');
        read.spelling = equals < 0 ? argument : argument.left(equals);
        if (equals >= 0) read.value = argument.mid(equals + 1);
        read.option = FindOption(read.spelling);
    } else {
        // Short form: the letter is the second character and anything after it is the value, so
        // "-s1" and "-j8" work. Bundled flags such as "-qn" read "n" as a value for -q and are
        // refused below.
        read.spelling = argument.left(2);
        if (argument.size() > 2) read.value = argument.mid(2);
        read.option = FindShortOption(argument[1]);
    }
    // An option that exists but belongs to another command is refused like an unknown one. command
    // is the command word as typed.
    if (read.option == nullptr || !allowed.contains(QLatin1String(read.option->name))) {
        QString refusal = QStringLiteral("Unbekannte Option \u201e%1\u201c für %2.").arg(read.spelling, command);
        // A suggestion is made only for a long name that exists nowhere, and only from this
        // command's allowed list, so it never points to another command's option.
        if (read.option == nullptr && read.spelling.startsWith(QLatin1String("--")))
            if (const std::optional<QString> close = ClosestWord(read.spelling, allowed))
                refusal += QStringLiteral(" Meinten Sie %1?").arg(*close);
        throw Error(refusal);
    }
    if (!read.option->takesValue) {
        // A flag given any value, even an empty one ("--json="), is refused.
        if (read.value) throw Error(QStringLiteral("%1 erwartet keinen Wert.").arg(read.spelling));
    } else if (!read.value) {
        // An option that needs a value but comes last has nothing to take.
        if (i + 1 >= rest.size()) throw Error(QStringLiteral("%1 fehlt der Wert.").arg(read.spelling));
        // The next word is taken whatever it is, so in "--target -x" the word "-x" becomes the
        // target and is not read as an option.
        read.value = rest[++i];
    }
    return read;
}

bool LooksLikeOption(const QString& argument) {
    // A lone "-" is no option, so it reaches the command as an ordinary word: a file name for
    // hash, a refusal elsewhere.
    return argument.startsWith(u'-') && argument.size() > 1;
}

}  // namespace

CommandLine ParseCommandLine(const QStringList& arguments) {
    CommandLine line;
    // With no arguments nothing can run; the message lists every command.
    if (arguments.isEmpty())
        throw Error(QStringLiteral(
            "Es fehlt ein Befehl: versions, diff, install, fetch, check, hash, cache, config, history, undo, redo "
            "oder status."));

    const QString& first = arguments.first();
    // "help", "--help" or "-h" as the first word sets help. A command name as the second word
    // picks that command's usage. Any other second word, and every further word, is ignored
    // without a refusal.
    if (IsHelp(first) || first == QLatin1String("help")) {
        line.help = true;
        if (arguments.size() > 1) {
            for (const CommandName& entry : kCommands)
                if (arguments[1] == QLatin1String(entry.name)) line.command = entry.command;
        }
        return line;
    }
    // Returns at once; any arguments after it are not looked at.
    if (IsProgramVersion(first)) {
        line.programVersion = true;
        return line;
    }
    for (const CommandName& entry : kCommands)
        if (first == QLatin1String(entry.name)) line.command = entry.command;
    if (line.command == Command::None) {
        // An option before any command gets its own message, without a suggestion, because options
        // are only read after a command.
        if (LooksLikeOption(first))
            throw Error(QStringLiteral("Unbekannte Option \u201e%1\u201c: zuerst kommt ein Befehl, versions, diff, "
                                       "install, fetch, check, hash, cache, config, history, undo, redo oder status.")
                            .arg(first));
        QStringList names;
        for (const CommandName& entry : kCommands) names << QLatin1String(entry.name);
        QString refusal = QStringLiteral(
                              "Unbekannter Befehl \u201e%1\u201c; bekannt sind versions, diff, install, fetch, "
                              "check, hash, cache, config, history, undo, redo und status.")
                              .arg(first);
        // Suggests only from the command words: "instal" is 1 step from "install" and gives
        // "Meinten Sie install?".
        if (const std::optional<QString> close = ClosestWord(first, names))
            refusal += QStringLiteral(" Meinten Sie %1?").arg(*close);
        throw Error(refusal);
    }

    const QStringList rest = arguments.mid(1);
    // Only hash uses "--": the words after the first one are files, even if they start with "-".
    // For other commands optionsEnd stays -1, and a "--" there is refused as an unknown option.
    const qsizetype optionsEnd = line.command == Command::Hash ? rest.indexOf(QStringLiteral("--")) : -1;
    const QStringList optionPart = optionsEnd < 0 ? rest : rest.mid(0, optionsEnd);
    // A --help or -h anywhere before a hash "--" wins before any option is checked, so "install
    // --bogus --help" shows install's usage instead of a refusal. For hash, "-h" after "--" stays
    // a file name.
    if (std::any_of(optionPart.begin(), optionPart.end(), IsHelp)) {
        line.help = true;
        return line;
    }

    const QStringList allowed = OptionsOf(line.command);
    // Holds each long name once it is read, so a repeat in any spelling ("-s 0 --source=1") is
    // refused.
    QStringList seen;
    // Marks that "set" was read. Together with setKey and setValue, it steps through "config set
    // KEY VALUE" in this order.
    bool configSet = false;
    for (qsizetype i = 0; i < rest.size(); ++i) {
        const QString& argument = rest[i];
        // At the separator the loop ends: every later word is a file, and the separator itself is
        // dropped.
        if (line.command == Command::Hash && i == optionsEnd) {
            line.files += rest.mid(i + 1);
            break;
        }
        // A value may start with "-" ("Platform -1"): after the key, the next word is the value, whatever it is.
        if (configSet && line.setKey && !line.setValue) {
            line.setValue = argument;
            continue;
        }
        if (!LooksLikeOption(argument)) {
            // "clear" is accepted once. A second "clear" falls through and is refused as an
            // unexpected argument.
            if (line.command == Command::Cache && argument == QLatin1String("clear") && !line.clearCache) {
                line.clearCache = true;
                continue;
            }
            // "config set KEY VALUE": the three words in this order, options (--config) anywhere around them.
            if (line.command == Command::Config && !configSet) {
                if (argument != QLatin1String("set"))
                    throw Error(QStringLiteral("Unerwartetes Argument \u201e%1\u201c: config kennt nur \u201econfig "
                                               "set SCHLÜSSEL WERT\u201c.")
                                    .arg(argument));
                configSet = true;
                continue;
            }
            // The key is taken only as a plain word; a key starting with "-" is read as an option
            // instead. Only the value is taken whatever it looks like.
            if (configSet && !line.setKey) {
                line.setKey = argument;
                continue;
            }

            // Only hash takes free words, as files. A fourth plain word after config set's value
            // also reaches this point and is refused.
            if (line.command != Command::Hash)
                throw Error(QStringLiteral("Unerwartetes Argument \u201e%1\u201c.").arg(argument));
            line.files.append(argument);
            continue;
        }
        // hash compares the whole word with its two options, so "--json=1" is refused here with a
        // hint that file names starting with "-" go after "--".
        if (line.command == Command::Hash && !allowed.contains(argument))
            throw Error(QStringLiteral("Unbekannte Option \u201e%1\u201c für hash (Dateinamen, die mit \u201e-\u201c "
                                       "beginnen, nach \u201e--\u201c angeben).")
                            .arg(argument));

        // Passes the command word as typed for the refusal message; i may move past a separate
        // value.
        const SpeltOption read = ReadOption(rest, i, allowed, first);
        const QString option = QLatin1String(read.option->name);
        if (seen.contains(option)) throw Error(QStringLiteral("%1 ist mehrfach angegeben.").arg(option));
        seen.append(option);
        // Flags carry no value, so for them this is empty and unused.
        const QString value = read.value.value_or(QString());

        // Each value goes through its parser here, so a bad value is refused at once, in
        // command-line order, before the checks of combinations below.
        if (option == QLatin1String("--source"))
            line.source = ParseSource(value);
        else if (option == QLatin1String("--platform"))
            line.platform = ParsePlatform(value);
        else if (option == QLatin1String("--version"))
            line.version = ParseVersion(value);
        else if (option == QLatin1String("--target"))
            line.target = value;
        else if (option == QLatin1String("--mirror-host"))
            line.mirrorHost = ParseHost(option, 0, value);
        else if (option == QLatin1String("--update-host"))
            line.updateHost = ParseHost(option, 1, value);
        else if (option == QLatin1String("--config"))
            line.configFile = ParseConfigFile(value);
        else if (option == QLatin1String("--jobs"))
            line.jobs = ParseJobs(value);
        else if (option == QLatin1String("--json"))
            line.json = true;
        else if (option == QLatin1String("--no-cache"))
            line.noCache = true;
        else if (option == QLatin1String("--limit-rate"))
            line.limitRate = ParseLimitRate(value);
        else if (option == QLatin1String("--to"))
            line.undoTo = ParseRecordNumber(value);
        else if (option == QLatin1String("--force"))
            line.force = true;
        else if (option == QLatin1String("--quiet"))
            line.quiet = true;
        else if (option == QLatin1String("--verbose"))
            line.verbose = true;
        else if (option == QLatin1String("--dry-run"))
            line.dryRun = true;
        else if (option == QLatin1String("--sizes"))
            line.sizes = true;
        else if (option == QLatin1String("--remove-extra"))
            line.removeExtra = true;
        else if (option == QLatin1String("--into"))
            line.into = value;
        else if (option == QLatin1String("--link"))
            line.link = true;
        else if (option == QLatin1String("--offline"))
            line.offline = true;
        else if (option == QLatin1String("--strict"))
            line.strict = true;
    }

    // Without --sizes, versions only lists directories, so options that shape the cost calculation
    // are refused rather than ignored.
    if (line.command == Command::Versions && !line.sizes &&
        (line.version || line.platform || line.target || line.noCache || line.quiet))
        throw Error(
            QStringLiteral("--version, --platform, --target, --no-cache und --quiet gelten bei versions nur "
                           "mit --sizes."));
    if (line.quiet && line.verbose)
        throw Error(QStringLiteral("--quiet und --verbose schließen einander aus; bitte nur eines angeben."));
    // --link is only a way of filling a --into directory.
    if (line.link && !line.into) throw Error(QStringLiteral("--link gilt nur zusammen mit --into."));
    if (line.into && line.offline)
        throw Error(QStringLiteral("--into und --offline schließen einander aus: --into vergleicht mit dem Manifest der "
                                   "Quelle."));
    if (line.into && line.removeExtra)
        throw Error(QStringLiteral("--remove-extra und --into schließen einander aus: --into übernimmt ohnehin nur "
                                   "die Dateien, die die Version nennt."));
    // Also catches "config set" with no key at all, because setValue is unset in both cases.
    if (configSet && !line.setValue)
        throw Error(QStringLiteral("config set erwartet einen Schlüssel und einen Wert: config set SCHLÜSSEL WERT."));
    // hash returns before the source and version checks, which do not concern it; with no file
    // there is nothing to hash.
    if (line.command == Command::Hash) {
        if (line.files.isEmpty()) throw Error(QStringLiteral("hash erwartet mindestens eine Datei."));
        return line;
    }
    // latest and oldest are settled from the listing, which --offline does not fetch.
    if (line.offline && line.version && (*line.version == kLatestVersion || *line.version == kOldestVersion))
        throw Error(
            QStringLiteral("--offline fragt keine Versionsliste ab: bitte das Versionsverzeichnis selbst "
                           "angeben, wie \u201ekelvane-cli fetch\u201c es geholt hat (zum Beispiel 1234)."));
    if (line.offline && line.noCache)
        throw Error(QStringLiteral("--offline nimmt die Abbilder aus dem Abbild-Cache; --no-cache schließt das aus."));
    if (line.offline && line.limitRate)
        throw Error(QStringLiteral("--offline lädt nichts; --limit-rate hat dabei keine Wirkung."));
    // fetch and check take the source and the version from "FetchSource" and "FetchVersion" when they are left out,
    // as the user's timer runs them.
    if (line.command == Command::Cache || line.command == Command::Config || line.command == Command::History ||
        line.command == Command::Undo || line.command == Command::Redo || line.command == Command::Status ||
        line.command == Command::Fetch || line.command == Command::Check)
        return line;
    // Only versions, diff and install get here. All three need a source, and diff and install also
    // need a version.
    if (!line.source) throw Error(QStringLiteral("Es ist keine Quelle angegeben: --source 0 oder --source 1."));
    if (line.command != Command::Versions && !line.version)
        throw Error(
            QStringLiteral("Es ist keine Version angegeben: --version VERZEICHNIS (siehe \u201ekelvane-cli "
                           "versions\u201c)."));
    return line;
}

// Builds each command's help text from shared option paragraphs, kept in function statics and
// built once. Command::None, and anything the switch does not return for, ends with the general
// usage.
QString Usage(Command command) {
    static const QString settings = QStringLiteral(
        "      --mirror-host HOST[:PORT]  Server der Quelle 0 (statt \"MirrorHost\" aus Kelvane.ini)\n"
        "      --update-host HOST[:PORT]  Server der Quelle 1 (statt \"UpdateHost\" aus Kelvane.ini)\n"
        "      --config DATEI     diese Einstellungsdatei statt Kelvane.ini lesen\n"
        "      --limit-rate RATE  alle Downloads zusammen höchstens so viele Bytes je Sekunde, auch mit\n"
        "                         K, M oder G (z. B. 5M); 0 = keine Grenze (statt \"MaxRate\" aus Kelvane.ini)\n");
    // The upper bound comes from kMaximumJobs, so the text always shows the same limit ParseJobs
    // checks.
    static const QString jobs = QStringLiteral(
                                    "  -j, --jobs N           so viele Downloads gleichzeitig, 1 bis %1 (Vorgabe: "
                                    "\"Downloads\"\n                         aus Kelvane.ini, sonst 4)\n")
                                    .arg(kMaximumJobs);
    static const QString source =
        QStringLiteral("  -s, --source 0|1       Quelle: 0 = \"3.0.3 bis 3.0.13.1\", 1 = \"ab 3.0.11\" (Pflicht)\n");
    // Builds on source, and diff, install and fetch share it. The check command writes its own -s
    // text instead, with a different default.
    static const QString check =
        source + QStringLiteral(
                     "  -v, --version VERZ     Versionsverzeichnis, wie \"versions\" es zeigt (Pflicht); latest:\n"
                     "                         das neueste mit Manifest, oldest: das erste der Liste\n"
                     "  -p, --platform NAME    linux_amd64, linux_x86, macosx, win32 oder win64 (oder 0 bis 4)\n"
                     "                         (Vorgabe: \"Platform\" aus Kelvane.ini, sonst win32)\n"
                     "  -t, --target PFAD      Verzeichnis der Client-Installation (Vorgabe: \"Client\" aus "
                     "Kelvane.ini)\n");
    static const QString json =
        QStringLiteral("      --json             JSON statt Zeilen mit Tabulatoren (Aufbau: README)\n");
    static const QString noCache = QStringLiteral(
        "      --no-cache         jede Datei lesen, ohne den MD5-Zwischenspeicher (wie \"DigestCache=0\")\n");
    // install's --no-cache also turns off the image cache, so it has its own wording.
    static const QString noCacheInstall = QStringLiteral(
        "      --no-cache         ohne MD5-Zwischenspeicher und ohne Abbild-Cache (wie \"DigestCache=0\"\n"
        "                         und \"ImageCacheMiB=0\")\n");
    static const QString targetOnly = QStringLiteral(
        "  -t, --target PFAD      Verzeichnis der Client-Installation (Vorgabe: \"Client\" aus Kelvane.ini)\n");
    static const QString settingsFile =
        QStringLiteral("      --config DATEI     diese Einstellungsdatei statt Kelvane.ini lesen\n");
    static const QString strict = QStringLiteral(
        "      --strict           ein Manifest abweisen (Status 3), das nicht mehr dasselbe ist wie beim\n"
        "                         ersten Abruf dieser Version (wie \"StrictManifests=1\")\n");
    // Added to the help of versions, diff and hash.
    static const QString escaping = QStringLiteral(
        "Steuerzeichen in Feldern erscheinen als \\t, \\n, \\r, \\xHH und ein \\ als \\\\, so dass jede Zeile\n"
        "genau eine Zeile bleibt.\n");
    switch (command) {
        case Command::Versions:
            return QStringLiteral(
                       "Aufruf: kelvane-cli versions --source 0|1 [Optionen]\n\n"
                       "Liest das Verzeichnis der Quelle und gibt je Versionsverzeichnis eine Zeile aus:\n"
                       "<Verzeichnis><TAB><Anzeigename aus Versions.ini>, in der Reihenfolge der Liste.\n"
                       "Mit --sizes dazu, was eine Installation dorthin kostete, ohne ein Abbild zu laden (je\n"
                       "Version eine Manifest-Anfrage, nacheinander): <TAB><Dateien zu ersetzen><TAB><Bytes zu\n"
                       "laden><TAB><davon im Abbild-Cache><TAB><Fehler, sonst leer>.\n") +
                   escaping + u'\n' + source +
                   QStringLiteral(
                       "      --sizes            die Kosten je Version für das Ziel (siehe oben); dazu gelten\n"
                       "                         -v (nur diese Version, auch latest oder oldest), -p, -t,\n"
                       "                         --no-cache und -q (ohne Fortschrittszeile)\n") +
                   settings + json +
                   QStringLiteral(
                       "\nExit-Status: 0 gelesen, sonst nach der Ursache (kelvane-cli --help); mit --sizes "
                       "der\nStatus der ersten Version, die fehlschlug.\n");
        case Command::Diff:
            return QStringLiteral(
                       "Aufruf: kelvane-cli diff --source 0|1 --version VERZ [Optionen]\n\n"
                       "Holt das Manifest, legt es als Kelvane.tmp ab (siehe kelvane-cli --help), vergleicht jede "
                       "Zeile mit der\nInstallation und gibt je Zeile in Listenreihenfolge aus:\n"
                       "<x|-><TAB><Abschnitt><TAB><Datei><TAB><Deine Größe><TAB><Dein MD5><TAB><Ziel-Größe>"
                       "<TAB><Ziel-MD5>\n<TAB><LZMA-Größe><TAB><LZMA-MD5><TAB><LZMA-Pfad>   (x = angehakt, wird "
                       "installiert)\n") +
                   escaping + u'\n' + check + settings + json + noCache + strict +
                   QStringLiteral(
                       "\nExit-Status: 0 keine Zeile angehakt, 1 mindestens eine angehakt, sonst nach der Ursache\n"
                       "(kelvane-cli --help).\n");
        case Command::Install:
            return QStringLiteral(
                       "Aufruf: kelvane-cli install --source 0|1 --version VERZ [Optionen]\n\n"
                       "Vergleicht wie \"diff\" und installiert alle angehakten Dateien: erst werden alle Abbilder "
                       "geladen,\ndann in Listenreihenfolge entpackt und geschrieben. Fortschritt auf der "
                       "Standardfehlerausgabe\n(am Terminal laufend, sonst eine Zeile am Ende).\n\n") +
                   check + jobs + settings +
                   QStringLiteral("      --json             je Ereignis eine Zeile JSON auf der Standardausgabe\n") +
                   noCacheInstall +
                   QStringLiteral(
                       "  -q, --quiet            nur Fehler: kein Fortschritt, keine Zusammenfassung\n"
                       "      --verbose          je installierte Datei eine Zeile\n"
                       "  -n, --dry-run          nur der Plan: vergleichen und prüfen (Platz, Ziel), je Datei eine\n"
                       "                         Zeile <Datei><TAB><Abbild-Bytes><TAB><Bytes entpackt><TAB>\n"
                       "                         <laden|cache>; nichts laden, nichts schreiben\n"
                       "      --remove-extra     danach die Dateien entfernen, die eine frühere Installation von\n"
                       "                         Kelvane angelegt hat, die diese Version nicht nennt und die seither\n"
                       "                         unverändert sind (rückgängig mit undo)\n"
                       "      --into VERZ        VERZ (leer oder noch nicht vorhanden) wird eine zweite Installation\n"
                       "                         der Version; das Ziel bleibt unverändert. Dateien, die beide gleich\n"
                       "                         haben, werden aus dem Ziel geklont (wo das Dateisystem es kann) oder\n"
                       "                         kopiert, der Rest geladen\n"
                       "      --link             mit --into: harte Links statt Kopien (schreibt ein Programm in eine\n"
                       "                         gemeinsame Datei, ändert es beide Installationen)\n"
                       "      --offline          ohne Netz: das von \"fetch\" aufbewahrte Manifest und nur Abbilder\n"
                       "                         aus dem Abbild-Cache; fehlt eines, wird nichts installiert (Status "
                       "3)\n") +
                   strict +
                   QStringLiteral(
                       "\nExit-Status: 0 installiert (oder nichts zu tun), sonst nach der Ursache (kelvane-cli "
                       "--help).\n");
        // fetch uses check's paragraph for -s and -v, which says "Pflicht", though
        // ParseCommandLine lets fetch omit both.
        case Command::Fetch:
            return QStringLiteral(
                       "Aufruf: kelvane-cli fetch [--source 0|1] [--version VERZ] [Optionen]\n\n"
                       "Vergleicht wie \"install --dry-run\" und lädt jedes Abbild, das der Wechsel zu dieser Version\n"
                       "braucht, in den Abbild-Cache (geprüft gegen LZMA-MD5 und LZMA-Größe, fortsetzbar), und\n"
                       "bewahrt das Manifest der Version dazu auf. An der Installation ändert sich nichts; danach\n"
                       "installiert \"install --offline\" ohne eine Anfrage. Ohne --source und --version gelten\n"
                       "\"FetchSource\" und \"FetchVersion\" aus Kelvane.ini (Vorgabe: 1 und latest).\n\n") +
                   check + jobs + settings +
                   QStringLiteral(
                       "      --json             je Ereignis eine Zeile JSON auf der Standardausgabe\n"
                       "  -q, --quiet            nur Fehler: kein Fortschritt, keine Zusammenfassung\n") +
                   strict +
                   QStringLiteral(
                       "\nExit-Status: 0 jedes nötige Abbild ist im Abbild-Cache, 4 auch: der Wechsel passt nicht in\n"
                       "\"ImageCacheMiB\" (vor dem ersten Download gesagt); sonst nach der Ursache (kelvane-cli "
                       "--help).\n");
        case Command::Check:
            return QStringLiteral(
                       "Aufruf: kelvane-cli check [--source 0|1] [Optionen]\n\n"
                       "Ob die Quelle eine Version nennt, die in ihrer Liste nach der laut Historie installierten\n"
                       "kommt. Wenn ja, eine Zeile zur letzten Version der Liste:\n"
                       "<Verzeichnis><TAB><Name><TAB><Dateien zu ersetzen><TAB><Bytes zu laden><TAB><davon im\n"
                       "Abbild-Cache><TAB><geholt|nicht geholt>. Ohne --source gilt \"FetchSource\".\n\n") +
                   QStringLiteral(
                       "  -s, --source 0|1       Quelle: 0 = \"3.0.3 bis 3.0.13.1\", 1 = \"ab 3.0.11\" (Vorgabe:\n"
                       "                         \"FetchSource\" aus Kelvane.ini, sonst 1)\n"
                       "  -p, --platform NAME    linux_amd64, linux_x86, macosx, win32 oder win64 (oder 0 bis 4)\n") +
                   targetOnly + settings + json + noCache +
                   QStringLiteral(
                       "\nExit-Status: 0 keine neuere Version, 1 eine neuere Version, sonst nach der Ursache\n"
                       "(kelvane-cli --help).\n");
        case Command::Hash:
            return QStringLiteral(
                       "Aufruf: kelvane-cli hash [--json] [--] DATEI...\n\n"
                       "Gibt je Datei <Größe><TAB><MD5><TAB><Pfad> aus, so wie der Vergleich sie berechnet.\n") +
                   escaping + u'\n' + json + noCache +
                   QStringLiteral(
                       "\nExit-Status: 0 alle gelesen, sonst der Status der ersten Datei, die sich nicht lesen ließ\n"
                       "(4: Dateisystem).\n");
        case Command::Cache:
            return QStringLiteral(
                       "Aufruf: kelvane-cli cache [clear] [Optionen]\n\n"
                       "Zeigt, wie viele heruntergeladene Abbilder der Abbild-Cache hält und wie groß er ist;\n"
                       "\"cache clear\" leert ihn. Eine Installation nimmt ein Abbild von dort, statt es erneut\n"
                       "zu laden, wenn Größe und MD5 zur Liste passen (Grenze: \"ImageCacheMiB\" in "
                       "Kelvane.ini).\n\n") +
                   QStringLiteral("      --config DATEI     diese Einstellungsdatei statt Kelvane.ini lesen\n") + json +
                   QStringLiteral(
                       "\nExit-Status: 0 gelesen oder geleert, sonst nach der Ursache (kelvane-cli --help).\n");
        case Command::Config:
            return QStringLiteral(
                       "Aufruf: kelvane-cli config [Optionen]\n"
                       "        kelvane-cli config set SCHLÜSSEL WERT [Optionen]\n\n"
                       "Zeigt die Einstellungsdatei, die das Programm liest, und darunter je Schlüssel eine Zeile:\n"
                       "<Schlüssel><TAB><Wert><TAB><Datei|Vorgabe> (woher der Wert kommt).\n"
                       "\"config set\" schreibt einen Schlüssel in diese Datei und lässt alle anderen Zeilen, wie sie "
                       "sind;\nunbekannte Schlüssel und Werte, die das Programm ablehnen würde, werden "
                       "abgewiesen.\n\n") +
                   QStringLiteral("      --config DATEI     diese Einstellungsdatei statt Kelvane.ini\n") + json +
                   QStringLiteral(
                       "\nExit-Status: 0 gezeigt oder geschrieben, sonst nach der Ursache (kelvane-cli --help).\n");
        case Command::History:
            return QStringLiteral(
                       "Aufruf: kelvane-cli history [Optionen]\n\n"
                       "Die Installationen und Rücknahmen im Ziel-Verzeichnis, die neueste zuerst, je Zeile:\n"
                       "<Nr.><TAB><Zeit (UTC)><TAB><install|undo><TAB><Version><TAB><Plattform><TAB><Ende>"
                       "<TAB><ersetzt><TAB><neu>\n<TAB><entfernt><TAB><geladene Bytes><TAB><Bytes der Sicherungen "
                       "oder ->\n"
                       "Ende: complete, stopped (an der genannten Zeile angehalten) oder failed (nichts "
                       "geschrieben).\n\n") +
                   targetOnly + settingsFile + json +
                   QStringLiteral("\nExit-Status: 0 gelesen, sonst nach der Ursache (kelvane-cli --help).\n");
        case Command::Undo:
            return QStringLiteral(
                       "Aufruf: kelvane-cli undo [--to NR] [--force] [Optionen]\n\n"
                       "Nimmt die neueste Änderung zurück, die noch in Kraft ist, ohne Netz: jede ersetzte Datei\n"
                       "bekommt Inhalt, Rechte und Zeitstempel von davor zurück, jede neue Datei wird entfernt.\n"
                       "Zweimal undo geht zwei Änderungen zurück; \"kelvane-cli redo\" nimmt die letzte Rücknahme\n"
                       "zurück. Die Rücknahme steht danach selbst in der Historie.\n\n") +
                   targetOnly + settingsFile +
                   QStringLiteral(
                       "      --to NR            alles bis einschließlich Nr. NR zurücknehmen, die neueste zuerst;\n"
                       "                         --to 0: zurück zum Ursprung, dem Stand vor der ersten Installation\n"
                       "      --force            auch Dateien zurücksetzen, die seitdem geändert wurden\n") +
                   noCache +
                   QStringLiteral(
                       "\nExit-Status: 0 zurückgenommen, 2 auch: Dateien seitdem geändert; sonst nach der Ursache\n"
                       "(kelvane-cli --help).\n");
        case Command::Redo:
            return QStringLiteral(
                       "Aufruf: kelvane-cli redo [--force] [Optionen]\n\n"
                       "Nimmt die letzte Rücknahme (undo) zurück, ohne Netz: die zurückgenommene Änderung ist\n"
                       "wieder in Kraft. Nach einer neuen Installation gibt es nichts mehr zu wiederholen.\n\n") +
                   targetOnly + settingsFile +
                   QStringLiteral(
                       "      --force            auch Dateien ersetzen, die seit der Rücknahme geändert wurden\n") +
                   noCache +
                   QStringLiteral(
                       "\nExit-Status: 0 wiederholt, 2 auch: nichts zu wiederholen oder Dateien seitdem geändert;\n"
                       "sonst nach der Ursache (kelvane-cli --help).\n");
        case Command::Status:
            return QStringLiteral(
                       "Aufruf: kelvane-cli status [Optionen]\n\n"
                       "Was laut Historie zuletzt installiert wurde, ob jede Datei davon noch so ist, und ob eine\n"
                       "unterbrochene Installation auf ihren Abschluss wartet. Ändert nichts.\n\n") +
                   targetOnly + settingsFile + json + noCache +
                   QStringLiteral(
                       "\nExit-Status: 0 alle Dateien wie geschrieben, 1 Dateien seitdem geändert, sonst "
                       "nach der Ursache\n(kelvane-cli --help).\n");
        // Leaves the switch for the general usage below, which also lists the exit statuses shared
        // by all commands.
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
        "  fetch      die Abbilder einer Version vorab in den Abbild-Cache laden (für install --offline)\n"
        "  check      ob die Quelle eine neuere Version als die installierte nennt\n"
        "  hash       Größe und MD5 von Dateien\n"
        "  cache      Größe des Abbild-Caches; \"cache clear\" leert ihn\n"
        "  config     die Einstellungen und woher sie kommen; \"config set SCHLÜSSEL WERT\" schreibt einen\n"
        "             Schlüssel\n"
        "  history    die Installationen im Ziel-Verzeichnis\n"
        "  undo       die neueste Änderung zurücknehmen (zweimal: zwei zurück)\n"
        "  redo       die letzte Rücknahme zurücknehmen\n"
        "  status     zuletzt installierte Version und seitdem geänderte Dateien\n\n"
        "Exit-Status: 0 Erfolg, 1 diff: mindestens eine Zeile angehakt (status: Dateien seitdem geändert;\n"
        "check: eine neuere Version),\n"
        "2 Befehlszeile oder Einstellungen abgewiesen (und Fehler ohne bekannte Ursache), 3 die Quelle (Netz,\n"
        "HTTP-Status, Versionsliste, Manifest), 4 das lokale Dateisystem (Platz, Rechte, Schreibfehler), 5 der\n"
        "Inhalt (ein Abbild lässt sich nicht entpacken oder passt nicht zur Liste), 130 mit Strg+C unterbrochen.\n\n"
        "kelvane-cli BEFEHL --help zeigt die Optionen eines Befehls.\n"
        "kelvane-cli --version (oder -V) zeigt die Version dieses Programms.\n");
}

QString ProgramVersionText() {
    // Uses the same KELVANE_VERSION macro that the window program prints for --version.
    return QStringLiteral("kelvane-cli %1\n").arg(QStringLiteral(KELVANE_VERSION));
}

}  // namespace kelvane::cli
