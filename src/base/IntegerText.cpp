/*
 * Reads integer text in one forward pass: spaces, an optional sign, an optional hexadecimal
 * prefix, then digits. The small helpers judge one UTF-16 unit at a time, so only ASCII digits and
 * letters count; a full-width digit or any other character gives no value.
 */
#include "base/IntegerText.h"

namespace kelvane {

namespace {

// Gives -1 for anything that is not an ASCII hexadecimal digit, and the hexadecimal loop takes
// that as a refusal of the whole text.
int HexDigitValue(QChar c) {
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9') return u - u'0';
    if (u >= u'a' && u <= u'f') return u - u'a' + 10;
    if (u >= u'A' && u <= u'F') return u - u'A' + 10;
    return -1;
}

bool IsDecimalDigit(QChar c) { return c.unicode() >= u'0' && c.unicode() <= u'9'; }

bool IsHexX(QChar c) { return c == u'x' || c == u'X'; }

}  // namespace

std::optional<std::int32_t> ParseIntegerText(QStringView text) {
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && text[i] == u' ') ++i;

    bool negative = false;
    if (i < n && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }

    bool hex = false;
    // A lone "$", "x" or "X" is a prefix on its own, while "0x" needs two units, so a plain "0"
    // falls through to the decimal branch and reads as zero.
    if (i < n && (text[i] == u'$' || IsHexX(text[i]))) {
        hex = true;
        i += 1;
    } else if (i + 1 < n && text[i] == u'0' && IsHexX(text[i + 1])) {
        hex = true;
        i += 2;
    }

    if (i >= n) return std::nullopt;  // empty, a lone sign or a lone prefix

    if (hex) {
        std::uint32_t pattern = 0;
        int significant = 0;
        for (; i < n; ++i) {
            const int digit = HexDigitValue(text[i]);
            if (digit < 0) return std::nullopt;
            // Leading zeros are not counted, so "$000000001" with nine digits still passes while
            // "$100000000" fails; because at most eight digits count, the shift never pushes bits
            // out of the 32-bit pattern.
            if (significant > 0 || digit != 0) ++significant;
            if (significant > 8) return std::nullopt;
            pattern = (pattern << 4) | static_cast<std::uint32_t>(digit);
        }
        // The digits are a 32-bit pattern; "-" negates it modulo 2^32, so -$80000000 stays itself.
        if (negative) pattern = 0u - pattern;
        // Example: "$FFFFFFFF" gives -1, and "-$1" gives 0u - 1, which is also -1.
        return static_cast<std::int32_t>(pattern);
    }

    // Decimal: the magnitude may reach 2^31 only when negative; stop counting once it is past that.
    constexpr std::int64_t kLimit = std::int64_t{1} << 31;
    std::int64_t magnitude = 0;
    for (; i < n; ++i) {
        if (!IsDecimalDigit(text[i])) return std::nullopt;
        // The check after each digit keeps the magnitude at most 2^31 before the next multiply, so
        // the 64-bit value cannot overflow, however long the text is.
        magnitude = magnitude * 10 + (text[i].unicode() - u'0');
        if (magnitude > kLimit) return std::nullopt;
    }
    // A negative number may reach exactly 2^31, so "-2147483648" gives the smallest int32.
    // Negating in 64 bits first keeps the cast exact.
    if (negative) return static_cast<std::int32_t>(-magnitude);
    // Without a minus sign, 2147483648 is one past the largest positive value and is refused.
    if (magnitude == kLimit) return std::nullopt;
    return static_cast<std::int32_t>(magnitude);
}

}  // namespace kelvane
