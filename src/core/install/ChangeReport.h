#pragma once

#include <QString>
#include <cstdint>
#include <vector>

namespace kelvane {

// The one-line reports the windows give after a comparison or a change, so that every outcome says what happened.

// What a comparison found: rows listed, rows that differ (checked), the images those would need and, of them,
// what the image cache already holds.
struct DifferenceCount {
    std::int64_t listed = 0;
    std::int64_t differing = 0;
    std::int64_t downloadBytes = 0;
    std::int64_t cacheBytes = 0;
};

class ImageCache;

// A row of a difference list as the count sees it.
struct ListedImage {
    bool checked = false;
    QString imageSize;  // "LZMA-Größe" as listed; text that is no size counts nothing
    QString imageMd5;
};

// Counts the rows, the checked ones and their images; cache (may be null) says which it holds already.
DifferenceCount CountDifference(const std::vector<ListedImage>& rows, const ImageCache* cache);

// "23 von 40 Dateien weichen ab; 0,8 MiB zu laden, 204,8 KiB davon im Abbild-Cache" (sizes as SizeText shows
// them), or "Alle 40 Dateien stimmen schon; nichts zu laden."
QString DifferenceSummaryText(const DifferenceCount& count);

// The difference window's title: "Differenz – 3.0.13 (1003) für linux_amd64".
QString DifferenceTitle(const QString& versionName, const QString& platform);

// "Version 3.0.13 installiert: 23 Dateien (0,8 MiB) – rückgängig über Verlauf".
QString InstalledReport(const QString& versionName, std::int64_t files, std::int64_t bytes);

// "Abgebrochen; an der Installation wurde nichts geändert."
QString CancelledReport();

// "Installieren" with no row checked.
QString NothingCheckedReport();

// "Differenz prüfen" before the choices are made: names the first one missing (source, platform, version).
QString MissingChoiceReport(bool source, bool platform, bool version);

// A target directory that does not exist yet: the comparison found nothing, and installing creates it.
QString MissingTargetReport(const QString& target);
// The question "Installieren" asks once before it creates that directory.
QString CreateTargetQuestion(const QString& target, std::int64_t files);
// "Differenz prüfen" with no target directory.
QString EmptyTargetRefusal();

// A manifest the server does not have (HTTP 404): "Für Version 9999 gibt es auf dem Server kein Manifest für
// linux_amd64 (HTTP 404)."; other failures keep their own message.
QString ManifestFailureMessage(const QString& message, const QString& versionName, const QString& platform);

// Below a failed connection or a refused host: where the source's server is set and how to change it.
QString ServerSettingDetail(const QString& sourceName, const QString& key, const QString& settingsFile);

// "Einstellungen gespeichert in <file>."
QString SettingsSavedReport(const QString& settingsFile);

}  // namespace kelvane
