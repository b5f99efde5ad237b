#pragma once

#include <QString>
#include <QStringView>

#include <cstdint>
#include <optional>

namespace kelvane {

// Reads an integer the one way the whole system does: leading spaces (U+0020 only), at most one
// sign, then either a hexadecimal number after "$", "x", "X", "0x" or "0X" (at most eight
// significant digits, read as a signed 32-bit pattern) or a decimal number within the signed
// 32-bit range, and nothing after the last digit. Any other text gives no value.
std::optional<std::int32_t> ParseIntegerText(QStringView text);

}  // namespace kelvane
