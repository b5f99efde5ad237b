// kelvane-cli: the difference check and the install of the windowed program, for scripts and terminals.
#include <unistd.h>

#include <QCoreApplication>
#include <cstdio>
#include <exception>

#include "CliCommandLine.h"
#include "CliCommands.h"
#include "base/Error.h"
#include "platform/FileSystem.h"
#include "platform/HeapGrowth.h"

using namespace kelvane;
using namespace kelvane::cli;

namespace {

constexpr int kFailure = kExitRefused;

int Fail(const QString& message, int status = kFailure) {
    Complain(stderr, message);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    GrowHeapsInLargeSteps();
    FileSystem::IgnoreFileSizeLimitSignal();
    // Only for the executable's directory and the arguments; no event loop runs.
    const QCoreApplication application(argc, argv);

    // Arguments are bytes: a path that is not UTF-8 must still name exactly its file (hash), or be refused.
    QStringList arguments;
    for (int i = 1; i < argc; ++i) arguments << FileSystem::DecodeName(argv[i]);
    CommandLine line;
    try {
        line = ParseCommandLine(arguments);
    } catch (const Error& error) {
        Fail(error.message());
        std::fputs("kelvane-cli --help zeigt die Befehle und ihre Optionen.\n", stderr);
        return kFailure;
    }

    try {
        if (line.help || line.programVersion) {
            Write(stdout, line.help ? Usage(line.command) : ProgramVersionText());
            Flush(stdout);
            return 0;
        }
        Environment environment;
        environment.files = LocateProgramFiles(QCoreApplication::applicationDirPath());
        if (line.configFile) {
            FileSystem::RequireTextName(*line.configFile);
            environment.files.settingsFile = *line.configFile;
        }
        environment.errIsTerminal = isatty(STDERR_FILENO) == 1;
        environment.outIsTerminal = isatty(STDOUT_FILENO) == 1;
        return RunCommand(line, environment);
    } catch (const Error& error) {
        return Fail(error.message(), ExitStatusOf(error));
    } catch (const std::exception& error) {
        return Fail(QString::fromUtf8(error.what()));
    }
}
