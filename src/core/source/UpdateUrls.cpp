/*
 * Builds every request URL from a source index, its host and raw path pieces. Each piece passes
 * through EncodeUrlPath, which escapes only MustEncode's bytes and leaves "/" so pieces may carry
 * subdirectories.
 */
#include "core/source/UpdateUrls.h"

#include "base/Error.h"

namespace kelvane {

namespace {

bool MustEncode(unsigned char byte) {
    // Bytes 0x20 and below and 0x7F and above are escaped, so every byte of a non-ASCII
    // character's UTF-8 is escaped.
    return byte <= 0x20 || byte >= 0x7F || byte == '?' || byte == '#' || byte == '%';
}

}  // namespace

QString BasePathForSource(int sourceIndex) {
    return sourceIndex == 0 ? QStringLiteral("/pub/hosted/client/updater-images/client/")
                            : QStringLiteral("/updater-images/client/");
}

QString SourceBaseUrl(int sourceIndex, const QString& host) {
    return QStringLiteral("http://") + CheckedHost(sourceIndex, host) + BasePathForSource(sourceIndex);
}

QString ManifestUrl(const QString& baseUrl, const QString& versionDir, const QString& platformName) {
    // Example: versionDir "12" and platform "linux" give the base URL followed by
    // "12/client_linux.ini".
    return baseUrl + EncodeUrlPath(versionDir) + QStringLiteral("/client_") + EncodeUrlPath(platformName) +
           QStringLiteral(".ini");
}

QString ImageUrl(const QString& baseUrl, const QString& versionDir, const QString& section, const QString& imagePath) {
    return baseUrl + EncodeUrlPath(versionDir) + QLatin1Char('/') + EncodeUrlPath(section) + QLatin1Char('/') +
           EncodeUrlPath(imagePath);
}

QString EncodeUrlPath(const QString& piece) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const QByteArray bytes = piece.toUtf8();
    QString encoded;
    // Reserves one character per byte, the size when nothing needs escaping.
    encoded.reserve(bytes.size());
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (MustEncode(byte)) {
            encoded += QLatin1Char('%');
            // Two upper-case hex digits per byte: a space gives "%20", and "é", bytes C3 A9, gives
            // "%C3%A9".
            encoded += QLatin1Char(kHex[byte >> 4]);
            encoded += QLatin1Char(kHex[byte & 0x0F]);
        } else {
            encoded += QLatin1Char(c);
        }
    }
    return encoded;
}

}  // namespace kelvane
