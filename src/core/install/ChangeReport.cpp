/*
 * Builds the German one-line texts the windows show after a comparison, an install or a failed
 * step, and counts a difference list for the summary. CountDifference tallies the rows, and
 * DifferenceSummaryText turns that tally into the summary line; the other functions each fill one
 * fixed sentence with their arguments.
 */
#include "core/install/ChangeReport.h"

#include <QRegularExpression>
#include <optional>

#include "base/IntegerText.h"
#include "base/ProgressText.h"
#include "base/SizeText.h"
#include "core/install/ImageCache.h"

namespace kelvane {

// Every row counts as listed, but only checked rows count as differing and add their image size.
// For example, checked rows of "100" and "abc" give differing 2 and downloadBytes 100.
DifferenceCount CountDifference(const std::vector<ListedImage>& rows, const ImageCache* cache) {
    DifferenceCount count;
    for (const ListedImage& row : rows) {
        ++count.listed;
        if (!row.checked) continue;
        ++count.differing;
        const std::optional<std::int32_t> size = ParseIntegerText(row.imageSize);
        // A size that does not parse, or is negative, still leaves the row counted as differing
        // but adds no bytes.
        if (!size || *size < 0) continue;
        count.downloadBytes += *size;
        // Only bytes already in downloadBytes can be added here, so cacheBytes never exceeds it;
        // with a null cache it stays 0.
        if (cache && cache->Holds(row.imageMd5, *size)) count.cacheBytes += *size;
    }
    return count;
}

QString DifferenceSummaryText(const DifferenceCount& count) {
    // An empty list also lands here and reads "Alle 0 Dateien".
    if (count.differing == 0)
        return count.listed == 1 ? QStringLiteral("Die eine Datei stimmt schon; nichts zu laden.")
                                 : QStringLiteral("Alle %1 Dateien stimmen schon; nichts zu laden.").arg(count.listed);
    // Each arg fills the lowest placeholder left, so the two-argument call fills %3 (the verb,
    // which agrees with differing) and %4.
    QString text = QStringLiteral("%1 von %2 %3 ab; %4 zu laden")
                       .arg(count.differing)
                       .arg(FilesText(count.listed))
                       .arg(count.differing == 1 ? QStringLiteral("weicht") : QStringLiteral("weichen"),
                            SizeText(count.downloadBytes));
    // The cache clause appears only when some needed image is already held.
    if (count.cacheBytes > 0) text += QStringLiteral(", %1 davon im Abbild-Cache").arg(SizeText(count.cacheBytes));
    return text;
}

QString DifferenceTitle(const QString& versionName, const QString& platform) {
    return QStringLiteral("Differenz \u2013 %1 für %2").arg(versionName, platform);
}

QString InstalledReport(const QString& versionName, std::int64_t files, std::int64_t bytes) {
    return QStringLiteral("Version %1 installiert: %2 (%3) \u2013 rückgängig über Verlauf")
        .arg(versionName, FilesText(files), SizeText(bytes));
}

QString CancelledReport() {
    return QStringLiteral("Abgebrochen; an der Installation wurde nichts geändert.");
}

QString NothingCheckedReport() {
    return QStringLiteral("Keine Datei angehakt; es wurde nichts installiert.");
}

QString MissingChoiceReport(bool source, bool platform, bool version) {
    // Platform is checked before source, so with both missing only the platform is asked for; all
    // present gives an empty string.
    if (!platform) return QStringLiteral("Bitte zuerst eine Plattform wählen.");
    if (!source) return QStringLiteral("Bitte zuerst eine Quelle und dann eine Version wählen.");
    if (!version) return QStringLiteral("Bitte zuerst eine Version wählen.");
    return QString();
}

QString MissingTargetReport(const QString& target) {
    return QStringLiteral("Das Ziel-Verzeichnis %1 gibt es nicht; \u201eInstallieren\u201c legt es an.").arg(target);
}

QString CreateTargetQuestion(const QString& target, std::int64_t files) {
    return QStringLiteral("Das Ziel-Verzeichnis %1 gibt es nicht.\n\nAnlegen und %2 hinein installieren?")
        .arg(target, files == 1 ? QStringLiteral("die eine Datei") : QStringLiteral("alle %1 Dateien").arg(files));
}

QString EmptyTargetRefusal() {
    return QStringLiteral(
        "Es ist kein Ziel-Verzeichnis angegeben: bitte das Verzeichnis der Client-Installation "
        "eintragen oder mit \u201e\u2026\u201c wählen. Es wurde nichts verglichen.");
}

QString ManifestFailureMessage(const QString& message, const QString& versionName, const QString& platform) {
    // The client gives a failed status as the status line the server sent.
    static const QRegularExpression notFound(QStringLiteral("^HTTP/[0-9.]+ 404( |$)"));
    // The space-or-end test keeps a status such as "HTTP/1.1 4040" from matching, while "HTTP/1.1
    // 404 Not Found" does.
    if (!notFound.match(message).hasMatch()) return message;
    return QStringLiteral("Für Version %1 gibt es auf dem Server kein Manifest für %2 (HTTP 404).")
        .arg(versionName, platform);
}

QString ServerSettingDetail(const QString& sourceName, const QString& key, const QString& settingsFile) {
    return QStringLiteral(
               "Der Server der Quelle \u201e%1\u201c steht in der Einstellung \u201e%2\u201c von %3; "
               "\u201eServer \u2026\u201c ändert ihn.")
        .arg(sourceName, key, settingsFile);
}

QString SettingsSavedReport(const QString& settingsFile) {
    return QStringLiteral("Einstellungen gespeichert in %1.").arg(settingsFile);
}

}  // namespace kelvane
