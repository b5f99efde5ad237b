/*
 * Builds each CLI test's world: SetUp makes a fresh test server and copies the program into its
 * own directory, and WriteSettings points both hosts at that server. BasePath picks the URL prefix
 * by source number, so ServeVersion and ImagePath agree on where each image is served.
 */
#include "CliFixture.h"

namespace kelvane::test {

void CliFixture::SetUp() {
    server_ = std::make_unique<TestHttpServer>();
    program_ = CopyCliInto(exe_.Root());
}

void CliFixture::TearDown() {
    // Relies on SetUp having created server_ first.
    server_->Stop();
}

void CliFixture::WriteSettings(const QString& extraLines) {
    // Both %1 placeholders take the same host and port; lines end in CR LF.
    exe_.Write(
        QStringLiteral("Kelvane.ini"),
        (QStringLiteral("[Kelvane]\r\nMirrorHost=%1\r\nUpdateHost=%1\r\n").arg(server_->HostAndPort()) + extraLines)
            .toUtf8());
}

CliRun CliFixture::Cli(const QStringList& arguments, const std::function<void()>& childSetup) {
    return RunCli(program_, arguments, childSetup);
}

QString CliFixture::BasePath(int source) {
    // Source 0 picks the longer prefix; any other number, such as the default 1, picks the
    // shorter.
    return source == 0 ? QStringLiteral("/pub/hosted/client/updater-images/client/")
                       : QStringLiteral("/updater-images/client/");
}

QString CliFixture::ImagePath(const QString& version, const SourceFile& file, int source) const {
    return SourceImagePath(BasePath(source), version, file);
}

QByteArray CliFixture::ServeVersion(const QString& version, const QString& platform, const QList<SourceFile>& files,
                                    int source) {
    return ServeSourceVersion(*server_, BasePath(source), version, platform, files);
}

}  // namespace kelvane::test
