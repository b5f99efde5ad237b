#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <vector>

#include "base/EncodedText.h"
#include "platform/IniFile.h"

namespace kelvane {

// One version directory of an update source and the name the version list shows for it.
struct VersionEntry {
    QString directory;    // exactly as the link gave it, every "/" removed
    QString displayName;  // its value in section "Versions" of Versions.ini, or the directory name itself
};

// The readable names of version directories, from one or more Versions.ini files (section "Versions", key = the
// directory name): the first file that has the key names the directory, even with an empty value; a directory
// that no file names keeps its own name. The files need not exist; each is read once, at the first lookup, so the
// names of one listing come from one reading of each file (make new names for the next listing).
class VersionNames {
public:
    explicit VersionNames(const QStringList& paths);

    QString DisplayName(const QString& directory) const;

private:
    std::vector<IniFile> files_;
    mutable std::optional<std::vector<IniContent>> contents_;  // in the order of files_, once read
};

// The "href" of every "a" tag of a root listing, in listing order (closing tags do not count); the listing as text
// or as the bytes that arrived, which give the same links without the listing ever being held decoded.
QStringList ListingLinks(const QString& listing);
QStringList ListingLinks(EncodedText listing);

// The version directory a link names, or nothing when the link with its "/" removed is not integer text.
// Any failure while reading one link skips that link alone.
std::optional<VersionEntry> VersionFromLink(const QString& link, const VersionNames& names);
std::optional<VersionEntry> VersionFromLink(QString&& link, const VersionNames& names);

// Every version directory a listing links, in listing order, as often as it is linked.
std::vector<VersionEntry> ReadVersionCatalogue(const QString& listing, const VersionNames& names);
std::vector<VersionEntry> ReadVersionCatalogue(EncodedText listing, const VersionNames& names);

// The same version directories handed to visit one at a time as the walk meets them, none kept: a caller that only
// prints them needs no list of a listing's hundred thousand versions.
void ForEachVersion(EncodedText listing, const VersionNames& names, const std::function<void(VersionEntry&&)>& visit);

}  // namespace kelvane
