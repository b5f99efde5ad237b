#include <QCoreApplication>
#include <QStringList>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "Application.h"
#include "Unit1.h"
#include "platform/FileSystem.h"
#include "platform/HeapGrowth.h"

namespace {

constexpr const char* kHelp =
    "Aufruf: kelvane [--help | --version]\n\n"
    "Öffnet das Fenster von Kelvane: Ziel-Verzeichnis und Plattform einer Client-Installation, Quelle\n"
    "und Version der Update-Server; \"Differenz prüfen\" vergleicht die Dateien, \"Installieren\" lädt\n"
    "die angehakten. Einstellungen: Kelvane.ini (siehe kelvane(1) und \"kelvane-cli config\").\n"
    "Ohne Bildschirm und für Skripte: kelvane-cli.\n";

constexpr const char* kNoDisplay =
    "kelvane: Dieses Programm braucht eine grafische Oberfläche, es ist aber keine erreichbar (DISPLAY oder\n"
    "WAYLAND_DISPLAY). Ohne Bildschirm vergleicht und installiert kelvane-cli dasselbe, siehe kelvane-cli --help.\n";

// Qt ends the process when no platform can be started; this says why in German instead, and ends with status 1.
void SayNoDisplayAndEnd(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type != QtFatalMsg) {
        // The platform's own English complaint about the display is replaced by the message below.
        if (context.category && std::strncmp(context.category, "qt.qpa", 6) == 0) return;
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
        return;
    }
    std::fputs(kNoDisplay, stderr);
    std::_Exit(1);
}

bool Is(const char* argument, const char* longName, const char* shortName) {
    return std::strcmp(argument, longName) == 0 || std::strcmp(argument, shortName) == 0;
}

}  // namespace

// The program takes no arguments of its own beyond --help and --version (and Qt's own): where it keeps its
// settings follows from where its executable lies.
int main(int argc, char** argv) {
    QStringList arguments;
    for (int i = 1; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    // A mistyped option is refused before any window, so a script learns of it (status 2, as kelvane-cli).
    if (const std::optional<QString> refusal = kelvane::Application::RefusedArgument(arguments)) {
        std::fprintf(stderr, "%s\n", refusal->toLocal8Bit().constData());
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        if (Is(argv[i], "--help", "-h")) {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (Is(argv[i], "--version", "-V")) {
            std::printf("kelvane %s\n", KELVANE_VERSION);
            return 0;
        }
    }
    kelvane::GrowHeapsInLargeSteps();
    kelvane::FileSystem::IgnoreFileSizeLimitSignal();
    const QtMessageHandler previous = qInstallMessageHandler(SayNoDisplayAndEnd);
    kelvane::Application app(argc, argv);
    qInstallMessageHandler(previous);
    kelvane::TForm1 mainWindow(QCoreApplication::applicationDirPath());
    kelvane::Form1 = &mainWindow;
    mainWindow.show();
    return app.exec();
}
