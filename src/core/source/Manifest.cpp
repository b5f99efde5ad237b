#include "core/source/Manifest.h"

#include <array>

namespace kelvane {

namespace {

// The first "::" at or after from, or -1: the single character is what the library searches for fastest.
qsizetype FindSeparator(QStringView value, qsizetype from) {
    for (qsizetype at = value.indexOf(u':', from); at >= 0; at = value.indexOf(u':', at + 1))
        if (at + 1 < value.size() && value[at + 1] == u':') return at;
    return -1;
}

// Hands each field of value to take, left to right, until take returns false.
template <typename Take>
void ForEachManifestField(QStringView value, Take&& take) {
    qsizetype start = 0;
    for (qsizetype at = FindSeparator(value, 0); at >= 0; at = FindSeparator(value, start)) {
        if (!take(value.sliced(start, at - start))) return;
        start = at + 2;
    }
    // Whatever stands after the last "::" is a field only when it is not empty.
    if (start < value.size()) take(value.sliced(start));
}

}  // namespace

QString PlatformSection(const QString& platformName) {
    return QStringLiteral("bin_") + platformName;
}

QStringList SplitManifestFields(const QString& value) {
    QStringList fields;
    ForEachManifestField(value, [&](QStringView field) {
        fields.append(field.toString());
        return true;
    });
    return fields;
}

std::optional<ManifestFields> ManifestFieldsOf(QStringView key, QStringView value) {
    std::array<QStringView, 5> fields;
    std::size_t count = 0;
    ForEachManifestField(value, [&](QStringView field) {
        fields[count++] = field;
        return count < fields.size();
    });
    if (count < fields.size()) return std::nullopt;
    return ManifestFields{fields[0], fields[1], fields[2], fields[3], fields[4], key};
}

QString ImagePathOf(QStringView key) {
    return key.toString().replace(u'\\', u'/');
}

std::optional<ManifestRow> ManifestRowFromEntry(QStringView key, QStringView value) {
    const std::optional<ManifestFields> fields = ManifestFieldsOf(key, value);
    if (!fields) return std::nullopt;
    return ManifestRow{fields->installedPath.toString(), fields->targetSize.toString(), fields->targetMd5.toString(),
                       fields->imageSize.toString(),     fields->imageMd5.toString(),   ImagePathOf(fields->key)};
}

}  // namespace kelvane
