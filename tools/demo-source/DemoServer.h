#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>

#include "DemoCatalogue.h"

namespace kelvane::demo {

struct DemoServerOptions {
    std::int64_t throttleBytesPerSecond = 0;  // 0 = image bodies go out as fast as the socket takes them
    std::function<void(const QString&)> log;  // one line per request when set
};

// Serves a catalogue over HTTP/1.1 (keep-alive) on 127.0.0.1 under both base paths, from a thread of its own:
// the root listing, client_<platform>.ini of each version, every image, README.txt and latest.txt;
// anything else is 404. The catalogue must outlive the server.
class DemoServer {
public:
    explicit DemoServer(const DemoCatalogue& catalogue, DemoServerOptions options = {});
    ~DemoServer();  // stops
    DemoServer(const DemoServer&) = delete;
    DemoServer& operator=(const DemoServer&) = delete;

    // Binds 127.0.0.1:port (0 picks a free port) and starts answering. Throws kelvane::Error when the port cannot be
    // bound or the server already runs.
    void start(std::uint16_t port = 0);
    // Stops answering and waits for the serving thread; idempotent. Throttled bodies in flight are cut off.
    void stop();
    bool isRunning() const;

    std::uint16_t port() const;            // 0 while stopped
    QString hostAndPort() const;           // "127.0.0.1:43125", the form the host settings take
    QString baseUrl(DemoBase base) const;  // "http://127.0.0.1:43125" + DemoBasePath(base)

    // Applies to image bodies started from now on.
    void setThrottle(std::int64_t bytesPerSecond);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvane::demo
