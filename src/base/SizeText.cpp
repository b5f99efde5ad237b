/*
 * Chooses the unit by thresholds at 1024 and 1024 squared, and writes one decimal with a German
 * comma.
 */
#include "base/SizeText.h"

namespace kelvane {
namespace {

QString Decimal(double value) {
    return QString::number(value, 'f', 1).replace(u'.', u',');
}

}  // namespace

QString SizeText(std::int64_t bytes) {
    if (bytes == 1) return QStringLiteral("1 Byte");
    if (bytes < 1024) return QStringLiteral("%1 Bytes").arg(bytes);
    // Example: 1023 gives "1023 Bytes", 1536 gives "1,5 KiB", and 1048576 gives "1,0 MiB".
    if (bytes < 1024 * 1024) return Decimal(static_cast<double>(bytes) / 1024.0) + QStringLiteral(" KiB");
    return Decimal(static_cast<double>(bytes) / (1024.0 * 1024.0)) + QStringLiteral(" MiB");
}

QString RateText(double bytesPerSecond) {
    if (bytesPerSecond < 1024.0 * 1024.0) return Decimal(bytesPerSecond / 1024.0) + QStringLiteral(" KiB/s");
    return Decimal(bytesPerSecond / (1024.0 * 1024.0)) + QStringLiteral(" MiB/s");
}

}  // namespace kelvane
