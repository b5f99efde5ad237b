#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

#include "DemoCatalogue.h"

namespace kelvane::demo {

struct DemoInstallRequest {
    QString directory;
    QString version;  // a version directory name, or "oldest" / "newest"
    QString platform;
};

// What the command line of kelvane-demo-source asks for.
struct DemoCommandLine {
    DemoOptions catalogue;
    std::uint16_t port = 0;
    std::int64_t throttleBytesPerSecond = 0;
    bool ranges = true;               // --no-ranges: every image whole with 200
    std::int64_t dropEveryBytes = 0;  // --drop-every: 0 = no connection is cut
    std::optional<DemoInstallRequest> install;
    bool serve = true;  // --write-install alone writes and ends; with --serve it serves afterwards
    bool verbose = false;
    bool help = false;
};

// Reads the arguments after the program name; accepts "--option value" and "--option=value".
// Throws kelvane::Error with a German message for anything it does not understand.
DemoCommandLine ParseDemoCommandLine(const QStringList& arguments);

QString DemoUsage();

// Turns "oldest" and "newest" into directory names; other names must exist. Throws kelvane::Error.
QString ResolveDemoVersion(const DemoCatalogue& catalogue, const QString& version);

}  // namespace kelvane::demo
