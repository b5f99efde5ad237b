#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace kelvane {

// The two manifest sections a check reads, in the order their groups appear.
inline const QString kCommonSection = QStringLiteral("common_client");
QString PlatformSection(const QString& platformName);  // "bin_" + platform name

// Cuts every "::" out of a manifest value, left to right. An empty value has no fields, and a value
// that ends in "::" loses the one empty piece after it; empty pieces elsewhere are fields.
QStringList SplitManifestFields(const QString& value);

// One row of the difference list as the manifest gives it; the local columns start empty.
struct ManifestRow {
    QString installedPath;  // field 5, "/" between parts: the row's caption
    QString targetSize;     // field 4
    QString targetMd5;      // field 3
    QString imageSize;      // field 2
    QString imageMd5;       // field 1
    QString imagePath;      // the key, every "\" turned into "/"
};

// The row of one manifest entry, or nothing when its value has fewer than five fields.
std::optional<ManifestRow> ManifestRowFromEntry(QStringView key, QStringView value);

// The same entry's fields as views into its key and value, for a reader that makes its strings later or never.
struct ManifestFields {
    QStringView imageMd5;       // field 1
    QStringView imageSize;      // field 2
    QStringView targetMd5;      // field 3
    QStringView targetSize;     // field 4
    QStringView installedPath;  // field 5
    QStringView key;            // the image's path as written, "\" where a row has "/"
};
std::optional<ManifestFields> ManifestFieldsOf(QStringView key, QStringView value);
// The image path a row shows for an entry's key.
QString ImagePathOf(QStringView key);

}  // namespace kelvane
