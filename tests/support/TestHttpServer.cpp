#include "support/TestHttpServer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace kelvane::test {

namespace {

using std::chrono::milliseconds;

// The server waits on an idle keep-alive connection until its keep-alive time-out, whatever stop() says. Shutting
// down our side of every connection it accepted (local port = the server's port) wakes those waits at once.
void ShutDownAcceptedConnections(int port) {
    std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir("/proc/self/fd"), &::closedir);
    if (!fds) return;
    while (const dirent* entry = ::readdir(fds.get())) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0') continue;
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
            local.sin_family != AF_INET || ntohs(local.sin_port) != port)
            continue;
        sockaddr_in peer{};
        length = sizeof peer;
        if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &length) == 0)
            ::shutdown(static_cast<int>(fd), SHUT_RDWR);
    }
}

// "bytes=N-" of a whole body: 206 with the rest from N, or 416 when N lies at or past the end. Other forms stay
// unanswered (the whole body).
void ApplyRange(const QByteArray& range, TestHttpServer::Response& response) {
    if (!range.startsWith("bytes=") || !range.endsWith('-')) return;
    bool ok = false;
    const qint64 from = range.mid(6, range.size() - 7).toLongLong(&ok);
    if (!ok || from < 0) return;
    const qint64 size = response.body.size();
    if (from < size) {
        response.status = 206;
        response.headers.append({"Content-Range", "bytes " + QByteArray::number(from) + '-' +
                                                      QByteArray::number(size - 1) + '/' + QByteArray::number(size)});
        response.body = response.body.mid(from);
    } else {
        response.status = 416;
        response.headers.append({"Content-Range", "bytes */" + QByteArray::number(size)});
        response.body.clear();
    }
}

std::string Std(const QByteArray& bytes) {
    return bytes.toStdString();
}
QByteArray Bytes(const std::string& text) {
    return QByteArray::fromStdString(text);
}

}  // namespace

QByteArray TestHttpServer::Request::Header(const QByteArray& name) const {
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    return {};
}

bool TestHttpServer::Request::HasHeader(const QByteArray& name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& header) { return header.first.compare(name, Qt::CaseInsensitive) == 0; });
}

TestHttpServer::TestHttpServer() : server_(std::make_unique<httplib::Server>()) {
    // One client keeps one connection for a whole test: never close it for having served too many requests.
    server_->set_keep_alive_max_count(1'000'000);
    // Headers and body go out in separate writes; without this, each small response waits for a delayed ACK.
    server_->set_tcp_nodelay(true);

    server_->Get(".*", [this](const httplib::Request& in, httplib::Response& out) {
        Request request;
        request.method = Bytes(in.method);
        request.path = Bytes(in.path);
        request.target = Bytes(in.target);
        request.version = Bytes(in.version);
        request.remotePort = in.remote_port;
        for (const auto& [name, value] : in.headers) request.headers.append({Bytes(name), Bytes(value)});

        Handler handler;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            if (const auto route = routes_.find(request.path); route != routes_.end()) handler = route->second;
        }
        Response response;
        if (handler) {
            response = handler(request);
        } else {
            response.status = 404;
            response.contentType = "text/plain";
            response.body = "Not Found";
        }

        // httplib would cut a body to a requested range on its own, even under a 200; ranges are the response's
        // business here. The server owns the request object, so dropping them is allowed.
        const_cast<httplib::Request&>(in).ranges.clear();
        if (response.acceptRanges && response.status == 200) ApplyRange(request.Header("Range"), response);

        if (response.delayBeforeHeaders > milliseconds(0) && !Sleep(response.delayBeforeHeaders)) {
            out.status = 503;
            return;
        }
        out.status = response.status;
        for (const auto& [name, value] : response.headers) out.set_header(Std(name), Std(value));
        const std::string contentType = response.contentType.isEmpty() ? "text/plain" : Std(response.contentType);

        const bool paced = response.pieceSize > 0 || response.pieceDelay > milliseconds(0);
        if (!paced && !response.stallAfter && !response.dropAfter && !response.chunked && !response.endless) {
            out.set_content(Std(response.body), contentType);
            return;
        }

        const auto body = std::make_shared<const QByteArray>(response.body);
        const auto size = static_cast<size_t>(body->size());
        const size_t piece =
            response.pieceSize > 0 ? static_cast<size_t>(response.pieceSize) : std::max<size_t>(size, 1);
        const milliseconds delay = response.pieceDelay;
        const size_t stallAt = response.stallAfter ? static_cast<size_t>(*response.stallAfter) : size_t(-1);
        const size_t dropAt = response.dropAfter ? static_cast<size_t>(*response.dropAfter) : size_t(-1);
        const bool endless = response.endless && size > 0;
        const bool chunked = response.chunked || endless;
        // Writes the next piece from offset; false ends the response (the server is stopping or the peer left).
        auto next = [this, body, size, piece, delay, stallAt, dropAt, chunked, endless](size_t offset,
                                                                                        httplib::DataSink& sink) {
            if (endless) {
                if (!sink.is_writable() || !Sleep(delay)) return false;  // Sleep(0) only asks whether to stop
                const size_t at = offset % size;
                return sink.write(body->constData() + at, std::min(piece, size - at));
            }
            if (offset >= stallAt) {
                while (Sleep(milliseconds(1000))) {
                }
                return false;
            }
            if (offset >= dropAt) return false;  // httplib closes the connection mid-body
            if (delay > milliseconds(0) && !Sleep(delay)) return false;
            const size_t end = std::min({offset + piece, size, stallAt, dropAt});
            if (end > offset && !sink.write(body->constData() + offset, end - offset)) return false;
            if (chunked && end == size) sink.done();
            return true;
        };
        if (chunked) {
            out.set_chunked_content_provider(contentType, next);
        } else {
            out.set_content_provider(size, contentType, [next](size_t offset, size_t, httplib::DataSink& sink) {
                return next(offset, sink);
            });
        }
    });

    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("test HTTP server: cannot bind to 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() does nothing before the accept loop runs, so Stop() must not be able to come earlier.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_->is_running()) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("test HTTP server did not start");
        std::this_thread::sleep_for(milliseconds(1));
    }
}

TestHttpServer::~TestHttpServer() {
    Stop();
}

void TestHttpServer::Serve(const QString& path, Response response) {
    Serve(path, [response = std::move(response)](const Request&) { return response; });
}

void TestHttpServer::Serve(const QString& path, Handler handler) {
    std::lock_guard lock(mutex_);
    routes_[path.toUtf8()] = std::move(handler);
}

QString TestHttpServer::HostAndPort() const {
    return QStringLiteral("127.0.0.1:%1").arg(port_);
}
QString TestHttpServer::BaseUrl() const {
    return QStringLiteral("http://") + HostAndPort();
}
QString TestHttpServer::Url(const QString& path) const {
    return BaseUrl() + path;
}

std::vector<TestHttpServer::Request> TestHttpServer::Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

int TestHttpServer::RequestCount(const QByteArray& path) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(requests_.begin(), requests_.end(),
                                          [&](const Request& request) { return request.path == path; }));
}

void TestHttpServer::ClearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

bool TestHttpServer::Sleep(milliseconds duration) {
    std::unique_lock lock(mutex_);
    return !stopping_.wait_for(lock, duration, [this] { return stopped_; });
}

void TestHttpServer::Stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    stopping_.notify_all();
    if (thread_.joinable()) {
        server_->stop();
        ShutDownAcceptedConnections(port_);
        thread_.join();
    }
}

}  // namespace kelvane::test
