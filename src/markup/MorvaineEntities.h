#pragma once

#include <QString>
#include <QStringView>

#include <array>
#include <cstdint>
#include <vector>

namespace kelvane {

// One named character reference: the name as written after "&" (ASCII letters and digits, with or without
// its closing ";") and the characters it stands for as UTF-16 units, the first in bits 0-15 and the second,
// or 0, in bits 16-31.
struct TEntityName {
    const char* Name;
    std::uint32_t Value;
};

inline constexpr int kEntityNameCount = 2125;

// The named references, strictly ascending in byte order of Name; constant data, usable from any thread.
extern const std::array<TEntityName, kEntityNameCount> EntityNames;

// Replaces the numeric and named character references of an attribute value.
QString DecodeEntities(QStringView value);

// One UTF-16 unit below 0x10000, otherwise a surrogate pair; numbers above U+10FFFF wrap into the planes.
QString CodePointToUTF16(std::uint32_t number);

// Looks up the characters following an "&" (up to 32 of them) and gives the index into EntityNames of the
// first entry on the binary search path whose name starts the window, or -1. When probes is given, the
// indexes the search looked at are appended to it in order.
int FindEntity(QStringView window, std::vector<int>* probes = nullptr);

}  // namespace kelvane
