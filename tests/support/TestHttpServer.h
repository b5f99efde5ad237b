#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace kelvane::test {

// A real HTTP server on 127.0.0.1 (an ephemeral port) that runs in a thread of the test process. Tests script
// each path's response and can read back every request that arrived. Unscripted paths answer 404.
// Stopping is prompt even while a stalled or slow response is in flight.
class TestHttpServer {
public:
    using HeaderField = std::pair<QByteArray, QByteArray>;

    struct Response {
        int status = 200;
        QByteArray contentType = "text/html";  // empty: the server's default, text/plain
        QByteArray body{};
        QList<HeaderField> headers{};  // further headers in this order: Set-Cookie, Location, ...

        std::chrono::milliseconds delayBeforeHeaders{0};  // the server thinks this long before it answers
        qsizetype pieceSize = 0;                          // > 0: the body goes out in pieces of this size ...
        std::chrono::milliseconds pieceDelay{0};          // ... each one after this pause
        std::optional<qsizetype> stallAfter{};            // sends this many body bytes, then nothing until Stop()
        bool chunked = false;                             // chunked transfer coding instead of Content-Length
        bool endless = false;  // chunked, the body sent again and again until the client leaves or Stop()
        std::optional<qsizetype> dropAfter{};  // sends this many body bytes, then closes the connection
        // Answers "Range: bytes=N-" of a 200 with 206 and the body from N (416 when N is past its end). Without it
        // a Range header is ignored: the whole body with 200, as from a server that knows no ranges.
        bool acceptRanges = false;
    };

    struct Request {
        QByteArray method;
        QByteArray path;    // percent-decoded, as routed
        QByteArray target;  // the request target exactly as sent, query included
        QByteArray version;
        QList<HeaderField> headers;  // in the server's (case-insensitive) order
        int remotePort = -1;         // tells connections apart

        // The first value of a header (case-insensitive name), or an empty array.
        QByteArray Header(const QByteArray& name) const;
        bool HasHeader(const QByteArray& name) const;
    };

    using Handler = std::function<Response(const Request&)>;

    TestHttpServer();  // listening when the constructor returns
    ~TestHttpServer();

    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    // Scripts the answer for one path (percent-decoded); a later call for the same path replaces it.
    void Serve(const QString& path, Response response);
    void Serve(const QString& path, Handler handler);

    int Port() const { return port_; }
    QString HostAndPort() const;             // "127.0.0.1:<port>", as a host setting holds it
    QString BaseUrl() const;                 // "http://127.0.0.1:<port>"
    QString Url(const QString& path) const;  // BaseUrl() + path, path as given

    std::vector<Request> Requests() const;
    int RequestCount(const QByteArray& path) const;
    void ClearRequests();

    // Ends slow and stalled responses, closes the listener and joins the server's threads. Idempotent.
    void Stop();

private:
    // Waits up to duration; false once the server is stopping.
    bool Sleep(std::chrono::milliseconds duration);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = -1;

    mutable std::mutex mutex_;
    std::condition_variable stopping_;
    bool stopped_ = false;
    std::map<QByteArray, Handler> routes_;
    std::vector<Request> requests_;
};

}  // namespace kelvane::test
