#include <gtest/gtest.h>

#include "base/SizeText.h"
#include "support/QtPrinting.h"

namespace kelvane {
namespace {

// Every message that shows a size picks the unit that shows it: a few hundred kilobytes never read "0,0 MiB".
TEST(SizeText, ShowsEachSizeInTheUnitThatFitsIt) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0 Bytes"},
        {1, "1 Byte"},
        {1023, "1023 Bytes"},
        {1024, "1,0 KiB"},
        {40 * 1024 + 512, "40,5 KiB"},
        {1024 * 1024 - 1, "1024,0 KiB"},
        {1024 * 1024, "1,0 MiB"},
        {std::int64_t{3} << 30, "3072,0 MiB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(SizeText(bytes), QString::fromUtf8(text)) << bytes;
}

}  // namespace
}  // namespace kelvane
