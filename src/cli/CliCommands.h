#pragma once

#include <QString>
#include <cstdio>

#include "CliCommandLine.h"
#include "base/Error.h"
#include "core/settings/ProgramSettings.h"

namespace kelvane::cli {

// Where a command reads its settings and writes what it has to say.
struct Environment {
    ProgramFiles files;  // where Kelvane.ini, Versions.ini and Kelvane.tmp live
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    bool errIsTerminal = false;
    // A person reads standard output: history and status print headed tables, local times and German words;
    // piped they print the lines scripts read.
    bool outIsTerminal = false;
};

// The exit status of kelvane-cli, the same for every command: why it ended, so that a script can tell a failure
// worth trying again later (the source) from one that needs a person (the disk, a damaged image, a setting).
// An interrupt ends the program by its signal, which a shell shows as 128 + the signal (130 for SIGINT).
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitRowsChecked = 1;  // diff: at least one row differs
inline constexpr int kExitRefused = 2;      // the command line or the settings refused, or a failure of no known cause
inline constexpr int kExitSource = 3;       // the network, an HTTP status, the listing or the manifest
inline constexpr int kExitLocalFiles = 4;   // the local file system: space, permissions, a failed write
inline constexpr int kExitContent = 5;      // an image that does not unpack or does not match its manifest row

// The exit status a failure ends the program with.
int ExitStatusOf(const Error& error);

// The command line.command names, run; returns the exit status. A failure that ends the command is thrown as
// kelvane::Error.
int RunCommand(const CommandLine& line, const Environment& environment);

// Each command by itself, one family to a file (see RunCommand).
int RunVersions(const CommandLine& line, const Environment& environment);  // CliVersionCommands.cpp
int RunDiff(const CommandLine& line, const Environment& environment);      // CliInstallCommands.cpp
int RunInstall(const CommandLine& line, const Environment& environment);   // CliInstallCommands.cpp
int RunFetch(const CommandLine& line, const Environment& environment);     // CliFetchCommands.cpp
int RunCheck(const CommandLine& line, const Environment& environment);     // CliFetchCommands.cpp
int RunHash(const CommandLine& line, const Environment& environment);      // CliHashCommands.cpp
int RunCache(const CommandLine& line, const Environment& environment);     // CliHashCommands.cpp
int RunConfig(const CommandLine& line, const Environment& environment);    // CliConfigCommands.cpp
int RunHistory(const CommandLine& line, const Environment& environment);   // CliRecordCommands.cpp
int RunUndo(const CommandLine& line, const Environment& environment);      // CliRecordCommands.cpp
int RunRedo(const CommandLine& line, const Environment& environment);      // CliRecordCommands.cpp
int RunStatus(const CommandLine& line, const Environment& environment);    // CliRecordCommands.cpp

// Writes text as UTF-8; a stream that cannot take it fails with the system's reason.
void Write(std::FILE* stream, const QString& text);
void Flush(std::FILE* stream);

// Ends the process with status once the environment's output and error streams are flushed (a stream that cannot
// take what is left fails as Flush does), without freeing what the command built: the system takes the memory back
// whole, where freeing the tens of thousands of strings of a long row list one by one costs more than a cached
// comparison's walk. A sanitizer build ends through exit(), so that its leak check still runs.
[[noreturn]] void EndProcess(const Environment& environment, int status);

// "kelvane-cli: " and the message on one line, its control characters made visible; standard output is flushed
// first so the message follows what was printed before it.
void Complain(std::FILE* stream, const QString& message);

}  // namespace kelvane::cli
