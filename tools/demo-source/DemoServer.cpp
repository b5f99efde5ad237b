#include "DemoServer.h"

#include <httplib.h>

#include <QCryptographicHash>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/Error.h"

namespace kelvane::demo {
namespace {

using Clock = std::chrono::steady_clock;

// Real web servers keep a connection for many requests; a client that fetches hundreds of images should not
// have to reconnect every few files.
constexpr std::size_t kKeepAliveRequests = 1000;
constexpr time_t kKeepAliveSeconds = 10;
// A thread serves one connection for as long as it is kept alive; a lab's machines with several downloads each open
// dozens at once, and with httplib's default of 8 threads the others would wait for a keep-alive to run out.
constexpr std::size_t kConnectionThreads = 64;

// An unpaced body goes out in pieces of this size; stop() is noticed between them.
constexpr std::int64_t kUnpacedPiece = 256 * 1024;

void SetBytes(httplib::Response& response, const QByteArray& bytes, const char* contentType) {
    response.set_content(bytes.constData(), static_cast<size_t>(bytes.size()), contentType);
}

// What a cache in front of the machines may do with an answer. An image never changes under its name (its
// version directory holds it), so any cache may keep it for a day without asking; a listing or a manifest changes
// when a version is added, so a cache must ask again every time, and gets a 304 while it is the same.
constexpr char kImageCacheControl[] = "public, max-age=86400";
constexpr char kDocumentCacheControl[] = "no-cache";

// An HTTP date ("Tue, 15 Dec 2026 15:47:43 GMT"), spelt in English whatever the process's locale.
std::string HttpDate(std::time_t time) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm utc{};
    gmtime_r(&time, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday], utc.tm_mday,
                  kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

std::string Quoted(const QByteArray& text) {
    return '"' + text.toStdString() + '"';
}

// Whether an If-None-Match value ("*", or a list of tags, weak ones as "W/\"…\"") names etag.
bool MatchesTag(const std::string& header, const std::string& etag) {
    std::size_t start = 0;
    while (start <= header.size()) {
        std::size_t end = header.find(',', start);
        if (end == std::string::npos) end = header.size();
        std::string tag = header.substr(start, end - start);
        tag.erase(0, tag.find_first_not_of(" \t"));
        tag.erase(tag.find_last_not_of(" \t") + 1);
        if (tag.rfind("W/", 0) == 0) tag.erase(0, 2);
        if (tag == "*" || tag == etag) return true;
        start = end + 1;
    }
    return false;
}

std::optional<std::int64_t> ReadDigits(std::string_view text) {
    std::int64_t value = 0;
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The one kind of range answered in part: "bytes=FIRST-" or "bytes=FIRST-LAST" (LAST included). Several ranges or a
// suffix range ("bytes=-N") give no value: such a header is ignored and the whole image sent, which a client must
// accept from any server. (A header that httplib cannot parse at all, such as another unit or LAST before FIRST, it
// answers with 416 itself before any handler runs.)
struct ByteRange {
    std::int64_t first = 0;
    std::optional<std::int64_t> last;
};

std::optional<ByteRange> ReadByteRange(std::string_view header) {
    constexpr std::string_view kUnit = "bytes=";
    if (header.substr(0, kUnit.size()) != kUnit) return std::nullopt;
    header.remove_prefix(kUnit.size());
    const std::size_t dash = header.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto first = ReadDigits(header.substr(0, dash));
    if (!first) return std::nullopt;
    const std::string_view lastText = header.substr(dash + 1);
    if (lastText.empty()) return ByteRange{*first, std::nullopt};
    const auto last = ReadDigits(lastText);
    if (!last || *last < *first) return std::nullopt;
    return ByteRange{*first, *last};
}

}  // namespace

struct DemoServer::Impl {
    const DemoCatalogue& catalogue;
    DemoServerOptions options;
    std::atomic<std::int64_t> throttle{0};
    std::atomic<bool> stopping{false};
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    std::uint16_t port = 0;
    mutable std::mutex statsMutex;
    DemoServerStats stats;
    // Everything this server hands out was made when it was: its Last-Modified.
    const std::string lastModified = HttpDate(std::time(nullptr));

