#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace kelvane::test {

// tinyproxy from the distribution (scripts/install-deps installs it), a real HTTP proxy started for one test on
// 127.0.0.1 as a child of the test process (in the foreground, not as a daemon), with a config file and a log of its
// own in a temporary directory. It forwards plain requests and opens tunnels (CONNECT) to any port, adding "Via" to
// every request it forwards. Stopped and waited for on destruction.
class TinyProxy {
public:
    struct Options {
        // Both set: every request without these credentials is answered with 407.
        QByteArray user;
        QByteArray password;
    };

    // The program's path, or an empty text when it is not installed.
    static QString Executable();

    // Throws std::runtime_error when the proxy does not come up.
    explicit TinyProxy(const Options& options = {});
    ~TinyProxy();
    TinyProxy(const TinyProxy&) = delete;
    TinyProxy& operator=(const TinyProxy&) = delete;

    int Port() const { return port_; }
    QString HostAndPort() const;  // "127.0.0.1:<port>"
    QString Url() const;          // "http://127.0.0.1:<port>"
    // What the proxy has logged so far: a line per connection and per request ("Request (file descriptor 5):
    // GET http://… HTTP/1.1", "… CONNECT 127.0.0.1:4711 HTTP/1.1").
    QString Log() const;

private:
    QTemporaryDir dir_;
    QProcess process_;
    int port_ = 0;
};

// Ends the test as skipped, saying why, when tinyproxy is not installed.
#define KELVANE_SKIP_WITHOUT_TINYPROXY()                                                                            \
    do {                                                                                                            \
        if (::kelvane::test::TinyProxy::Executable().isEmpty())                                                     \
            GTEST_SKIP() << "tinyproxy is not installed (scripts/install-deps installs it): no real proxy to test " \
                            "with";                                                                                 \
    } while (false)

}  // namespace kelvane::test
