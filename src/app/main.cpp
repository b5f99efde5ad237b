#include "Application.h"
#include "Unit1.h"

#include <QCoreApplication>

// The program takes no arguments: where it keeps its settings follows from where its executable lies.
int main(int argc, char** argv) {
    kelvane::Application app(argc, argv);
    kelvane::TForm1 mainWindow(QCoreApplication::applicationDirPath());
    kelvane::Form1 = &mainWindow;
    mainWindow.show();
    return app.exec();
}
