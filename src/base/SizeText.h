#pragma once

#include <QString>
#include <cstdint>

namespace kelvane {

// A size as every message and line shows it, in the unit that shows it best: "1 Byte", "512 Bytes", "12,3 KiB",
// "1,5 MiB" (one decimal, German comma; a size under 1 MiB never reads "0,0 MiB").
QString SizeText(std::int64_t bytes);

// A transfer rate: "512,0 KiB/s" below 1 MiB a second (a slow line never reads "0,0 MiB/s"), else "12,3 MiB/s".
QString RateText(double bytesPerSecond);

}  // namespace kelvane
