#include "core/VersionCatalogue.h"

#include "base/IntegerText.h"
#include "markup/MorvaineXML.h"

namespace kelvane {

namespace {

const QString kVersionsSection = QStringLiteral("Versions");

}  // namespace

VersionNames::VersionNames(const QStringList& paths) {
    for (const QString& path : paths) files_.emplace_back(path);
}

QString VersionNames::DisplayName(const QString& directory) const {
    if (!contents_) {
        contents_.emplace();
        contents_->reserve(files_.size());
        for (const IniFile& file : files_) contents_->push_back(file.Read());
    }
    // With one file this is exactly a read with the directory as the default; only a later file needs to know
    // whether an earlier one had the key.
    const std::vector<IniContent>& contents = *contents_;
    for (std::size_t i = 0; i + 1 < contents.size(); ++i) {
        if (contents[i].HasKey(kVersionsSection, directory))
            return contents[i].ReadString(kVersionsSection, directory, directory);
    }
    return contents.empty() ? directory : contents.back().ReadString(kVersionsSection, directory, directory);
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
