#include <QCoreApplication>

#include <gtest/gtest.h>

#include "support/PrivateUserDirectories.h"

// Core tests run inside a QCoreApplication so that timers and event processing behave as in the program.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const kelvane::test::PrivateUserDirectories userDirectories;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
