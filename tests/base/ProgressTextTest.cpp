#include <gtest/gtest.h>

#include "base/ProgressText.h"
#include "support/QtPrinting.h"

namespace kelvane {
namespace {

TEST(ProgressText, CountsFilesAndWritesDurationsAsAClockDoes) {
    EXPECT_EQ(FilesText(0), "0 Dateien");
    EXPECT_EQ(FilesText(1), "1 Datei");
    EXPECT_EQ(FilesText(23), "23 Dateien");
    const std::pair<double, const char*> durations[] = {{0, "0:00"},    {0.2, "0:01"},     {59, "0:59"}, {60, "1:00"},
                                                        {754, "12:34"}, {3723, "1:02:03"}, {-5, "0:00"}};
    for (const auto& [seconds, text] : durations) EXPECT_EQ(DurationText(seconds), text) << seconds;
    EXPECT_EQ(MebibytesText(0), "0,0 MiB");
    EXPECT_EQ(MebibytesText(838861), "0,8 MiB");
}

// The line under the download bars and on kelvane-cli's terminal: files done of all, bytes of all in the unit that
// shows them (KiB under 1 MiB), the rate so far and the time left at that rate; no time left before the first byte.
TEST(ProgressText, TheProgressLineSaysHowFarAnInstallIs) {
    const struct {
        std::int64_t filesDone, files, bytesDone, total;
        double seconds;
        const char* line;
    } cases[] = {
        {0, 23, 0, 838861, 0, "0/23 Dateien  0 Bytes von 819,2 KiB  0,0 KiB/s  noch -:--"},
        {3, 23, 108339, 838861, 1, "3/23 Dateien  105,8 KiB von 819,2 KiB  105,8 KiB/s  noch 0:07"},
        {1, 1, 3 << 20, 3 << 20, 2, "1/1 Datei  3,0 MiB von 3,0 MiB  1,5 MiB/s  noch 0:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProgressLine(c.filesDone, c.files, c.bytesDone, c.total, c.seconds), c.line) << c.line;
    EXPECT_EQ(FinishingText(), "Wird abgeschlossen \u2026");
}

}  // namespace
}  // namespace kelvane