    // A document with its tag, made once: the catalogue never changes, and an update server keeps its manifests as
    // files rather than writing them again for every request.
    struct Document {
        QByteArray bytes;
        std::string etag;
    };
    std::mutex documentsMutex;
    std::map<std::pair<QString, QString>, std::shared_ptr<const Document>> manifests;  // by version and platform

    Impl(const DemoCatalogue& c, DemoServerOptions o) : catalogue(c), options(std::move(o)) {
        throttle = options.throttleBytesPerSecond;
    }

    // Sets the cache headers and validators; true when the request's own validators say the cache's copy is
    // current, and the answer is a 304 without a body. Its Content-Length is the whole answer's length: a cache
    // takes the 304's headers into the copy it keeps, and one of 0 would empty it.
    bool notModified(const httplib::Request& request, httplib::Response& response, const std::string& etag,
                     const char* cacheControl, qint64 length) const {
        // Without a Date, a cache cannot tell how old an answer is, and squid takes a max-age as expired at once.
        response.set_header("Date", HttpDate(std::time(nullptr)));
        response.set_header("Cache-Control", cacheControl);
        response.set_header("ETag", etag);
        response.set_header("Last-Modified", lastModified);
        // A tag wins over a date, which is only looked at without one.
        const bool current = request.has_header("If-None-Match")
                                 ? MatchesTag(request.get_header_value("If-None-Match"), etag)
                                 : request.get_header_value("If-Modified-Since") == lastModified;
        if (current) {
            response.status = 304;
            response.set_header("Content-Length", std::to_string(length));
        }
        return current;
    }

