#include "CliCommands.h"

namespace kelvane::cli {

// Each command's word (CliCommandLine) leads here to the function that runs it; the functions live one family to
// a file: CliVersionCommands (versions), CliInstallCommands (diff, install), CliFetchCommands (fetch, check),
// CliHashCommands (hash, cache), CliConfigCommands (config) and CliRecordCommands (history, undo, redo, status).
int RunCommand(const CommandLine& line, const Environment& environment) {
    switch (line.command) {
        case Command::Versions:
            return RunVersions(line, environment);
        case Command::Diff:
            return RunDiff(line, environment);
        case Command::Install:
            return RunInstall(line, environment);
        case Command::Hash:
            return RunHash(line, environment);
        case Command::Cache:
            return RunCache(line, environment);
        case Command::Config:
            return RunConfig(line, environment);
        case Command::History:
            return RunHistory(line, environment);
        case Command::Undo:
            return RunUndo(line, environment);
        case Command::Redo:
            return RunRedo(line, environment);
        case Command::Status:
            return RunStatus(line, environment);
        case Command::Fetch:
            return RunFetch(line, environment);
        case Command::Check:
            return RunCheck(line, environment);
        case Command::None:
            break;
    }
    return kExitRefused;
}

}  // namespace kelvane::cli
