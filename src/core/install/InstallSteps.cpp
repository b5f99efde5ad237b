/*
 * Unpacks downloaded gzip images into pending files, holding the inflated bytes against the listed
 * size while they arrive and against the listed MD5 at the end. The in-memory variant first tries
 * a whole inflate and falls back to the streaming path when that does not match. InstallImage
 * chains one unpack with a flush and a commit. The rest parses size fields from list text, builds
 * the download caption and maps 64-bit byte counts onto an int progress bar by a right shift.
 */
#include "core/install/InstallSteps.h"

#include <QBuffer>
#include <QStringList>
#include <algorithm>
#include <climits>
#include <cmath>

#include "base/Error.h"
#include "base/IntegerText.h"
#include "digest/md5.h"
#include "gzip/Inflate.h"
#include "platform/FileSystem.h"

namespace kelvane {

namespace {

// Built once on first use and appended to every content error, since each of them fails before the
// destination is touched.
const QString& UnchangedNote() {
    static const QString note = QStringLiteral(" Die Datei wurde nicht verändert.");
    return note;
}

// Streams image into file, checking the ceiling, the size and the MD5 on the way; every failure of an unpack is
// decided here.
void StreamIntoPendingFile(QIODevice& image, FileSystem::PendingFile& file, const QString& destination,
                           const ExpectedContent& expected, const std::function<void(qsizetype)>& progress) {
    const QString shownPath = FileSystem::FullPath(destination);
    TMd5Context md5;
    Md5Init(md5);
    std::int64_t written = 0;
    // The check runs before the write, so written never passes expected.size. Example: size 100,
    // written 90, a piece of 20: 20 > 10, so it throws and the last 20 bytes never reach the file.
    InflateGzipMember(image, [&](const char* data, qsizetype size) {
        // A small image may inflate to gigabytes: stop at the listed size, not at the end of the disk.
        if (size > expected.size - written)
            throw ContentError(
                QStringLiteral("Der entpackte Inhalt von %1 ist länger als die in der Liste angegebenen %2 "
                               "Bytes.")
                    .arg(shownPath)
                    .arg(expected.size) +
                UnchangedNote());
        // The digest covers exactly the bytes written, in the same order.
        Md5UpdateLarge(md5, data, static_cast<std::uint64_t>(size));
        file.Write(data, size);
        written += size;
        if (progress) progress(size);
    });
    // A stream that ends early never trips the check in the callback; only this comparison catches
    // it.
    if (written != expected.size)
        throw ContentError(
            QStringLiteral("Der entpackte Inhalt von %1 hat %2 Bytes statt der in der Liste angegebenen %3 "
                           "Bytes.")
                .arg(shownPath)
                .arg(written)
                .arg(expected.size) +
            UnchangedNote());
    TMd5Digest digest{};
    Md5Final(md5, digest);
    const QString actual = Md5ToHex(digest);
    // Case-insensitive, because the list may give the MD5 in either letter case.
    if (actual.compare(expected.md5, Qt::CaseInsensitive) != 0)
        throw ContentError(QStringLiteral("Der entpackte Inhalt von %1 hat die MD5-Prüfsumme %2 statt der in der "
                                          "Liste angegebenen %3.")
                               .arg(shownPath, actual, expected.md5) +
                           UnchangedNote());
}

}  // namespace

FileSystem::PendingFile UnpackToPendingFile(QIODevice& image, const QString& destination,
                                            const ExpectedContent& expected,
                                            const std::function<void(qsizetype)>& progress) {
    FileSystem::PendingFile file = FileSystem::PendingFile::Open(destination);
    StreamIntoPendingFile(image, file, destination, expected, progress);
    // Reached only after every check has passed.
    file.Finish();
    return file;
}

FileSystem::PendingFile UnpackToPendingFile(const QByteArray& image, const QString& destination,
                                            const ExpectedContent& expected,
                                            const std::function<void(qsizetype)>& progress) {
    FileSystem::PendingFile file = FileSystem::PendingFile::Open(destination);
    // Most images are small and whole: the quick inflate, then the same digest check. Whatever it does not take
    // cleanly (damage, a size or digest that differs) goes the streaming way, which names the failure.
    if (const std::optional<QByteArray> content = InflateWholeMember(image, expected.size)) {
        // Nothing has been written yet, so on a mismatch the streaming path can start from the
        // beginning of the same pending file.
        if (ExpectedContentOf(*content).md5.compare(expected.md5, Qt::CaseInsensitive) == 0) {
            file.Write(content->constData(), content->size());
            if (progress) progress(content->size());
            file.Finish();
            return file;
        }
    }
    QBuffer device;
    device.setData(image);  // shares the bytes, copies nothing
    // The streaming path inflates again from the first byte of the image.
    device.open(QIODevice::ReadOnly);
    StreamIntoPendingFile(device, file, destination, expected, progress);
    file.Finish();
    return file;
}

void InstallImage(const QByteArray& image, const QString& destination, const ExpectedContent& expected) {
    // The order matters: the unpack has finished the file before the flush, and the commit comes
    // only after the flush.
    FileSystem::PendingFile file = UnpackToPendingFile(image, destination, expected);
    FileSystem::FlushPendingFiles({&file, 1});
    file.Commit();
}

ExpectedContent ExpectedContentOf(const QByteArray& content) {
    TMd5Context md5;
    Md5Init(md5);
    Md5UpdateLarge(md5, content.constData(), static_cast<std::uint64_t>(content.size()));
    TMd5Digest digest{};
    Md5Final(md5, digest);
    return {content.size(), Md5ToHex(digest)};
}

std::int32_t ReadImageSize(const QString& text) {
    const auto value = ParseIntegerText(text);
    if (!value) throw SourceError(QStringLiteral("'%1' ist kein gültiger Integerwert").arg(text));
    return *value;
}

std::int64_t ReadTargetSize(const QString& text, const QString& relativePath) {
    // At most 18 decimal digits stay below 10^18, under the int64 maximum of about 9.22·10^18, so
    // toLongLong cannot overflow. Signs, spaces and empty text are refused: "-1" and "1e3" fail,
    // and so does a 19-digit value even when it would fit.
    bool ok = !text.isEmpty() && text.size() <= 18 &&
              std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
    const std::int64_t value = ok ? text.toLongLong(&ok) : 0;
    if (!ok)
        throw SourceError(QStringLiteral("'%1' ist keine gültige Ziel-Größe (Datei \u201e%2\u201c); es wird nichts "
                                         "heruntergeladen.")
                              .arg(text, relativePath));
    return value;
}

QString DownloadCaption(std::int64_t fileCount, std::int64_t totalBytes) {
    // nearbyint rounds in the default mode, to nearest with exact halves going to the even neighbour.
    const double mib = std::nearbyint(static_cast<double>(totalBytes) / 1024.0 / 1024.0);
    return QStringLiteral("Herunterladen von %1 Dateien mit ca. %2 MiB").arg(fileCount).arg(static_cast<qint64>(mib));
}

ProgressScale::ProgressScale(std::int64_t totalBytes) {
    if (totalBytes < 0)
        throw SourceError(QStringLiteral("Die Summe der LZMA-Größen ist negativ (%1 Bytes); es wird nichts "
                                         "heruntergeladen.")
                              .arg(totalBytes));
    while ((totalBytes >> shift_) > INT_MAX) ++shift_;
    maximum_ = static_cast<int>(totalBytes >> shift_);
}

int ProgressScale::ValueFor(std::int64_t bytes) const {
    // A negative count shows as empty, and min clamps a count past the total to a full bar.
    if (bytes <= 0) return 0;
    return static_cast<int>(std::min<std::int64_t>(bytes >> shift_, maximum_));
}

}  // namespace kelvane
