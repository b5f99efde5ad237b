#include "Application.h"
#include "Unit1.h"

#include <QCoreApplication>

#include "platform/FileSystem.h"

// The program takes no arguments: where it keeps its settings follows from where its executable lies.
int main(int argc, char** argv) {
    kelvane::FileSystem::IgnoreFileSizeLimitSignal();
    kelvane::Application app(argc, argv);
    kelvane::TForm1 mainWindow(QCoreApplication::applicationDirPath());
    kelvane::Form1 = &mainWindow;
    mainWindow.show();
    return app.exec();
}