    static Document Tagged(QByteArray bytes) {
        std::string etag = Quoted(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
        return {std::move(bytes), std::move(etag)};
    }

    std::shared_ptr<const Document> manifest(const QString& version, const QString& platform) {
        const std::lock_guard lock(documentsMutex);
        std::shared_ptr<const Document>& document = manifests[{version, platform}];
        if (!document) document = std::make_shared<const Document>(Tagged(catalogue.manifest(version, platform)));
        return document;
    }

    // A listing, a manifest or a text file: revalidated by every cache.
    void sendDocument(const httplib::Request& request, httplib::Response& response, const Document& document,
                      const char* contentType) const {
        if (notModified(request, response, document.etag, kDocumentCacheControl, document.bytes.size())) return;
        SetBytes(response, document.bytes, contentType);
    }

    // Returns true when the request was answered; false leaves the 404 to the caller.
    bool answer(const httplib::Request& request, httplib::Response& response) {
        const QString path = QString::fromStdString(request.path);
        for (DemoBase base : {DemoBase::Mirror, DemoBase::UpdateHost}) {
            const QString basePath = DemoBasePath(base);
            if (!path.startsWith(basePath)) continue;
            const QString rest = path.mid(basePath.size());
            if (rest.isEmpty()) {
                sendDocument(request, response, Tagged(catalogue.listing(base)),
                             DemoCatalogue::listingContentType(base).constData());
                return true;
            }
            if (const auto file = catalogue.rootFile(rest)) {
                sendDocument(request, response, Tagged(*file), "text/plain");
                return true;
            }
            const qsizetype slash = rest.indexOf(QLatin1Char('/'));
            if (slash <= 0) return false;
            const QString version = rest.left(slash);
            const QString inside = rest.mid(slash + 1);
            if (!catalogue.hasVersion(version)) return false;
            if (inside.startsWith(QLatin1String("client_")) && inside.endsWith(QLatin1String(".ini"))) {
                const QString platform = inside.mid(7, inside.size() - 11);
                if (!DemoPlatforms().contains(platform)) return false;
                sendDocument(request, response, *manifest(version, platform), "text/plain");
                return true;
            }
            const qsizetype sectionEnd = inside.indexOf(QLatin1Char('/'));
            if (sectionEnd <= 0) return false;
            const auto file = catalogue.findImage(version, inside.left(sectionEnd), inside.mid(sectionEnd + 1));
            if (!file) return false;
            // The listed MD5 names the image's bytes, so it is the image's tag.
            const DemoFileFacts facts = catalogue.facts(*file);
            if (notModified(request, response, Quoted(facts.imageMd5.toLatin1()), kImageCacheControl, facts.imageSize))
                return true;
            sendImage(request, catalogue.image(*file), response);
            return true;
        }
        return false;
    }

    void sendImage(const httplib::Request& request, const QByteArray& image, httplib::Response& response) {
        const std::int64_t size = image.size();
        std::int64_t from = 0;
        std::int64_t to = size;  // one past the last byte sent
        response.status = 200;
        bool partial = false;
        if (options.ranges) {
            response.set_header("Accept-Ranges", "bytes");
            const auto range = request.get_header_value_count("Range") == 1
                                   ? ReadByteRange(request.get_header_value("Range"))
                                   : std::nullopt;
            if (range && range->first >= size) {
                response.status = 416;
                response.set_header("Content-Range", "bytes */" + std::to_string(size));
                response.set_content(
                    "<html><head><title>416 Range Not Satisfiable</title></head><body><h1>Range Not "
                    "Satisfiable</h1></body></html>\n",
                    "text/html");
                return;
            }
            if (range) {
                from = range->first;
                to = range->last ? std::min(*range->last + 1, size) : size;
                partial = true;
                response.status = 206;
                response.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to - 1) +
                                                         "/" + std::to_string(size));
            }
        }
        {
            const std::lock_guard lock(statsMutex);
            ++stats.imageAnswers;
            if (partial) ++stats.partialAnswers;
        }
        if (from == to) {  // an empty image; a provider of no bytes is never asked
            SetBytes(response, image, "application/x-gzip");
            return;
        }
        const std::int64_t rate = throttle.load();
        // Paced so that the end of every piece is due at start + bytes/rate: the whole body takes at least
        // size/rate seconds, and a client sees its progress move in small steps.
        const auto piece =
            static_cast<size_t>(rate > 0 ? std::clamp<std::int64_t>(rate / 20, 1, 64 * 1024) : kUnpacedPiece);
        auto started = std::make_shared<std::optional<Clock::time_point>>();
        response.set_content_provider(
            static_cast<size_t>(to - from), "application/x-gzip",
            [this, image, from, rate, piece, started](size_t offset, size_t length, httplib::DataSink& sink) {
                if (!*started) *started = Clock::now();
                size_t count = std::min(piece, length);
                if (rate > 0) {
                    const auto due =
                        **started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                        static_cast<double>(offset + count) / static_cast<double>(rate)));
                    // Short naps, so that stop() does not wait for a slow body to finish.
                    while (Clock::now() < due) {
                        if (stopping) return false;
                        std::this_thread::sleep_for(
                            std::min<Clock::duration>(due - Clock::now(), std::chrono::milliseconds(20)));
                    }
                }
                if (stopping) return false;
                const bool cut = countImageBytes(count);
                if (!sink.write(image.constData() + from + static_cast<qsizetype>(offset), count)) return false;
                // Ending the provider with false makes the server close the connection after what it has sent.
                return !cut;
            });
    }

    // Counts count more bytes of image bodies. With a drop interval, count is shortened so that it ends at the next
    // multiple of the interval if it would reach it, and the result says that the connection is cut after them.
    bool countImageBytes(size_t& count) {
        const std::lock_guard lock(statsMutex);
        const std::int64_t interval = options.dropEveryBytes;
        if (interval > 0) {
            const std::int64_t next = (stats.imageBytes / interval + 1) * interval;
            if (stats.imageBytes + static_cast<std::int64_t>(count) >= next) {
                count = static_cast<size_t>(next - stats.imageBytes);
                stats.imageBytes = next;
                ++stats.cutConnections;
                return true;
            }
        }
        stats.imageBytes += static_cast<std::int64_t>(count);
        return false;
    }

    void resetStats() {
        const std::lock_guard lock(statsMutex);
        stats = {};
    }

    std::string statsText() const {
        const std::lock_guard lock(statsMutex);
        return "image-bytes " + std::to_string(stats.imageBytes) + "\nimage-answers " +
               std::to_string(stats.imageAnswers) + "\npartial-answers " + std::to_string(stats.partialAnswers) +
               "\ncut-connections " + std::to_string(stats.cutConnections) + "\n";
    }
};

DemoServer::DemoServer(const DemoCatalogue& catalogue, DemoServerOptions options)
    : impl_(std::make_unique<Impl>(catalogue, std::move(options))) {}

DemoServer::~DemoServer() {
    stop();
}

