/*
 * Turns the program's argument list into a DemoCommandLine and reports anything unknown, malformed
 * or out of range as a kelvane::Error with a German message. ParseDemoCommandLine walks the
 * arguments once, splits "--option=value" forms, and passes numeric values to ParseNumber, which
 * checks each against its own bounds. DemoUsage holds the matching help text. ResolveDemoVersion
 * maps "oldest" and "newest" onto a built catalogue's version names. An option given twice
 * overwrites its earlier value.
 */
#include "DemoCommandLine.h"

#include <algorithm>
#include <limits>

#include "base/Error.h"

namespace kelvane::demo {
namespace {

// Reads an unsigned decimal with an optional final K, M or G in either case, meaning 1024, 1024²
// or 1024³, and returns value times factor if it lies in [minimum, maximum]. For example, "64k"
// strips to "64", gets factor 1024 and returns 65536.
std::int64_t ParseNumber(const QString& option, QString text, std::int64_t minimum, std::int64_t maximum,
                         bool allowUnits) {
    std::int64_t factor = 1;
    // Where units are not allowed, a trailing letter stays in text and fails the digit check
    // below.
    if (allowUnits && !text.isEmpty()) {
        const QChar unit = text.back().toUpper();
        if (unit == QLatin1Char('K') || unit == QLatin1Char('M') || unit == QLatin1Char('G')) {
            factor = unit == QLatin1Char('K') ? 1024 : unit == QLatin1Char('M') ? 1024 * 1024 : 1024 * 1024 * 1024;
            text.chop(1);
        }
    }
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok);
    // Digits only: no sign, blanks or hexadecimal that toLongLong would let through with another base.
    const bool digitsOnly =
        !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) { return c.isDigit(); });
    // The division test stops value * factor from overflowing before the range comparisons. With
    // G, any value above max / 2^30 is rejected unmultiplied. Digits only also means the value is
    // never negative.
    if (!ok || !digitsOnly || value > std::numeric_limits<std::int64_t>::max() / factor || value * factor < minimum ||
        value * factor > maximum) {
        throw Error(QStringLiteral("%1 erwartet eine ganze Zahl von %2 bis %3, nicht „%4“.")
                        .arg(option, QString::number(minimum), QString::number(maximum), text));
    }
    return value * factor;
}

}  // namespace

// Options are matched exactly. value() takes the inline part or consumes the next argument. flag()
// rejects an inline value on an option that takes none.
DemoCommandLine ParseDemoCommandLine(const QStringList& arguments) {
    DemoCommandLine line;
    bool serveGiven = false;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        QString option = arguments[i];
        std::optional<QString> inlineValue;
        // Only "--" options are split. section(…, 1) keeps everything after the first '=', so
        // "--port=8080" gives option "--port" and value "8080". A single-dash form such as "-h=x"
        // stays whole and ends as an unknown option.
        if (option.startsWith(QLatin1String("--")) && option.contains(QLatin1Char('='))) {
            inlineValue = option.section(QLatin1Char('='), 1);
            option = option.section(QLatin1Char('='), 0, 0);
        }
        // Pre-increments i so that the loop does not read the consumed value again as an option.
        auto value = [&]() -> QString {
            if (inlineValue) return *inlineValue;
            if (i + 1 >= arguments.size()) throw Error(QStringLiteral("%1 fehlt der Wert.").arg(option));
            return arguments[++i];
        };
        auto flag = [&] {
            if (inlineValue) throw Error(QStringLiteral("%1 nimmt keinen Wert.").arg(option));
        };
        if (option == QLatin1String("--help") || option == QLatin1String("-h")) {
            flag();
            line.help = true;
        } else if (option == QLatin1String("--port")) {
            // The range 0 to 65535 keeps the cast to uint16 from wrapping.
            line.port = static_cast<std::uint16_t>(ParseNumber(option, value(), 0, 65535, false));
        } else if (option == QLatin1String("--files")) {
            // The lower bound is DemoCatalogue::kMinimumFiles, so a parsed file count stays within
            // the catalogue's minimum.
            line.catalogue.files =
                static_cast<int>(ParseNumber(option, value(), DemoCatalogue::kMinimumFiles, 1000000, false));
        } else if (option == QLatin1String("--size")) {
            line.catalogue.averageSize = ParseNumber(option, value(), 1, std::int64_t{1} << 30, true);
        } else if (option == QLatin1String("--seed")) {
            // ParseNumber returns a signed value, so seeds above the int64 maximum cannot be given
            // here.
            line.catalogue.seed = static_cast<std::uint64_t>(
                ParseNumber(option, value(), 0, std::numeric_limits<std::int64_t>::max(), false));
        } else if (option == QLatin1String("--versions")) {
            line.catalogue.versions =
                static_cast<int>(ParseNumber(option, value(), 1, DemoCatalogue::kMaximumVersions, false));
        } else if (option == QLatin1String("--throttle")) {
            // Accepts unit suffixes. Zero is allowed and, per the option's field comment, means
            // unthrottled. The 2^40 cap also keeps the factor check meaningful.
            line.throttleBytesPerSecond = ParseNumber(option, value(), 0, std::int64_t{1} << 40, true);
        } else if (option == QLatin1String("--no-ranges")) {
            flag();
            line.ranges = false;
        } else if (option == QLatin1String("--drop-every")) {
            line.dropEveryBytes = ParseNumber(option, value(), 0, std::int64_t{1} << 40, true);
        } else if (option == QLatin1String("--write-install")) {
            // The "=" form is refused because it can carry only one of the three values.
            if (inlineValue) throw Error(QStringLiteral("--write-install erwartet drei Werte: DIR VERSION PLATTFORM."));
            if (arguments.size() - i - 1 < 3) {
                throw Error(QStringLiteral("--write-install erwartet drei Werte: DIR VERSION PLATTFORM."));
            }
            // The next three arguments are taken as they stand, even if they look like options.
            // The version is not checked here; ResolveDemoVersion can check it against a built
            // catalogue.
            DemoInstallRequest request{arguments[i + 1], arguments[i + 2], arguments[i + 3]};
            // Skips the three values; the loop's own ++i then moves past the last of them.
            i += 3;
            if (request.directory.isEmpty()) throw Error(QStringLiteral("--write-install: das Verzeichnis ist leer."));
            if (!DemoPlatforms().contains(request.platform)) {
                throw Error(QStringLiteral("--write-install: unbekannte Plattform „%1“ (möglich: %2).")
                                .arg(request.platform, DemoPlatforms().join(QStringLiteral(", "))));
            }
            line.install = request;
        } else if (option == QLatin1String("--serve")) {
            flag();
            serveGiven = true;
        } else if (option == QLatin1String("--verbose")) {
            flag();
            line.verbose = true;
        } else {
            // Quotes the raw argument, including any "=value" part.
            throw Error(QStringLiteral("Unbekannte Option „%1“.").arg(arguments[i]));
        }
    }
    // Without --write-install the server always runs; with it, only when --serve was also given,
    // in any position.
    line.serve = !line.install || serveGiven;
    return line;
}

