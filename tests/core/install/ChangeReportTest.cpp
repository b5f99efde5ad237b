/*
 * Checks the status and prompt texts of the install pages. CountDifference turns listed image rows
 * and an optional ImageCache into a DifferenceCount, and DifferenceSummaryText renders that count.
 * The other report functions each map their arguments to one sentence. Byte amounts show in KiB or
 * MiB with one decimal and a comma, and a count of one takes singular wording.
 */
#include <gtest/gtest.h>

#include <QDir>

#include "core/install/ChangeReport.h"
#include "core/install/ImageCache.h"
#include "support/QtPrinting.h"
#include "support/TempTree.h"

namespace kelvane {
namespace {

// The summary under the difference list counts the checked rows and their images; what the image cache holds (by
// name and length) is named apart, and a size that is not integer text counts nothing instead of failing.
TEST(ChangeReport, TheDifferenceSummaryCountsCheckedRowsAndTheCachedImages) {
    test::TempTree tree;
    const QString md5 = QStringLiteral("0123456789abcdef0123456789abcdef");
    // The cache entry is named by md5 and length, so only the first row below, with the same md5
    // and size text 2048, finds it.
    tree.Write(md5 + QStringLiteral("-2048"), QByteArray(2048, 'x'));
    const ImageCache cache(tree.Root(), 1 << 20);
    const std::vector<ListedImage> rows = {{true, QStringLiteral("2048"), md5},
                                           {true, QStringLiteral("1048576"), QStringLiteral("x")},
                                           {false, QStringLiteral("500"), QStringLiteral("y")},
                                           {true, QStringLiteral("abc"), QStringLiteral("z")}};
    const DifferenceCount count = CountDifference(rows, &cache);
    EXPECT_EQ(count.listed, 4);
    EXPECT_EQ(count.differing, 3);
    // The unchecked 500 row is left out and the non-numeric abc adds zero, so only 2048 and
    // 1048576 are summed.
    EXPECT_EQ(count.downloadBytes, 2048 + 1048576);
    EXPECT_EQ(count.cacheBytes, 2048);
    EXPECT_EQ(CountDifference(rows, nullptr).cacheBytes, 0);

    // Fields run listed, differing, download bytes, cache bytes. 838861 / 1024 = 819.2 and 209715
    // / 1024 = 204.8 give the KiB figures, 3 << 20 gives 3,0 MiB, and zero cache bytes drop the
    // cache clause.
    const struct {
        DifferenceCount count;
        const char* text;
    } cases[] = {
        {{40, 23, 838861, 209715}, "23 von 40 Dateien weichen ab; 819,2 KiB zu laden, 204,8 KiB davon im Abbild-Cache"},
        {{40, 1, 3 << 20, 0}, "1 von 40 Dateien weicht ab; 3,0 MiB zu laden"},
        {{40, 0, 0, 0}, "Alle 40 Dateien stimmen schon; nichts zu laden."},
        {{1, 0, 0, 0}, "Die eine Datei stimmt schon; nichts zu laden."},
    };
    for (const auto& c : cases) EXPECT_EQ(DifferenceSummaryText(c.count), c.text);
}

TEST(ChangeReport, EveryOutcomeHasItsLine) {
    EXPECT_EQ(InstalledReport(QStringLiteral("3.0.13"), 23, 838861),
              "Version 3.0.13 installiert: 23 Dateien (819,2 KiB) \u2013 rückgängig über Verlauf");
    EXPECT_EQ(CancelledReport(), "Abgebrochen; an der Installation wurde nichts geändert.");
    EXPECT_EQ(DifferenceTitle(QStringLiteral("3.0.13 (1003)"), QStringLiteral("linux_amd64")),
              "Differenz \u2013 3.0.13 (1003) für linux_amd64");
    // Only with all three flags true is the prompt empty.
    EXPECT_EQ(MissingChoiceReport(true, true, true), "");
    EXPECT_EQ(MissingChoiceReport(false, true, false), "Bitte zuerst eine Quelle und dann eine Version wählen.");
    EXPECT_EQ(MissingChoiceReport(true, false, false), "Bitte zuerst eine Plattform wählen.");
    EXPECT_EQ(CreateTargetQuestion(QStringLiteral("/x"), 1),
              "Das Ziel-Verzeichnis /x gibt es nicht.\n\nAnlegen und die eine Datei hinein installieren?");
}

}  // namespace
}  // namespace kelvane
