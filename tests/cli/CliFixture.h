#pragma once

#include <gtest/gtest.h>

#include <QList>
#include <QString>
#include <memory>

#include "CliTestSupport.h"
#include "support/PrivateUserDirectories.h"
#include "support/TempTree.h"
#include "support/TestHttpServer.h"

namespace kelvane::test {

// One world for kelvane-cli: its own copy of the program in a temporary directory (with Kelvane.ini beside it),
// a temporary installation directory and a test HTTP server that both update hosts point at.
class CliFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Kelvane.ini beside the program: both hosts at the test server, then extraLines (CR LF ended).
    void WriteSettings(const QString& extraLines = QString());
    CliRun Cli(const QStringList& arguments, const std::function<void()>& childSetup = {});

    static QString BasePath(int source);
    // Serves the manifest of version for platform below source's base path, and the image of every file.
    // Returns the manifest text.
    QByteArray ServeVersion(const QString& version, const QString& platform, const QList<SourceFile>& files,
                            int source = 1);
    QString ImagePath(const QString& version, const SourceFile& file, int source = 1) const;

    QString ExeDir() const { return exe_.Root(); }
    QString InstallDir() const { return install_.Root(); }
    TempTree& Exe() { return exe_; }
    TempTree& Install() { return install_; }
    TestHttpServer& Server() { return *server_; }
    const TestHttpServer& Server() const { return *server_; }

private:
    // Caches and settings of each test's own, whether the tests run one per process (ctest) or all in one: an
    // image or a digest that another test left must not decide what this one fetches or reads.
    PrivateUserDirectories userDirectories_;
    TempTree exe_;
    TempTree install_;
    std::unique_ptr<TestHttpServer> server_;
    QString program_;
};

}  // namespace kelvane::test
