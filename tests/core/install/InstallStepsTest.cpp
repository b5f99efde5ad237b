/*
 * Checks the pure helpers an install relies on: joining and checking relative paths, reading a
 * listed image size, wording the download caption and scaling byte counts onto a progress bar.
 * Each test compares a returned value or a thrown Error, with no files or network involved.
 */
#include "core/install/InstallSteps.h"

#include "base/Error.h"

#include <gtest/gtest.h>

#include <climits>

namespace kelvane {
namespace {

TEST(InstallSteps, LocalPathAddsOneSeparator) {
    EXPECT_EQ(LocalPath("/srv/Client", "a/b/c.dll"), "/srv/Client/a/b/c.dll");
    EXPECT_EQ(LocalPath("/srv/Client/", "a/b/c.dll"), "/srv/Client/a/b/c.dll");
    EXPECT_EQ(LocalPath("", "x"), "/x");
}

// Dots inside a name are allowed. A path is refused when it is empty, absolute, or has any
// component that is exactly "." or "..", even one that stays inside the root, such as "a/./b".
TEST(InstallSteps, SafeRelativePaths) {
    const struct {
        const char* path;
        bool safe;
    } cases[] = {
        {"a/b/c.dll", true}, {"x.dat", true},      {"a..b/c", true},  {"..a", true},       {".hidden", true},
        {"", false},         {"/etc/passwd", false}, {"../x", false}, {"a/../../x", false}, {"a/./b", false},
        {".", false},        {"..", false},        {"a/..", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsSafeRelativePath(c.path), c.safe) << c.path;
}

TEST(InstallSteps, DestinationRefusesEmptyTargetAndEscapingPaths) {
    EXPECT_EQ(InstallDestination("/srv/Client", "a/b.dll"), "/srv/Client/a/b.dll");
    // An empty target is refused rather than becoming a path under "/", as LocalPath would make
    // it.
    EXPECT_THROW(InstallDestination("", "a/b.dll"), Error);
    try {
        InstallDestination("/srv/Client", "../evil");
        FAIL();
    } catch (const Error& e) {
        EXPECT_TRUE(e.message().contains("../evil"));
    }
    EXPECT_THROW(InstallDestination("/srv/Client", "/abs/path"), Error);
}

TEST(InstallSteps, ImageSizeIsIntegerText) {
    EXPECT_EQ(ReadImageSize("100"), 100);
    // A leading "$" reads the rest as hexadecimal, so "$10" is 16. A sign is accepted, but any
    // trailing character, even a space, throws.
    EXPECT_EQ(ReadImageSize("$10"), 16);
    EXPECT_EQ(ReadImageSize("-5"), -5);
    try {
        ReadImageSize("12 ");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "'12 ' ist kein gültiger Integerwert");
    }
    EXPECT_THROW(ReadImageSize(""), Error);
}

// Bytes are shown as MiB rounded half to even: 524288 is exactly 0.5 and gives 0, 1572864 (1.5)
// gives 2, 2621440 (2.5) gives 2 again, and 524289 gives 1.
TEST(InstallSteps, CaptionRoundsHalfToEven) {
    const struct {
        std::int64_t count, bytes;
        const char* caption;
    } cases[] = {
        {0, 0, "Herunterladen von 0 Dateien mit ca. 0 MiB"},
        {1, 100, "Herunterladen von 1 Dateien mit ca. 0 MiB"},
        {1, 524288, "Herunterladen von 1 Dateien mit ca. 0 MiB"},
        {2, 1572864, "Herunterladen von 2 Dateien mit ca. 2 MiB"},
        {3, 2621440, "Herunterladen von 3 Dateien mit ca. 2 MiB"},
        {1, 524289, "Herunterladen von 1 Dateien mit ca. 1 MiB"},
        {5000, std::int64_t{5} << 32, "Herunterladen von 5000 Dateien mit ca. 20480 MiB"},
    };
    for (const auto& c : cases) EXPECT_EQ(DownloadCaption(c.count, c.bytes), c.caption) << c.bytes;
}

TEST(InstallSteps, ProgressFitsAnIntAndClampsAtTheEnd) {
    const ProgressScale small(1000);
    EXPECT_EQ(small.Maximum(), 1000);
    EXPECT_EQ(small.ValueFor(0), 0);
    EXPECT_EQ(small.ValueFor(400), 400);
    EXPECT_EQ(small.ValueFor(5000), 1000);  // more bytes than listed: a full bar

    const ProgressScale exact(INT_MAX);
    EXPECT_EQ(exact.Maximum(), INT_MAX);

    // This total does not fit an int, so the scale shrinks it to a maximum above INT_MAX / 2 and
    // maps byte counts proportionally.
    const std::int64_t huge = std::int64_t{6} << 32;  // 24 GiB
    const ProgressScale scaled(huge);
    EXPECT_GT(scaled.Maximum(), INT_MAX / 2);
    EXPECT_EQ(scaled.ValueFor(huge), scaled.Maximum());
    EXPECT_EQ(scaled.ValueFor(huge / 2), scaled.Maximum() / 2);
    EXPECT_EQ(scaled.ValueFor(huge * 2), scaled.Maximum());

    // A zero total keeps the bar empty whatever is reported.
    const ProgressScale empty(0);
    EXPECT_EQ(empty.Maximum(), 0);
    EXPECT_EQ(empty.ValueFor(10), 0);

    EXPECT_THROW(ProgressScale(-1), Error);
}

}  // namespace
}  // namespace kelvane
