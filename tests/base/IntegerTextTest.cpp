#include "base/IntegerText.h"

#include "support/CaseNames.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>

namespace kelvane {
namespace {

struct Case {
    const char16_t* text;
    std::optional<std::int32_t> expected;
};

class IntegerTextTest : public ::testing::TestWithParam<Case> {};

TEST_P(IntegerTextTest, ReadsAsTheRuleSays) {
    const Case& c = GetParam();
    EXPECT_EQ(ParseIntegerText(QStringView(c.text)), c.expected) << QString::fromUtf16(c.text).toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Table, IntegerTextTest,
    ::testing::Values(
        // decimal
        Case{u"0", 0}, Case{u"1234", 1234}, Case{u"0099", 99}, Case{u"-5", -5}, Case{u"+12", 12},
        Case{u"2147483647", INT_MAX}, Case{u"-2147483648", INT_MIN}, Case{u"2147483648", std::nullopt},
        Case{u"-2147483649", std::nullopt}, Case{u"99999999999999999999", std::nullopt},
        Case{u"0000000000002147483647", INT_MAX},
        // leading spaces only; a tab or another blank is an ordinary character
        Case{u"   42", 42}, Case{u" -7", -7}, Case{u"\t42", std::nullopt}, Case{u"\u00a042", std::nullopt},
        Case{u"- 5", std::nullopt}, Case{u"42 ", std::nullopt}, Case{u"4 2", std::nullopt},
        // one sign at most
        Case{u"+-1", std::nullopt}, Case{u"--1", std::nullopt}, Case{u"++1", std::nullopt},
        // the five hexadecimal prefixes
        Case{u"$1F", 31}, Case{u"x1F", 31}, Case{u"X1f", 31}, Case{u"0x1F", 31}, Case{u"0X1F", 31},
        Case{u"-$10", -16}, Case{u"+0x10", 16}, Case{u" $a", 10},
        // eight significant hex digits, a signed 32-bit pattern, "-" negating it
        Case{u"$FFFFFFFF", -1}, Case{u"$7FFFFFFF", INT_MAX}, Case{u"$80000000", INT_MIN},
        Case{u"-$80000000", INT_MIN}, Case{u"-$FFFFFFFF", 1}, Case{u"$100000000", std::nullopt},
        Case{u"$00000000FFFFFFFF", -1}, Case{u"0x000000001", 1},
        // not integer text
        Case{u"", std::nullopt}, Case{u" ", std::nullopt}, Case{u"+", std::nullopt}, Case{u"-", std::nullopt},
        Case{u"$", std::nullopt}, Case{u"x", std::nullopt}, Case{u"0x", std::nullopt}, Case{u"-0X", std::nullopt},
        Case{u"$G", std::nullopt}, Case{u"12a", std::nullopt}, Case{u"1.0", std::nullopt},
        Case{u"abc", std::nullopt}, Case{u"..", std::nullopt}, Case{u"0x0x1", std::nullopt},
        Case{u"00x1", std::nullopt}, Case{u"$-1", std::nullopt}, Case{u"\uff11", std::nullopt}),
    [](const ::testing::TestParamInfo<Case>& info) { return test::TextName(info.param.text, info.index); });

}  // namespace
}  // namespace kelvane
