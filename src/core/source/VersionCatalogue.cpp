#include "core/source/VersionCatalogue.h"

#include "base/IntegerText.h"
#include "markup/MorvaineXML.h"

#include <algorithm>
#include <cstring>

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

// At most this many "a" tags can the walk meet in text: each one's name starts right after a "<" as written
// (folding whitespace joins no characters), so counting "<a" and "<A" bounds them, and a version link takes at
// least the eight characters of <a href= besides. The catalogue is sized once from this instead of growing an
// entry at a time through a listing of a hundred thousand versions.
qsizetype LinkTagBound(QByteArrayView text) {
    qsizetype count = 0;
    const char* at = text.data();
    const char* const end = at + text.size();
    while (at < end) {
        const void* found = std::memchr(at, '<', static_cast<std::size_t>(end - at));
        if (!found) break;
        at = static_cast<const char*>(found) + 1;
        if (at < end && (*at == 'a' || *at == 'A')) ++count;
    }
    return std::min(count, text.size() / 8);
}

qsizetype LinkTagBound(QStringView text) {
    qsizetype count = 0;
    for (qsizetype i = 0; i + 1 < text.size(); ++i)
        if (text[i] == u'<' && (text[i + 1] == u'a' || text[i + 1] == u'A')) ++count;
    return std::min(count, text.size() / 8);
}

template <typename Reader, typename Visit>
void ForEachVersionOf(Reader&& reader, const VersionNames& names, Visit&& visit) {
    ForEachLink(reader, [&](QString link) {
        if (auto version = VersionFromLink(std::move(link), names)) visit(std::move(*version));
    });
}

template <typename Reader>
std::vector<VersionEntry> CatalogueOf(Reader&& reader, const VersionNames& names, qsizetype bound) {
    std::vector<VersionEntry> catalogue;
    catalogue.reserve(static_cast<std::size_t>(bound));
    ForEachVersionOf(reader, names, [&](VersionEntry&& version) { catalogue.push_back(std::move(version)); });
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
    return VersionFromLink(QString(link), names);
}

std::optional<VersionEntry> VersionFromLink(QString&& link, const VersionNames& names) {
    try {
        // A link handed over is its own, so the "/" go without a copy.
        link.remove(u'/');
        const QString& name = link;
        if (!ParseIntegerText(name)) return std::nullopt;
        return VersionEntry{name, names.DisplayName(name)};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<VersionEntry> ReadVersionCatalogue(const QString& listing, const VersionNames& names) {
    return CatalogueOf(TMorvaineXML(listing), names, LinkTagBound(QStringView(listing)));
}

std::vector<VersionEntry> ReadVersionCatalogue(EncodedText listing, const VersionNames& names) {
    const qsizetype bound = LinkTagBound(QByteArrayView(listing.bytes));
    return CatalogueOf(TMorvaineBytesXML(std::move(listing.bytes), listing.encoding), names, bound);
}

void ForEachVersion(EncodedText listing, const VersionNames& names, const std::function<void(VersionEntry&&)>& visit) {
    ForEachVersionOf(TMorvaineBytesXML(std::move(listing.bytes), listing.encoding), names, visit);
}

}  // namespace kelvane
