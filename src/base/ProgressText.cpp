/*
 * Turns counts, byte sizes and elapsed seconds into the German wording of a running install.
 * ProgressLine joins FilesText, DurationText and the size and rate texts from SizeText into one
 * line.
 */
#include "base/ProgressText.h"

#include <algorithm>
#include <cmath>

#include "base/SizeText.h"

namespace kelvane {

QString FilesText(std::int64_t count) {
    // Example: a count of 0 gives "0 Dateien"; only exactly 1 takes the singular.
    return count == 1 ? QStringLiteral("1 Datei") : QStringLiteral("%1 Dateien").arg(count);
}

QString MebibytesText(std::int64_t bytes) {
    return QString::number(static_cast<double>(bytes) / (1024.0 * 1024.0), 'f', 1).replace(u'.', u',') +
           QStringLiteral(" MiB");
}

QString DurationText(double seconds) {
    // Negatives clamp to 0 and fractions round up: 7.2 s gives 8, shown as "0:08". 3723 s gives
    // "1:02:03"; minutes get two digits only once there are hours.
    const auto total = static_cast<std::int64_t>(std::ceil(std::max(0.0, seconds)));
    const std::int64_t hours = total / 3600;
    const QString minutesAndSeconds = QStringLiteral("%1:%2")
                                          .arg((total / 60) % 60, hours > 0 ? 2 : 1, 10, QLatin1Char('0'))
                                          .arg(total % 60, 2, 10, QLatin1Char('0'));
    return hours > 0 ? QStringLiteral("%1:%2").arg(hours).arg(minutesAndSeconds) : minutesAndSeconds;
}

QString ProgressLine(std::int64_t filesDone, std::int64_t files, std::int64_t bytesDone, std::int64_t totalBytes,
                     double secondsSoFar) {
    // The rate is the average over the whole time so far. With no elapsed time, or no byte yet,
    // the remaining time reads "-:--" instead of dividing by zero.
    const double rate = secondsSoFar > 0 ? static_cast<double>(bytesDone) / secondsSoFar : 0;
    // Clamped at 0, so more bytes done than planned never shows a negative time left.
    const std::int64_t left = std::max<std::int64_t>(0, totalBytes - bytesDone);
    const QString remaining =
        rate > 0 && bytesDone > 0 ? DurationText(static_cast<double>(left) / rate) : QStringLiteral("-:--");
    return QStringLiteral("%1/%2  %3 von %4  %5  noch %6")
        .arg(filesDone)
        .arg(FilesText(files))
        .arg(SizeText(bytesDone), SizeText(totalBytes), RateText(rate), remaining);
}

QString FinishingText() {
    return QStringLiteral("Wird abgeschlossen \u2026");
}

}  // namespace kelvane
