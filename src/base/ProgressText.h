#pragma once

#include <QString>
#include <cstdint>

namespace kelvane {

// The words an install uses to say how far it is, the same in the download window and in kelvane-cli.

// "1 Datei", "2 Dateien".
QString FilesText(std::int64_t count);

// "12,3 MiB" (one decimal, German comma), however small: totals and summaries compare better in one unit.
QString MebibytesText(std::int64_t bytes);

// "0:07", "12:34", "1:02:03"; a fraction of a second counts as a whole one.
QString DurationText(double seconds);

// One line of a running install: "3/23 Dateien  102,4 KiB von 819,2 KiB  105,8 KiB/s  noch 0:08" (sizes in the
// unit that shows them best, so a small install does not read "0,0 MiB"; "-:--" while no byte has come).
QString ProgressLine(std::int64_t filesDone, std::int64_t files, std::int64_t bytesDone, std::int64_t totalBytes,
                     double secondsSoFar);

// What an install says once every image has arrived and its files are put in place; a cancel no longer stops it.
QString FinishingText();

}  // namespace kelvane
