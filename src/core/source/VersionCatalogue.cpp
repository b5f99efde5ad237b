#include "core/source/VersionCatalogue.h"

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

namespace {

bool IsLinkTag(QStringView name) {
    return name == u"a";
}

bool IsLinkTag(QByteArrayView name) {
    return name == QByteArrayView("a");
}

// Hands every link to visit as the walk meets it, so no list of them is kept that the caller does not need.
template <typename Reader, typename Visit>
void ForEachLink(Reader&& reader, Visit visit) {
    // Asks every tag its name only and the "a" tags their href alone, so the reader scans nothing else: the
    // walk stays linear in the listing however its markup is broken.
    while (reader.NextTag()) {
        if (IsLinkTag(reader.TagName())) visit(reader.GetAttribute(QStringLiteral("href")));
    }
}

template <typename Reader>
QStringList LinksOf(Reader&& reader) {
    QStringList links;
    ForEachLink(reader, [&](QString link) { links.append(std::move(link)); });
    return links;
}

template <typename Reader>
std::vector<VersionEntry> CatalogueOf(Reader&& reader, const VersionNames& names) {
    std::vector<VersionEntry> catalogue;
    ForEachLink(reader, [&](const QString& link) {
        if (auto version = VersionFromLink(link, names)) catalogue.push_back(std::move(*version));
    });
    return catalogue;
}

}  // namespace

QStringList ListingLinks(const QString& listing) {
    return LinksOf(TMorvaineXML(listing));
}

QStringList ListingLinks(EncodedText listing) {
    return LinksOf(TMorvaineBytesXML(std::move(listing.bytes), listing.encoding));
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
    return CatalogueOf(TMorvaineXML(listing), names);
}

std::vector<VersionEntry> ReadVersionCatalogue(EncodedText listing, const VersionNames& names) {
    return CatalogueOf(TMorvaineBytesXML(std::move(listing.bytes), listing.encoding), names);
}

}  // namespace kelvane
