#pragma once

#include <QString>
#include <cstdio>

#include "CliCommandLine.h"
#include "core/ProgramSettings.h"

namespace kelvane::cli {

// Where a command reads its settings and writes what it has to say.
struct Environment {
    ProgramFiles files;  // where Kelvane.ini, Versions.ini and Kelvane.tmp live
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    bool errIsTerminal = false;
};

// Each returns the exit status; a failure that ends the command is thrown as kelvane::Error.
int RunVersions(const CommandLine& line, const Environment& environment);
int RunDiff(const CommandLine& line, const Environment& environment);
int RunInstall(const CommandLine& line, const Environment& environment);
int RunHash(const CommandLine& line, const Environment& environment);
int RunCache(const CommandLine& line, const Environment& environment);
int RunConfig(const CommandLine& line, const Environment& environment);
int RunHistory(const CommandLine& line, const Environment& environment);
int RunUndo(const CommandLine& line, const Environment& environment);
int RunStatus(const CommandLine& line, const Environment& environment);

// Writes text as UTF-8; a stream that cannot take it fails with the system's reason.
void Write(std::FILE* stream, const QString& text);
void Flush(std::FILE* stream);

// "kelvane-cli: " and the message on one line, its control characters made visible; standard output is flushed
// first so the message follows what was printed before it.
void Complain(std::FILE* stream, const QString& message);

}  // namespace kelvane::cli
