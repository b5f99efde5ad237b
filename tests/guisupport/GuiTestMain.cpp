#include "Application.h"

#include <gtest/gtest.h>

#include "support/PrivateUserDirectories.h"

// GUI tests run the real windows inside the real application object (with its error handler), offscreen.
int main(int argc, char** argv) {
    const kelvane::test::PrivateUserDirectories userDirectories;
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen")
                                                                    : qgetenv("QT_QPA_PLATFORM"));
    kelvane::Application app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
