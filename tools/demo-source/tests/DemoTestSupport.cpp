/*
 * Test helpers that read a gzip header byte by byte, inflate a buffer only when it is exactly one
 * complete gzip member, hash bytes as MD5 hex, and parse manifest INI text into sections and
 * entries split on "::".
 */
#include "DemoTestSupport.h"

#include <zlib.h>

#include <QCryptographicHash>

namespace kelvane::demo::test {

std::optional<GzipHeaderView> ReadGzipHeader(const QByteArray& member) {
    auto byte = [&](qsizetype at) { return static_cast<std::uint8_t>(member.at(at)); };
    // Needs at least the 10-byte fixed header and the 8-byte trailer, the gzip magic, and method 8
    // (deflate).
    if (member.size() < 18 || byte(0) != 0x1f || byte(1) != 0x8b || byte(2) != 8) return std::nullopt;
    GzipHeaderView view;
    view.flags = byte(3);
    // Multi-byte gzip fields are little-endian; the top byte is widened before shifting, so the
    // shift does not go through a signed int.
    view.modificationTime = byte(4) | byte(5) << 8 | byte(6) << 16 | static_cast<std::uint32_t>(byte(7)) << 24;
    view.operatingSystem = byte(9);
    qsizetype at = 10;
    if (view.flags & 0x04) {
        const qsizetype length = byte(at) | byte(at + 1) << 8;
        view.extra = member.mid(at + 2, length);
        at += 2 + length;
    }
    // The name and comment are each zero-terminated; a missing terminator means the bytes are not
    // a valid header.
    for (auto* field : {&view.name, &view.comment}) {
        const std::uint8_t bit = field == &view.name ? 0x08 : 0x10;
        if (!(view.flags & bit)) continue;
        const qsizetype end = member.indexOf('\0', at);
        if (end < 0) return std::nullopt;
        *field = member.mid(at, end - at);
        at = end + 1;
    }
    if (view.flags & 0x02) {
        // The header CRC covers every header byte before it, and only its low 16 bits are stored.
        const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(member.constData()), static_cast<uInt>(at));
        view.headerCrcMatches = (crc & 0xFFFF) == static_cast<uLong>(byte(at) | byte(at + 1) << 8);
        at += 2;
    }
    view.dataOffset = at;
    return view;
}

std::optional<QByteArray> InflateSingleMember(const QByteArray& member) {
    z_stream stream{};
    // A window-bits value of 15 + 16 makes zlib accept only gzip-wrapped data.
    if (inflateInit2(&stream, 15 + 16) != Z_OK) return std::nullopt;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.constData()));
    stream.avail_in = static_cast<uInt>(member.size());
    QByteArray out;
    char buffer[32 * 1024];
    int result = Z_OK;
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, static_cast<qsizetype>(sizeof buffer - stream.avail_out));
    }
    // zlib stops at the end of the first member, so any bytes left over afterwards mean the input
    // is not a single member.
    const bool exact = result == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    if (!exact) return std::nullopt;
    return out;
}

QString Md5Hex(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

QList<ManifestEntry> ReadManifest(const QByteArray& text) {
    QList<ManifestEntry> entries;
    QString section;
    for (QByteArray line : text.split('\n')) {
        if (line.endsWith('\r')) line.chop(1);
        const QString l = QString::fromUtf8(line);
        if (l.startsWith(QLatin1Char('[')) && l.endsWith(QLatin1Char(']'))) {
            section = l.mid(1, l.size() - 2);
            continue;
        }
        const qsizetype equals = l.indexOf(QLatin1Char('='));
        // Skips lines with no "=" or with "=" first (an empty key); entries before any section
        // header get an empty section.
        if (equals <= 0) continue;
        entries.append(ManifestEntry{section, l.left(equals), l.mid(equals + 1).split(QStringLiteral("::"))});
    }
    return entries;
}

QStringList ManifestSections(const QByteArray& text) {
    QStringList sections;
    for (QByteArray line : text.split('\n')) {
        if (line.endsWith('\r')) line.chop(1);
        if (line.startsWith('[') && line.endsWith(']'))
            sections.append(QString::fromUtf8(line.mid(1, line.size() - 2)));
    }
    return sections;
}

}  // namespace kelvane::demo::test
