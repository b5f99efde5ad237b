// kelvane-demo-source: a generated update source on 127.0.0.1 for trying the program without a real server.
#include <pthread.h>

#include <QDir>
#include <csignal>
#include <iostream>
#include <mutex>

#include "DemoCatalogue.h"
#include "DemoCommandLine.h"
#include "DemoServer.h"
#include "base/Error.h"

using namespace kelvane;
using namespace kelvane::demo;

namespace {

// The program name in front tells these messages apart on standard error; std::endl flushes each
// one at once.
void PrintError(const QString& message) {
    std::cerr << "kelvane-demo-source: " << message.toStdString() << std::endl;
}

}  // namespace

// Exit code 2 means the command line was rejected and 1 means an Error while building, installing
// or serving; --help, an install-only run and a stopped server all end with 0.
int main(int argc, char** argv) {
    QStringList arguments;
    // argv[0] is skipped; arguments are decoded with the local 8-bit encoding.
    for (int i = 1; i < argc; ++i) arguments.append(QString::fromLocal8Bit(argv[i]));

    DemoCommandLine line;
    try {
        line = ParseDemoCommandLine(arguments);
    } catch (const Error& error) {
        // The parser's message gets a German hint pointing to --help.
        PrintError(error.message() + QStringLiteral("\n--help zeigt alle Optionen."));
        return 2;
    }
    if (line.help) {
        std::cout << DemoUsage().toStdString() << std::flush;
        return 0;
    }

    // Ctrl+C and SIGTERM are taken by sigwait below; block them before any thread exists so none of them gets one.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Threads inherit the signal mask, so this must run before server.start() creates the serving
    // thread; sigwait further down also needs these signals blocked.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the server

    try {
        const DemoCatalogue catalogue(line.catalogue);
        if (line.install) {
            const QString version = ResolveDemoVersion(catalogue, line.install->version);
            const int count = catalogue.writeInstallation(line.install->directory, version, line.install->platform);
            // While serving, standard output starts with the port line, so the note goes to standard error.
            (line.serve ? std::cerr : std::cout)
                << QStringLiteral("%1 Dateien der Version %2 (%3) nach %4 geschrieben.")
                       .arg(QString::number(count), version, line.install->platform,
                            QDir::toNativeSeparators(line.install->directory))
                       .toStdString()
                << std::endl;
        }
        // Without serve, the run ends after the optional installation.
        if (!line.serve) return 0;

        // The log callback can run on the server thread while main writes; the mutex keeps each
        // line whole. It is declared before the server, so it outlives the server that uses it.
        std::mutex logMutex;
        DemoServerOptions options;
        options.throttleBytesPerSecond = line.throttleBytesPerSecond;
        options.ranges = line.ranges;
        options.dropEveryBytes = line.dropEveryBytes;
        if (line.verbose) {
            options.log = [&logMutex](const QString& text) {
                const std::lock_guard lock(logMutex);
                std::cerr << text.toStdString() << std::endl;
            };
        }
        DemoServer server(catalogue, options);
        // Port 0 lets the system pick a port; a failure to bind throws Error and exits with 1.
        server.start(line.port);
        // The first line on standard output is "port N" with the port actually bound, followed by
        // both base URLs and the versions.
        std::cout << "port " << server.port() << "\n"
                  << "Spiegel:     " << server.baseUrl(DemoBase::Mirror).toStdString() << "\n"
                  << "Update-Host: " << server.baseUrl(DemoBase::UpdateHost).toStdString() << "\n"
                  << "Versionen:   " << catalogue.versions().join(QStringLiteral(", ")).toStdString() << std::endl;

        int received = 0;
        // The main thread sleeps here until SIGINT or SIGTERM arrives; which of the two it was
        // does not matter.
        sigwait(&stopSignals, &received);
        // stop() waits for the serving thread, so the figures read next no longer change.
        server.stop();
        const DemoServerStats stats = server.stats();
        std::cout << QStringLiteral(
                         "Gesendet: %1 Bytes von Update-Images in %2 Antworten (%3 mit Range), "
                         "%4 Verbindungen abgebrochen")
                         .arg(QString::number(stats.imageBytes), QString::number(stats.imageAnswers),
                              QString::number(stats.partialAnswers), QString::number(stats.cutConnections))
                         .toStdString()
                  << std::endl;
        return 0;
    } catch (const Error& error) {
        PrintError(error.message());
        return 1;
    }
}
