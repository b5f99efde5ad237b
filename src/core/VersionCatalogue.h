#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

#include "platform/IniFile.h"

namespace kelvane {

// One version directory of an update source and the name the version list shows for it.
struct VersionEntry {
    QString directory;    // exactly as the link gave it, every "/" removed
    QString displayName;  // its value in section "Versions" of Versions.ini, or the directory name itself
};

// The "href" of every "a" tag of a root listing, in listing order (closing tags do not count).
QStringList ListingLinks(const QString& listing);

// The version directory a link names, or nothing when the link with its "/" removed is not integer text.
// Any failure while reading one link skips that link alone.
std::optional<VersionEntry> VersionFromLink(const QString& link, const IniFile& versions);

// Every version directory a listing links, in listing order, as often as it is linked.
std::vector<VersionEntry> ReadVersionCatalogue(const QString& listing, const IniFile& versions);

}  // namespace kelvane
