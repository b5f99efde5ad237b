#include "core/Manifest.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

struct SplitCase {
    QString value;
    QStringList fields;
};

TEST(ManifestFields, SplitOnEveryDoubleColon) {
    const SplitCase cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"m1::10::m2::20::x/y.dat", {"m1", "10", "m2", "20", "x/y.dat"}},
        {"m1::10::m2::20::", {"m1", "10", "m2", "20"}},            // an empty fifth field is lost
        {"m1::10::m2::20::x::extra", {"m1", "10", "m2", "20", "x", "extra"}},
        {"m1::::m2::20::x/y.dat", {"m1", "", "m2", "20", "x/y.dat"}},  // empty middle field stays
        {"::a", {"", "a"}},
        {"a::::", {"a", ""}},  // only the last empty piece goes
        {":::", {"", ":"}},    // cut from the left
        {"a:b::c", {"a:b", "c"}},
    };
    for (const auto& c : cases) EXPECT_EQ(SplitManifestFields(c.value), c.fields) << c.value.toStdString();
}

TEST(ManifestFields, RowFromEntry) {
    const auto row = ManifestRowFromEntry("x\\y.dat.gz", "m1::10::m2::20::x/y.dat");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->installedPath, "x/y.dat");
    EXPECT_EQ(row->targetSize, "20");
    EXPECT_EQ(row->targetMd5, "m2");
    EXPECT_EQ(row->imageSize, "10");
    EXPECT_EQ(row->imageMd5, "m1");
    EXPECT_EQ(row->imagePath, "x/y.dat.gz");
}

TEST(ManifestFields, EntriesWithFewerThanFiveFieldsGiveNoRow) {
    EXPECT_FALSE(ManifestRowFromEntry("k", "m1::10::m2::20"));
    EXPECT_FALSE(ManifestRowFromEntry("k", "m1::10::m2::20::"));
    EXPECT_FALSE(ManifestRowFromEntry("k", ""));
    const auto six = ManifestRowFromEntry("k", "m1::10::m2::20::p::q");
    ASSERT_TRUE(six);
    EXPECT_EQ(six->installedPath, "p");
    const auto emptyMiddle = ManifestRowFromEntry("k", "m1::::m2::20::x/y.dat");
    ASSERT_TRUE(emptyMiddle);
    EXPECT_EQ(emptyMiddle->imageSize, "");
}

}  // namespace
}  // namespace kelvane
