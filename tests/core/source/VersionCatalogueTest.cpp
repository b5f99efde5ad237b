/*
 * Checks that directory links read from an HTML index page give the same versions in three ways:
 * entries walked one by one through a callback, entries collected from encoded bytes, and entries
 * read from decoded text. A parameterised suite runs listings of many markup shapes through all
 * three and compares the directory names, in order and with repeats. A separate test checks that
 * VersionFromLink treats a named string and a temporary alike and leaves the named one unchanged.
 */
#include "core/source/VersionCatalogue.h"

#include <gtest/gtest.h>

#include <QStringList>

namespace kelvane {
namespace {

// The name becomes the suffix of the test's name, and directories repeats a version each time the
// listing links it.
struct ListingCase {
    const char* name;
    QByteArray listing;
    QStringList directories;  // in listing order, as often as linked
};

// Keeps only the directory of each entry, so the three results compare as plain string lists in
// their original order.
QStringList DirectoriesOf(const std::vector<VersionEntry>& entries) {
    QStringList directories;
    for (const VersionEntry& entry : entries) directories << entry.directory;
    return directories;
}

class ListingShapes : public testing::TestWithParam<ListingCase> {};

// The listing printed as it is walked, the catalogue sized from a count of its links, and the catalogue of the
// decoded text all give the same versions, whatever the listing's markup.
TEST_P(ListingShapes, GiveTheSameVersionsWalkedOrCollected) {
    const ListingCase& shape = GetParam();
    // No names are given, so the walked entries are expected to show their own directory as their
    // display name.
    const VersionNames names({});

    std::vector<VersionEntry> walked;
    ForEachVersion({shape.listing, TextEncoding::Utf8}, names,
                   [&](VersionEntry&& entry) { walked.push_back(std::move(entry)); });
    // The same bytes go in as tagged UTF-8 here and as an already decoded QString below, so both
    // overloads are checked against one list.
    const std::vector<VersionEntry> collected = ReadVersionCatalogue(EncodedText{shape.listing, TextEncoding::Utf8},
                                                                     names);
    const std::vector<VersionEntry> decoded = ReadVersionCatalogue(QString::fromUtf8(shape.listing), names);

    EXPECT_EQ(DirectoriesOf(walked), shape.directories);
    EXPECT_EQ(DirectoriesOf(collected), shape.directories);
    EXPECT_EQ(DirectoriesOf(decoded), shape.directories);
    for (const VersionEntry& entry : walked) EXPECT_EQ(entry.displayName, entry.directory);
}

// The parent link "../" comes first and must not count as a version. DenseListing(2), for example,
// links 1000/ and 1001/, each followed by a date and a size column.
QByteArray DenseListing(int versions) {
    QByteArray text = "<html><body><h1>Index of /</h1><hr><pre><a href=\"../\">../</a>\r\n";
    for (int v = 1000; v < 1000 + versions; ++v)
        text += "<a href=\"" + QByteArray::number(v) + "/\">" + QByteArray::number(v) + "/</a>     01-Jan-2020 00:00  -\r\n";
    return text + "</pre><hr></body></html>\r\n";
}

// Numbers(1000, 3) gives "1000", "1001", "1002", which matches the links DenseListing(3) writes.
QStringList Numbers(int from, int count) {
    QStringList numbers;
    for (int v = from; v < from + count; ++v) numbers << QString::number(v);
    return numbers;
}

// Each expected list records which link shapes count. For example, "<aa" is no anchor, "&#48;"
// decodes so "1&#48;/" gives "10", "0x10" stays while "1e3" is dropped, and a repeated link is
// kept each time.
INSTANTIATE_TEST_SUITE_P(
    VersionCatalogue, ListingShapes,
    testing::Values(
        ListingCase{"dense", DenseListing(3000), Numbers(1000, 3000)},
        ListingCase{"capitals", "<A HREF=\"7/\">7/</A><a Href='8/'>8</a><aa href=\"9/\">", {"7", "8"}},
        ListingCase{"entities", "<a href=\"1&#48;/\">x</a><a href=\"&#x32;/\">y</a><a href=\"3&amp;/\">z</a>",
                    {"10", "2"}},
        ListingCase{"slashes", "<a href=\"/4/\"></a><a href=\"5\"></a><a href=\"/\"></a><a href=\"6/x\">", {"4", "5"}},
        ListingCase{"hexadecimal and signs", "<a href=\"$1F/\"><a href=\"-3/\"><a href=\"0x10/\"><a href=\"1e3/\">",
                    {"$1F", "-3", "0x10"}},
        ListingCase{"comments and whitespace",
                    "<!-- <a href=\"1/\"> --><a\r\n href=\"2/\">< a href=\"3/\"><a\thref = \"4/\"><a href=\"5/\"",
                    {"2"}},
        ListingCase{"tags in tags", "<a<a<a href=\"11/\"<a href=12/>", {"11", "12"}},
        ListingCase{"repeated", "<a href=\"1/\"><a href=\"1/\"><a href=\"01/\">", {"1", "1", "01"}},
        ListingCase{"no links", "<html><body>leer</body></html>", {}},
        ListingCase{"empty", "", {}}),
    [](const testing::TestParamInfo<ListingCase>& info) {
        // Test names may hold only letters, digits and underscores, so "hexadecimal and signs"
        // becomes "hexadecimal_and_signs".
        std::string name = info.param.name;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

// The assertions require only that both calls agree and that the named link is unchanged, not
// whether a given link yields a version.
TEST(VersionFromLink, TakesTheLinkHandedOverAsTheCopyWould) {
    const VersionNames names({});
    for (const QString& link : {QStringLiteral("1000/"), QStringLiteral("/12/"), QStringLiteral("x/"), QString()}) {
        const QString kept = link;
        const std::optional<VersionEntry> fromCopy = VersionFromLink(link, names);
        const std::optional<VersionEntry> fromOwn = VersionFromLink(QString(link), names);
        EXPECT_EQ(link, kept);
        ASSERT_EQ(fromCopy.has_value(), fromOwn.has_value()) << link.toStdString();
        if (fromCopy) {
            EXPECT_EQ(fromCopy->directory, fromOwn->directory);
            EXPECT_EQ(fromCopy->displayName, fromOwn->displayName);
        }
    }
}

}  // namespace
}  // namespace kelvane
