#include <gtest/gtest.h>

#include "support/PrivateUserDirectories.h"

#include <QCoreApplication>

#ifdef KELVANE_CLI_TESTS_WITH_WINDOWS
#include "Application.h"
#endif

// kelvane-cli runs as a child process; with the windows built, the agreement tests also need the real
// application object, offscreen, as the window tests have it.
int main(int argc, char** argv) {
    const kelvane::test::PrivateUserDirectories userDirectories;
#ifdef KELVANE_CLI_TESTS_WITH_WINDOWS
    if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
    kelvane::Application app(argc, argv);
#else
    QCoreApplication app(argc, argv);
#endif
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
