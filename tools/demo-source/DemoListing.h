#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <cstdint>

#include "DemoCatalogue.h"

namespace kelvane::demo {

// One line of a directory index.
struct DemoListingEntry {
    QString name;            // "1000/" for a directory, "README.txt" for a file
    std::int64_t time = 0;   // seconds since 1970, shown as UTC
    std::int64_t size = -1;  // -1 for directories: shown as "-"
    QString description;     // may hold non-ASCII characters
};

// The directory index a web server would send for a base path: an HTML table encoded as UTF-8 on the mirror,
// a preformatted block encoded as ISO-8859-1 on the update host, so clients meet both decodings.
QByteArray MakeDemoListing(DemoBase base, const QList<DemoListingEntry>& entries);

}  // namespace kelvane::demo
