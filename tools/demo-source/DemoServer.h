#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>

#include "DemoCatalogue.h"

namespace kelvane::demo {

struct DemoServerOptions {
    std::int64_t throttleBytesPerSecond = 0;  // 0 = image bodies go out as fast as the socket takes them
    // false: a Range header is ignored and every image goes out whole with 200, as from a server without ranges.
    bool ranges = true;
    // Above 0: image body bytes are counted over all connections, and the connection that carries the byte at
    // each multiple of this count is cut right after it, as a flaky line drops a transfer.
    std::int64_t dropEveryBytes = 0;
    std::function<void(const QString&)> log;  // one line per request when set
};

// What the server has sent of image bodies since it was made or its figures were last reset.
struct DemoServerStats {
    std::int64_t imageBytes = 0;      // body bytes of images handed to the connections
    std::int64_t imageAnswers = 0;    // image requests answered with a body (200 or 206)
    std::int64_t partialAnswers = 0;  // of them, 206 answers to a Range request
    std::int64_t cutConnections = 0;  // connections cut by dropEveryBytes
};

// Serves a catalogue over HTTP/1.1 (keep-alive) on 127.0.0.1 under both base paths, from a thread of its own:
// the root listing, client_<platform>.ini of each version, every image, README.txt and latest.txt;
// anything else is 404. An image answers one byte range ("bytes=N-" or "bytes=N-M") with 206, a range that
// starts at or past its end with 416, and any other Range header with the whole image.
// Cache headers let a caching proxy in front of many machines fetch each image once: an image carries
// "Cache-Control: public, max-age=86400", a listing, a manifest or a text file "Cache-Control: no-cache" (a cache
// asks again each time); each has an ETag (an image's listed MD5, a document's MD5) and Last-Modified (when the
// server was made), and a request whose If-None-Match (or, without it, If-Modified-Since) matches gets a 304.
// kStatsPath reports the figures of stats() as text ("image-bytes N" and so on, one per line); a DELETE there
// resets them, and with them the count that dropEveryBytes cuts by. The catalogue must outlive the server.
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

    DemoServerStats stats() const;
    void resetStats();

    static constexpr const char* kStatsPath = "/kelvane-demo-stats";

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvane::demo