// The defaults and limits stated here must be kept in step with DemoOptions, DemoCommandLine and
// the bounds in ParseDemoCommandLine.
QString DemoUsage() {
    return QStringLiteral(
        "Aufruf: kelvane-demo-source [Optionen]\n"
        "\n"
        "Eine Update-Quelle zum Ausprobieren: erzeugt aus einem Startwert einen festen Katalog von Client-Versionen\n"
        "und bietet ihn auf 127.0.0.1 unter beiden Basispfaden an:\n"
        "  /pub/hosted/client/updater-images/client/   (Verzeichnisliste als UTF-8)\n"
        "  /updater-images/client/                     (Verzeichnisliste als ISO-8859-1)\n"
        "Die erste Zeile der Ausgabe ist \"port N\"; Strg+C beendet den Server. Beim Ende nennt er, wie viele Bytes\n"
        "von Update-Images er gesendet hat; GET /kelvane-demo-stats nennt es jederzeit, DELETE setzt es zurück.\n"
        "\n"
        "Optionen:\n"
        "  --port N              Port auf 127.0.0.1; 0 (Vorgabe) wählt einen freien\n"
        "  --files N             Dateien je Version und Plattform (Vorgabe 40, mindestens 16)\n"
        "  --size BYTES          mittlere Dateigröße, auch mit K, M oder G (Vorgabe 64K)\n"
        "  --seed N              Startwert des Katalogs (Vorgabe 1)\n"
        "  --versions N          Zahl der Versionen, 1000, 1001, ... (Vorgabe 4)\n"
        "  --throttle BYTES      Bytes je Sekunde für jedes Update-Image, auch mit K oder M; 0 = ungebremst\n"
        "  --no-ranges           Range-Anfragen nicht beachten: jedes Update-Image ganz mit 200, wie ein Server\n"
        "                        ohne Range-Unterstützung\n"
        "  --drop-every BYTES    die Verbindung abbrechen, die das Byte an jedem Vielfachen von BYTES trägt,\n"
        "                        gezählt über alle gesendeten Update-Images, auch mit K oder M; 0 (Vorgabe) = nie\n"
        "  --write-install DIR VERSION PLATTFORM\n"
        "                        legt die Installation einer Version (Name, \"oldest\" oder \"newest\") für eine\n"
        "                        Plattform in DIR an und endet; mit --serve startet danach der Server\n"
        "  --serve               nach --write-install trotzdem den Server starten\n"
        "  --verbose             jede Anfrage auf der Fehlerausgabe protokollieren\n"
        "  --help                diese Hilfe\n"
        "\n"
        "Plattformen: linux_amd64, linux_x86, macosx, win32, win64\n");
}

// Catalogue versions come oldest first, so "oldest" and "newest" are its front and back. They are
// checked before the name lookup, so they resolve whatever the directory names are.
QString ResolveDemoVersion(const DemoCatalogue& catalogue, const QString& version) {
    const QStringList versions = catalogue.versions();
    if (version == QLatin1String("oldest")) return versions.front();
    if (version == QLatin1String("newest")) return versions.back();
    if (!catalogue.hasVersion(version)) {
        throw Error(QStringLiteral("Die Version %1 gibt es in der Demo-Quelle nicht (vorhanden: %2).")
                        .arg(version, versions.join(QStringLiteral(", "))));
    }
    return version;
}

}  // namespace kelvane::demo