void DemoServer::start(std::uint16_t port) {
    if (impl_->server) throw Error(QStringLiteral("Der Demo-Server läuft bereits."));
    auto server = std::make_unique<httplib::Server>();
    server->set_keep_alive_max_count(kKeepAliveRequests);
    server->set_keep_alive_timeout(kKeepAliveSeconds);
    // httplib owns the queue it is handed.
    server->new_task_queue = [] { return new httplib::ThreadPool(kConnectionThreads); };
    // Headers and body leave in separate writes; without this every response waits for a delayed ACK.
    server->set_tcp_nodelay(true);
    // Only SO_REUSEADDR: httplib's default also sets SO_REUSEPORT, which would let a second demo source bind
    // the same port and silently share the requests with the first.
    server->set_socket_options([](socket_t socket) {
        int yes = 1;
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    Impl* impl = impl_.get();
    // httplib cuts every answer to the request's Range by itself, whatever its status, so that a 200 could carry
    // part of a body; images answer ranges themselves. The server owns the request (it is not const), so clearing
    // the ranges it parsed is sound.
    server->set_pre_routing_handler([](const httplib::Request& request, httplib::Response&) {
        const_cast<httplib::Request&>(request).ranges.clear();
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server->Get(kStatsPath, [impl](const httplib::Request&, httplib::Response& response) {
        response.set_content(impl->statsText(), "text/plain");
    });
    server->Delete(kStatsPath, [impl](const httplib::Request&, httplib::Response& response) {
        impl->resetStats();
        response.status = 204;
    });
    server->Get(".*", [impl](const httplib::Request& request, httplib::Response& response) {
        if (!impl->answer(request, response)) {
            response.status = 404;
            response.set_content(
                "<html><head><title>404 Not Found</title></head><body><h1>Not Found</h1></body></html>\n", "text/html");
        }
    });
    server->set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr error) {
        response.status = 500;
        QString message = QStringLiteral("Unbekannter Fehler");
        try {
            std::rethrow_exception(error);
        } catch (const Error& e) {
            message = e.message();
        } catch (const std::exception& e) {
            message = QString::fromLocal8Bit(e.what());
        } catch (...) {
        }
        response.set_content(message.toStdString() + "\n", "text/plain;charset=UTF-8");
    });
    if (impl->options.log) {
        server->set_logger([impl](const httplib::Request& request, const httplib::Response& response) {
            impl->options.log(QStringLiteral("%1 %2 %3")
                                  .arg(QString::fromStdString(request.method), QString::fromStdString(request.path),
                                       QString::number(response.status)));
        });
    }
    int bound = 0;
    if (port == 0) {
        bound = server->bind_to_any_port("127.0.0.1");
    } else {
        bound = server->bind_to_port("127.0.0.1", port) ? port : -1;
    }
    if (bound <= 0) {
        throw Error(QStringLiteral("Der Port %1 auf 127.0.0.1 kann nicht geöffnet werden.").arg(port));
    }
    impl->stopping = false;
    impl->port = static_cast<std::uint16_t>(bound);
    impl->server = std::move(server);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    impl->thread = std::thread([server = impl->server.get(), ended] {
        server->listen_after_bind();
        *ended = true;
    });
    // httplib's stop() only reaches a server that has entered its accept loop; wait for that here so that
    // an early stop() cannot leave the thread listening for ever.
    while (!impl->server->is_running() && !*ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (*ended) {
        impl->thread.join();
        impl->server.reset();
        impl->port = 0;
        throw Error(QStringLiteral("Der Demo-Server auf Port %1 konnte nicht starten.").arg(bound));
    }
}

void DemoServer::stop() {
    if (!impl_->server) return;
    impl_->stopping = true;
    impl_->server->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->server.reset();
    impl_->port = 0;
}

bool DemoServer::isRunning() const {
    return impl_->server != nullptr;
}

std::uint16_t DemoServer::port() const {
    return impl_->port;
}

QString DemoServer::hostAndPort() const {
    return QStringLiteral("127.0.0.1:%1").arg(impl_->port);
}

QString DemoServer::baseUrl(DemoBase base) const {
    return QStringLiteral("http://") + hostAndPort() + DemoBasePath(base);
}

void DemoServer::setThrottle(std::int64_t bytesPerSecond) {
    impl_->throttle = bytesPerSecond;
}

DemoServerStats DemoServer::stats() const {
    const std::lock_guard lock(impl_->statsMutex);
    return impl_->stats;
}

void DemoServer::resetStats() {
    impl_->resetStats();
}

}  // namespace kelvane::demo
