/*
 * Turns a manifest entry into a row, or into none when its value has fewer than five
 * "::"-separated fields. Those fields give the image and target digests and sizes and the
 * installed path; the key, with backslashes turned into slashes, gives the image path.
 */
#include "core/Manifest.h"

namespace kelvane {

QString PlatformSection(const QString& platformName) { return QStringLiteral("bin_") + platformName; }

QStringList SplitManifestFields(const QString& value) {
    static const QString kSeparator = QStringLiteral("::");
    QStringList fields;
    qsizetype start = 0;
    // For "a::::b::" the loop takes "a", then an empty field, then "b", and ends with start at the
    // end of the value, so no trailing field is added.
    for (qsizetype at = value.indexOf(kSeparator); at >= 0; at = value.indexOf(kSeparator, start)) {
        fields.append(value.mid(start, at - start));
        start = at + kSeparator.size();
    }
    // Whatever stands after the last "::" is a field only when it is not empty.
    if (start < value.size()) fields.append(value.mid(start));
    return fields;
}

std::optional<ManifestRow> ManifestRowFromEntry(const QString& key, const QString& value) {
    const QStringList fields = SplitManifestFields(value);
    if (fields.size() < 5) return std::nullopt;
    ManifestRow row;
    row.imageMd5 = fields[0];
    row.imageSize = fields[1];
    row.targetMd5 = fields[2];
    row.targetSize = fields[3];
    row.installedPath = fields[4];
    row.imagePath = QString(key).replace(u'\\', u'/');
    return row;
}

}  // namespace kelvane
