#include "core/VersionCatalogue.h"

#include <algorithm>

#include "base/IntegerText.h"
#include "markup/MorvaineXML.h"

namespace kelvane {

namespace {

const QString kVersionsSection = QStringLiteral("Versions");

bool HasKey(const IniFile& file, const QString& key) {
    const QStringList keys = file.ReadSectionKeys(kVersionsSection);
    return std::any_of(keys.begin(), keys.end(),
                       [&key](const QString& candidate) { return candidate.compare(key, Qt::CaseInsensitive) == 0; });
}

}  // namespace

VersionNames::VersionNames(const QStringList& paths) {
    for (const QString& path : paths) files_.emplace_back(path);
}

QString VersionNames::DisplayName(const QString& directory) const {
    // With one file this is exactly a read with the directory as the default; only a later file needs to know
    // whether an earlier one had the key.
    for (std::size_t i = 0; i + 1 < files_.size(); ++i) {
        if (HasKey(files_[i], directory)) return files_[i].ReadString(kVersionsSection, directory, directory);
    }
    return files_.empty() ? directory : files_.back().ReadString(kVersionsSection, directory, directory);
}

QStringList ListingLinks(const QString& listing) {
    // Asks every tag its name only and the "a" tags their href alone, so the reader scans nothing else: the
    // walk stays linear in the listing however its markup is broken.
    QStringList links;
    TMorvaineXML reader(listing);
    while (reader.NextTag()) {
        if (reader.TagName() == u"a") links.append(reader.GetAttribute(QStringLiteral("href")));
    }
    return links;
}

std::optional<VersionEntry> VersionFromLink(const QString& link, const VersionNames& names) {
    try {
        const QString name = QString(link).remove(u'/');
        if (!ParseIntegerText(name)) return std::nullopt;
        return VersionEntry{name, names.DisplayName(name)};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<VersionEntry> ReadVersionCatalogue(const QString& listing, const VersionNames& names) {
    std::vector<VersionEntry> catalogue;
    for (const QString& link : ListingLinks(listing)) {
        if (auto version = VersionFromLink(link, names)) catalogue.push_back(std::move(*version));
    }
    return catalogue;
}

}  // namespace kelvane
