/*
 * Turns a row's relative path into a full destination, refusing an empty target or a path that
 * would leave it. It unpacks gzip images either into a file written at once or into a pending file
 * that is named later. It also reads image sizes from integer text and scales byte counts so that
 * an int range can hold them. The functions share no state.
 */
#include "core/InstallSteps.h"

#include <QStringList>
#include <algorithm>
#include <climits>
#include <cmath>

#include "base/Error.h"
#include "base/IntegerText.h"
#include "gzip/Inflate.h"
#include "platform/FileSystem.h"

namespace kelvane {

// A "/" is added only when the target lacks one, so "/opt/c" and "/opt/c/" both give
// "/opt/c/data/x" for "data/x". An empty relative path gives the target with a trailing slash,
// which RelativeTo uses as its prefix.
QString LocalPath(const QString& targetDirectory, const QString& relativePath) {
    QString path = targetDirectory;
    if (!path.endsWith(u'/')) path += u'/';
    return path + relativePath;
}

// Splitting on "/" keeps empty parts, so "a//b" and "a/" pass. Only an empty path, a leading
// slash, a "." or ".." part, or a NUL is refused.
bool IsSafeRelativePath(const QString& relativePath) {
    if (relativePath.isEmpty() || relativePath.startsWith(u'/')) return false;
    const QStringList parts = relativePath.split(u'/');
    return std::none_of(parts.begin(), parts.end(), [](const QString& part) {
        return part == QStringLiteral(".") || part == QStringLiteral("..") || part.contains(QChar(u'\0'));
    });
}

QString InstallDestination(const QString& targetDirectory, const QString& relativePath) {
    if (targetDirectory.isEmpty())
        throw Error(
            QStringLiteral("Es ist kein Ziel-Verzeichnis angegeben. Bitte das Verzeichnis der "
                           "Client-Installation unter \u201eZiel-Verzeichnis:\u201c eintragen."));
    // This is checked before any path is built, so a refused row never reaches the file system.
    if (!IsSafeRelativePath(relativePath))
        throw Error(QStringLiteral("Der Dateipfad \u201e%1\u201c liegt nicht innerhalb des Ziel-Verzeichnisses "
                                   "(absolute Pfade und die Teile \u201e.\u201c und \u201e..\u201c sind nicht "
                                   "erlaubt). Es wurde nichts installiert.")
                        .arg(relativePath));
    return LocalPath(targetDirectory, relativePath);
}

void InstallImage(const QByteArray& image, const QString& destination) {
    const QByteArray content = UnpackGzipImage(image);
    FileSystem::WriteFileAtomically(destination, content);
}

FileSystem::PendingFile UnpackToPendingFile(const QByteArray& image, const QString& destination) {
    return FileSystem::WritePendingFile(destination, UnpackGzipImage(image));
}

std::int32_t ReadImageSize(const QString& text) {
    const auto value = ParseIntegerText(text);
    if (!value) throw Error(QStringLiteral("'%1' ist kein gültiger Integerwert").arg(text));
    return *value;
}

QString DownloadCaption(std::int64_t fileCount, std::int64_t totalBytes) {
    // nearbyint rounds in the default mode, to nearest with exact halves going to the even neighbour.
    const double mib = std::nearbyint(static_cast<double>(totalBytes) / 1024.0 / 1024.0);
    return QStringLiteral("Herunterladen von %1 Dateien mit ca. %2 MiB").arg(fileCount).arg(static_cast<qint64>(mib));
}

ProgressScale::ProgressScale(std::int64_t totalBytes) {
    if (totalBytes < 0)
        throw Error(QStringLiteral("Die Summe der LZMA-Größen ist negativ (%1 Bytes); es wird nichts "
                                   "heruntergeladen.")
                        .arg(totalBytes));
    while ((totalBytes >> shift_) > INT_MAX) ++shift_;
    // The shift is the smallest one that makes the total fit in int. For example, a total of 2^32
    // shifted by 1 is still above INT_MAX, so the shift becomes 2 and the maximum 2^30.
    maximum_ = static_cast<int>(totalBytes >> shift_);
}

int ProgressScale::ValueFor(std::int64_t bytes) const {
    if (bytes <= 0) return 0;
    // Counts above the total are clamped to the maximum, and zero or negative counts give 0.
    return static_cast<int>(std::min<std::int64_t>(bytes >> shift_, maximum_));
}

}  // namespace kelvane
