/*
 * Keeps two things per manifest key in one private cache directory: a record file holding the
 * lower-case SHA-256 of the first manifest fetched, and a kept copy of a manifest that opens with
 * a line naming its encoding. NameOf turns a key into a file name, and KeptFile and RecordFile add
 * the suffixes that keep the two apart. Every read goes through ReadOwnFile and every write
 * through WriteWhole. The constructor decides usable_ once, and each method tests it before
 * touching the directory.
 */
#include "core/source/FetchedManifests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QUrl>
#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/Error.h"
#include "core/settings/ProgramSettings.h"
#include "platform/FileSystem.h"
#include "platform/UserDirectories.h"

namespace kelvane {
namespace {

// A kept manifest starts with the encoding its text was read in, one line, then its bytes as they arrived.
constexpr char kUtf8Line[] = "utf-8\n";
constexpr char kLatin1Line[] = "latin1\n";
// Larger than any manifest a source serves; a file beyond it is not read.
constexpr qint64 kLongestKept = qint64{1} << 30;

// Qt's file-name encoding, giving the bytes the POSIX calls below take as a path.
QByteArray Native(const QString& path) {
    return QFile::encodeName(path);
}

// The file's content when it is a regular file of the user's own that nobody else may write; nothing otherwise.
std::optional<QByteArray> ReadOwnFile(const QString& path) {
    // O_NOFOLLOW makes the open fail on a symbolic link; O_NONBLOCK keeps a FIFO from blocking the
    // open, and S_ISREG then rejects it.
    const int fd = ::open(Native(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    std::optional<QByteArray> content;
    // All checks use the opened descriptor, so the file judged is the file read even if the name
    // is swapped meanwhile.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kLongestKept &&
        !UserDirectories::WhyNotPrivate(info)) {
        QByteArray bytes(static_cast<qsizetype>(info.st_size), Qt::Uninitialized);
        qint64 offset = 0;
        while (offset < bytes.size()) {
            // Reads at an explicit offset and retries on EINTR; a result of 0 means the file
            // shrank below its stated size.
            const ssize_t got = ::pread(fd, bytes.data() + offset, static_cast<size_t>(bytes.size() - offset), offset);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            offset += got;
        }
        // A short read leaves content empty, so part of a file is never returned.
        if (offset == bytes.size()) content = std::move(bytes);
    }
    ::close(fd);
    return content;
}

// Writes bytes under a hidden name beside path and renames it there; errno when it fails.
int WriteWhole(const QString& path, const QByteArray& bytes) {
    const QByteArray target = Native(path);
    // section(u'/', 0, -2) drops the last path part, so the temporary file lies in the target's
    // own directory and the rename stays on one file system. Example: ".../manifests/x.sha256"
    // gives ".../manifests/.incoming-XXXXXX"; mkostemp rewrites the X's in place.
    QByteArray hidden = Native(path.section(u'/', 0, -2)) + "/.incoming-XXXXXX";
    const int fd = ::mkostemp(hidden.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    // errno is taken right after each failing call, before a later call can overwrite it; the
    // first failure is the one kept.
    int failure = FileSystem::WriteAll(fd, bytes.constData(), bytes.size()) ? 0 : errno;
    // Flushed before the rename, so the name never points at a file whose data is still unwritten.
    if (failure == 0 && ::fsync(fd) != 0) failure = errno;
    if (::close(fd) != 0 && failure == 0) failure = errno;
    if (failure == 0 && ::rename(hidden.constData(), target.constData()) != 0) failure = errno;
    // Only on failure does the hidden name still exist; after a successful rename it is the
    // target.
    if (failure != 0) ::unlink(hidden.constData());
    return failure;
}

}  // namespace

QString Sha256Hex(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QString ManifestChangeText(const ManifestKey& key, const ManifestChange& change) {
    return QStringLiteral(
               "Das Manifest von Version %1 für %2 auf %3 ist nicht mehr dasselbe wie beim ersten Abruf "
               "(SHA-256 zuerst %4, jetzt %5); die Quelle hat diese Version verändert. Wer die neue Fassung "
               "annimmt, löscht %6.")
        .arg(key.version, key.platform, key.baseUrl, change.firstSha256, change.nowSha256, change.recordFile);
}

FetchedManifests::FetchedManifests(QString directory) : directory_(std::move(directory)) {
    // A directory that is refused here is not even created, and usable_ stays false.
    if (!FileSystem::IsTextName(directory_) || CacheDirectoryRefusal()) return;
    if (!UserDirectories::CreatePrivateDirectoryPath(directory_)) return;
    // Tested after creation, since the directory may already have existed and belonged to someone
    // else.
    usable_ = !UserDirectories::WhyNotPrivate(directory_);
}

QString FetchedManifests::DefaultDirectory() {
    return ProgramCacheDirectory() + QStringLiteral("/manifests");
}

QString FetchedManifests::NameOf(const ManifestKey& key) const {
    // Percent-encoding leaves no "/" and no name of "." or ".."; the base URL starts every name with "http".
    const QByteArray name = QUrl::toPercentEncoding(key.baseUrl) + '@' + QUrl::toPercentEncoding(key.version) + '@' +
                            QUrl::toPercentEncoding(key.platform);
    // A name too long for the file system is named by its digest instead.
    if (name.size() > 200) return directory_ + u'/' + Sha256Hex(name);
    return directory_ + u'/' + QString::fromLatin1(name);
}

QString FetchedManifests::KeptFile(const ManifestKey& key) const {
    return NameOf(key) + QStringLiteral(".manifest");
}

QString FetchedManifests::RecordFile(const ManifestKey& key) const {
    return NameOf(key) + QStringLiteral(".sha256");
}

std::optional<ManifestChange> FetchedManifests::Remember(const ManifestKey& key, const QByteArray& bytes) {
    if (!usable_) return std::nullopt;
    const QString now = Sha256Hex(bytes);
    const QString record = RecordFile(key);
    if (const std::optional<QByteArray> kept = ReadOwnFile(record)) {
        // trimmed drops the newline WriteWhole added after the digest.
        const QString first = QString::fromLatin1(kept->trimmed());
        // A record that is not 64 characters counts as damaged and is written over below.
        if (first.size() == 64) {
            if (first == now) return std::nullopt;
            // The record stays as it was, so the first digest keeps being compared against.
            return ManifestChange{first, now, record};
        }
    }
    // The first manifest seen (or a record that is damaged): noted; a failure only means it is noted next time.
    WriteWhole(record, now.toLatin1() + '\n');
    return std::nullopt;
}

void FetchedManifests::Keep(const ManifestKey& key, const EncodedText& body) {
    const QString path = KeptFile(key);
    if (!usable_)
        throw LocalFilesError(QStringLiteral("Das Manifest lässt sich nicht aufbewahren: das Verzeichnis %1 ist nicht "
                                             "das eigene dieses Benutzers.")
                                  .arg(FileSystem::FullPath(directory_)));
    // The first line tells ReadKept which encoding to hand back; the body follows byte for byte.
    const QByteArray content =
        QByteArray(body.encoding == TextEncoding::Utf8 ? kUtf8Line : kLatin1Line) + body.bytes;
    if (const int failure = WriteWhole(path, content); failure != 0)
        throw LocalFilesError(QStringLiteral("Das Manifest lässt sich nicht als %1 aufbewahren. %2")
                                  .arg(FileSystem::FullPath(path), FileSystem::ErrorText(failure)));
}

QStringList FetchedManifests::KeptVersions(const QString& baseUrl) const {
    QStringList versions;
    if (!usable_) return versions;
    // The same leading piece NameOf gives this base URL.
    const QString prefix = QString::fromLatin1(QUrl::toPercentEncoding(baseUrl) + '@');
    const QString suffix = QStringLiteral(".manifest");
    for (const QString& name : QDir(directory_).entryList(QDir::Files | QDir::Hidden)) {
        if (!name.startsWith(prefix) || !name.endsWith(suffix)) continue;
        const QStringList parts = name.mid(prefix.size(), name.size() - prefix.size() - suffix.size()).split(u'@');
        if (parts.size() != 2) continue;
        const QString version = QUrl::fromPercentEncoding(parts[0].toLatin1());
        // A version kept for several platforms is listed once.
        if (!versions.contains(version)) versions << version;
    }
    // Two numbers that differ sort by value, so "9" precedes "10". Otherwise the strings decide,
    // so "010" precedes "10" and "9" precedes "beta".
    std::sort(versions.begin(), versions.end(), [](const QString& a, const QString& b) {
        bool aNumber = false;
        bool bNumber = false;
        const qlonglong x = a.toLongLong(&aNumber);
        const qlonglong y = b.toLongLong(&bNumber);
        if (aNumber && bNumber && x != y) return x < y;
        return a < b;
    });
    return versions;
}

std::optional<EncodedText> FetchedManifests::ReadKept(const ManifestKey& key) const {
    if (!usable_) return std::nullopt;
    const std::optional<QByteArray> content = ReadOwnFile(KeptFile(key));
    if (!content) return std::nullopt;
    // sizeof minus one leaves out the terminating NUL. A file opening with neither line yields
    // nothing.
    if (content->startsWith(kUtf8Line))
        return EncodedText{content->mid(static_cast<qsizetype>(sizeof kUtf8Line - 1)), TextEncoding::Utf8};
    if (content->startsWith(kLatin1Line))
        return EncodedText{content->mid(static_cast<qsizetype>(sizeof kLatin1Line - 1)), TextEncoding::Latin1};
    return std::nullopt;
}

}  // namespace kelvane
