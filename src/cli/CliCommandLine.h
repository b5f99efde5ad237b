#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace kelvane::cli {

enum class Command { None, Versions, Diff, Install, Hash, Cache, Config, History, Undo, Redo, Status, Fetch, Check };

// What one command line of kelvane-cli asks for. Options left out fall back to the settings beside the executable.
struct CommandLine {
    Command command = Command::None;
    bool help = false;
    bool programVersion = false;        // --version or -V in place of a command
    bool json = false;                  // --json: JSON for scripts instead of tab-separated lines
    std::optional<int> source;          // 0 the mirror, 1 the update host
    std::optional<QString> platform;    // one of PlatformNames()
    std::optional<QString> version;     // a version directory name (integer text), kLatestVersion or kOldestVersion
    std::optional<QString> target;      // the installation directory
    std::optional<QString> mirrorHost;  // instead of "MirrorHost"
    std::optional<QString> updateHost;  // instead of "UpdateHost"
    std::optional<QString> configFile;  // the settings file, instead of the Kelvane.ini the program would find
    std::optional<int> jobs;            // --jobs; without it "Downloads" from the settings
    std::optional<qint64> limitRate;    // --limit-rate in bytes a second (0: none); without it "MaxRate"
    bool quiet = false;                 // --quiet, -q: only errors, no progress and no summary
    bool verbose = false;               // --verbose: one line per installed file
    bool sizes = false;                 // versions --sizes: what moving the target to each version would cost
    bool dryRun = false;                // install --dry-run: the plan and its checks, nothing fetched or written
    bool removeExtra = false;           // install --remove-extra: also remove what earlier installs created that
                                        // the version does not list
    bool noCache = false;               // --no-cache: neither use nor fill the digest cache and the image cache
    bool offline = false;               // install --offline: the manifest fetch kept and the image cache, no request
    bool strict = false;                // --strict: refuse a manifest that is not the one first seen for its version
    QStringList files;  // hash
    bool clearCache = false;  // cache clear
    std::optional<QString> setKey;  // config set KEY VALUE
    std::optional<QString> setValue;
    std::optional<int> undoTo;  // undo --to N: every change from the newest down to history number N; 0: the origin
    bool force = false;         // undo/redo --force: also over files changed since
    std::optional<QString> into;  // install --into DIR: a second installation, made from the target
    bool link = false;            // install --into --link: hard links to the target's files instead of copies
};

inline constexpr int kMaximumJobs = 64;

// The names --version takes besides a directory: the last and the first version directory as the listing orders it.
inline const QString kLatestVersion = QStringLiteral("latest");
inline const QString kOldestVersion = QStringLiteral("oldest");

// Reads the arguments after the program name; "--option value", "--option=value", "-o value" and "-ovalue" all
// work, and "--" ends the options of hash. Throws kelvane::Error with a German message for anything it does not
// understand; with --help anywhere it asks for nothing else.
CommandLine ParseCommandLine(const QStringList& arguments);

// The help text of a command, or of the program for Command::None.
QString Usage(Command command);

// "kelvane-cli 0.1" and a line break: the version the program was built as.
QString ProgramVersionText();

}  // namespace kelvane::cli
