#include "support/TinyProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFile>
#include <QStandardPaths>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace kelvane::test {
namespace {

sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<quint16>(port));
    return address;
}

// A port of 127.0.0.1 that was free a moment ago: tinyproxy needs a number in its config.
int FreePort() {
    // Binding port 0 lets the kernel choose; getsockname reads the number back, and closing the
    // socket frees it for tinyproxy.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (fd >= 0) ::close(fd);
    if (!bound) throw std::runtime_error("no free port on 127.0.0.1");
    return ntohs(address.sin_port);
}

bool Accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = Loopback(port);
    // Connect succeeds only once something listens on the port; the probe connection is closed at
    // once.
    const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) ::close(fd);
    return connected;
}

}  // namespace

QString TinyProxy::Executable() {
    return QStandardPaths::findExecutable(
        QStringLiteral("tinyproxy"),
        {QStringLiteral("/usr/bin"), QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/bin")});
}

TinyProxy::TinyProxy(const Options& options) {
    if (!dir_.isValid()) throw std::runtime_error("no temporary directory for tinyproxy");
    const QString program = Executable();
    if (program.isEmpty()) throw std::runtime_error("tinyproxy is not installed");
    // Another process may take the port between the look and tinyproxy's bind; a second try with a fresh one.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = FreePort();
        QByteArray config = "Port " + QByteArray::number(port_) +
                            "\nListen 127.0.0.1\nTimeout 30\nMaxClients 64\nLogLevel Connect\nLogFile \"" +
                            dir_.filePath(QStringLiteral("tinyproxy.log")).toUtf8() + "\"\nAllow 127.0.0.1\n";
        // With a user set, tinyproxy asks for basic authentication with these credentials.
        if (!options.user.isEmpty()) config += "BasicAuth " + options.user + ' ' + options.password + '\n';
        QFile file(dir_.filePath(QStringLiteral("tinyproxy.conf")));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(config) != config.size())
            throw std::runtime_error("cannot write tinyproxy's config");
        // Closed so the whole config is on disk before tinyproxy reads it.
        file.close();

        // Output and errors go to one file in the temporary directory, not to the test's own
        // output.
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.setStandardOutputFile(dir_.filePath(QStringLiteral("tinyproxy.out")));
        process_.start(program, {QStringLiteral("-d"), QStringLiteral("-c"), file.fileName()});
        if (!process_.waitForStarted(10000)) throw std::runtime_error("tinyproxy did not start");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The wait also ends early if tinyproxy exits, so the next attempt starts without waiting
        // out the deadline.
        while (std::chrono::steady_clock::now() < deadline && process_.state() == QProcess::Running) {
            if (Accepts(port_)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // A process that never accepted is killed and reaped before the next try.
        process_.kill();
        process_.waitForFinished(5000);
    }
    throw std::runtime_error("tinyproxy did not come up on 127.0.0.1");
}

TinyProxy::~TinyProxy() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.terminate();
    // terminate comes first; kill follows only if tinyproxy is still running after five seconds.
    if (!process_.waitForFinished(5000)) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

QString TinyProxy::HostAndPort() const {
    return QStringLiteral("127.0.0.1:%1").arg(port_);
}

QString TinyProxy::Url() const {
    return QStringLiteral("http://") + HostAndPort();
}

QString TinyProxy::Log() const {
    QFile file(dir_.filePath(QStringLiteral("tinyproxy.log")));
    // A missing or unreadable log gives an empty string, not an error.
    if (!file.open(QIODevice::ReadOnly)) return QString();
    return QString::fromUtf8(file.readAll());
}

}  // namespace kelvane::test
