#include <gtest/gtest.h>

#include <QByteArray>
#include <QTemporaryFile>

#include "Application.h"
#include "guisupport/GuiFixture.h"
#include "support/PrivateUserDirectories.h"

// GUI tests run the real windows inside the real application object (with its error handler), offscreen. The
// offscreen platform gets two screens: a large primary one, where every window fits at its own size, and a
// 1024x768 one beside it (kSmallScreen) for the windows that must shrink to fit.
int main(int argc, char** argv) {
    const kelvane::test::PrivateUserDirectories userDirectories;
    QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    QTemporaryFile screens;
    if (platform.isEmpty() || platform == "offscreen") {
        const QRect small = kelvane::test::kSmallScreen;
        if (!screens.open()) return 2;
        screens.write(QStringLiteral(R"({"screens": [
            {"name": "large", "x": 0, "y": 0, "width": 1920, "height": 1200},
            {"name": "small", "x": %1, "y": %2, "width": %3, "height": %4}]})")
                          .arg(small.x())
                          .arg(small.y())
                          .arg(small.width())
                          .arg(small.height())
                          .toUtf8());
        screens.flush();
        platform = "offscreen:configfile=" + screens.fileName().toUtf8();
    }
    qputenv("QT_QPA_PLATFORM", platform);
    kelvane::Application app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
