#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <ostream>

namespace kelvane::demo::test {

// The header of one gzip member as a reader sees it.
struct GzipHeaderView {
    std::uint8_t flags = 0;
    std::uint32_t modificationTime = 0;
    std::uint8_t operatingSystem = 0;
    std::optional<QByteArray> extra;
    std::optional<QByteArray> name;
    std::optional<QByteArray> comment;
    bool headerCrcMatches = true;  // true when there is no header CRC
    qsizetype dataOffset = 0;      // where the deflate data starts
};

// Reads the header by hand; no value for bytes that are not a gzip header.
std::optional<GzipHeaderView> ReadGzipHeader(const QByteArray& member);

// Inflates with zlib's own gzip reader. A value only when the bytes are exactly one complete member:
// the CRC-32 and ISIZE trailer checked by zlib, and nothing after it.
std::optional<QByteArray> InflateSingleMember(const QByteArray& member);

QString Md5Hex(const QByteArray& bytes);

// One key of a manifest section with its value split at every "::".
struct ManifestEntry {
    QString section;
    QString key;
    QStringList fields;
};

// A plain reading of INI text: "[section]" lines, "key=value" lines, anything else skipped.
QList<ManifestEntry> ReadManifest(const QByteArray& text);
QStringList ManifestSections(const QByteArray& text);

}  // namespace kelvane::demo::test

// Readable failure messages for Qt's text types (found by argument-dependent lookup, so at global scope).
inline std::ostream& operator<<(std::ostream& out, const QString& text) {
    return out << text.toStdString();
}
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QByteArray& bytes, std::ostream* out) {
    *out << bytes.size() << " bytes: " << bytes.left(64).toHex(' ').constData() << (bytes.size() > 64 ? " ..." : "");
}
inline void PrintTo(const QStringList& list, std::ostream* out) {
    *out << '[' << list.join(QStringLiteral(", ")).toStdString() << ']';
}
