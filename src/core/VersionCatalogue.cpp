#include "core/VersionCatalogue.h"

#include "base/IntegerText.h"
#include "markup/MorvaineXML.h"

namespace kelvane {

QStringList ListingLinks(const QString& listing) {
    QStringList links;
    TMorvaineXML reader(listing);
    while (reader.NextTag()) {
        if (reader.TagName() == QStringLiteral("a")) links.append(reader.GetAttribute(QStringLiteral("href")));
    }
    return links;
}

std::optional<VersionEntry> VersionFromLink(const QString& link, const IniFile& versions) {
    try {
        const QString name = QString(link).remove(u'/');
        if (!ParseIntegerText(name)) return std::nullopt;
        return VersionEntry{name, versions.ReadString(QStringLiteral("Versions"), name, name)};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<VersionEntry> ReadVersionCatalogue(const QString& listing, const IniFile& versions) {
    std::vector<VersionEntry> catalogue;
    for (const QString& link : ListingLinks(listing)) {
        if (auto version = VersionFromLink(link, versions)) catalogue.push_back(std::move(*version));
    }
    return catalogue;
}

}  // namespace kelvane
