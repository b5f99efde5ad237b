#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

#include "base/EncodedText.h"

namespace kelvane {

// Which manifest: the source's base URL (its host, port and path), the version directory and the platform.
struct ManifestKey {
    QString baseUrl;
    QString version;
    QString platform;
};

// A manifest served now that is not the one first seen for the same key.
struct ManifestChange {
    QString firstSha256;  // hexadecimal, as kept
    QString nowSha256;
    QString recordFile;  // the file that keeps the first one: removing it takes the new one as the first
};

// The manifests of the user's cache home, $XDG_CACHE_HOME/kelvane/manifests (mode 0700): the SHA-256 of the first
// manifest fetched for each key, so that a version served changed later (a mirror handing out an altered old version)
// is noticed, and the manifests `kelvane-cli fetch` keeps for an install without network. A file is named by its
// key, every character but letters, digits, "." "-" "_" "~" percent-encoded, so no name a server gives can leave
// the directory. Files are written under a hidden name and renamed, read without following a link, and only when
// they are the user's own and no one else may write them, as the caches are judged; anything else counts as absent.
class FetchedManifests {
public:
    // The store in directory; made with mode 0700 when missing. A directory that is not the user's own (or cannot
    // be made) makes the store unusable: Usable() is false, Remember notes nothing, Keep fails.
    explicit FetchedManifests(QString directory = DefaultDirectory());

    static QString DefaultDirectory();
    bool Usable() const { return usable_; }
    const QString& Directory() const { return directory_; }

    // Notes the SHA-256 of bytes for key the first time; afterwards returns the change when bytes differ from what
    // was noted first (the record is left as it is, so every later fetch of the changed manifest says so too).
    std::optional<ManifestChange> Remember(const ManifestKey& key, const QByteArray& bytes);

    // Keeps the manifest as it arrived, for ReadKept; fails with a German message naming the file (the local file
    // system's failure).
    void Keep(const ManifestKey& key, const EncodedText& body);
    // The manifest Keep kept for key, exactly; nothing when none is kept (or it is not to be trusted).
    std::optional<EncodedText> ReadKept(const ManifestKey& key) const;
    // The version directories whose manifest is kept for the source at baseUrl (any platform), each once, sorted
    // as the listing sorts them where they are numbers; for a window that cannot reach the source.
    QStringList KeptVersions(const QString& baseUrl) const;
    // Where ReadKept looks, for messages.
    QString KeptFile(const ManifestKey& key) const;
    QString RecordFile(const ManifestKey& key) const;

private:
    QString NameOf(const ManifestKey& key) const;

    QString directory_;
    bool usable_ = false;
};

// The SHA-256 of bytes in lower-case hexadecimal.
QString Sha256Hex(const QByteArray& bytes);

// The German warning line for a changed manifest, naming the version, the platform and the source.
QString ManifestChangeText(const ManifestKey& key, const ManifestChange& change);

}  // namespace kelvane
