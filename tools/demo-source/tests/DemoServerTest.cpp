/*
 * Runs a DemoServer over a DemoCatalogue built from fixed options and checks its answers against
 * the catalogue's own manifests, images and contents. Each TEST_F gets a new catalogue and server,
 * started on a free port in SetUp. Most requests go through an httplib client; RawConnection
 * writes HTTP by hand on one socket, so a test can see what comes back on a single connection,
 * including bodiless 304s. The last test builds its own server so it can pass a log callback.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QRegularExpression>
#include <QUrl>
#include <chrono>
#include <map>
#include <thread>

#include "DemoCatalogue.h"
#include "DemoServer.h"
#include "DemoTestSupport.h"
#include "base/Error.h"

using namespace kelvane;
using namespace kelvane::demo;
using namespace kelvane::demo::test;

namespace {

// Four versions and 20 files per platform: the listing test expects exactly "1000/" to "1003/",
// and the first test's final count is versions × platforms × 20.
DemoOptions TestOptions() {
    DemoOptions options;
    options.files = 20;
    options.averageSize = 6000;
    options.seed = 3;
    options.versions = 4;
    return options;
}

std::string Path(DemoBase base, const QString& rest = {}) {
    return (DemoBasePath(base) + rest).toStdString();
}

// Uses the explicit size so zero bytes inside gzip bodies are kept, rather than stopping at the
// first one.
QByteArray Bytes(const std::string& body) {
    return QByteArray(body.data(), static_cast<qsizetype>(body.size()));
}

// A socket of our own, to see what happens on one connection.
class RawConnection {
public:
    // A failed connect is only recorded in connected_, so callers must check connected(); the 5 s
    // receive timeout makes a stalled server end in a failed recv instead of a hung test.
    explicit RawConnection(std::uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval timeout{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        connected_ = connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawConnection() { close(fd_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }

    // Sends one GET and reads exactly one response; returns the status line and the body.
    std::pair<QByteArray, QByteArray> get(const std::string& path) {
        // Percent-encodes everything except "/", so path segments reach the server as written.
        const QByteArray target = QUrl::toPercentEncoding(QString::fromStdString(path), "/");
        const std::string request = "GET " + target.toStdString() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the test process; a short send counts as failure and yields an empty pair.
        if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return {};
        qsizetype headerEnd = -1;
        // buffer_ can still hold bytes from an earlier answer, so the head is looked for there
        // before receiving more.
        while ((headerEnd = buffer_.indexOf("\r\n\r\n")) < 0) {
            if (!receive()) return {};
        }
        const QByteArray head = buffer_.left(headerEnd);
        qsizetype length = 0;
        for (const QByteArray& line : head.split('\n')) {
            // The header name is matched case-insensitively, and 15 is the length of
            // "content-length:"; with no such header the length stays 0 and the body is empty.
            if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
        }
        while (buffer_.size() < headerEnd + 4 + length) {
            if (!receive()) return {};
        }
        const QByteArray body = buffer_.mid(headerEnd + 4, length);
        // Only this answer is removed from the buffer, so bytes that already belong to the next
        // answer stay for the next call.
        buffer_.remove(0, headerEnd + 4 + length);
        return {head.left(head.indexOf("\r\n")), body};
    }

    // Sends one GET with further header lines ("Name: value\r\n" each) and reads only the head of the answer, the
    // status line and the headers: a 304 has no body, whatever its Content-Length says.
    QByteArray head(const std::string& path, const std::string& headerLines) {
        const QByteArray target = QUrl::toPercentEncoding(QString::fromStdString(path), "/");
        const std::string request =
            "GET " + target.toStdString() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headerLines + "\r\n";
        if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return {};
        qsizetype headerEnd = -1;
        while ((headerEnd = buffer_.indexOf("\r\n\r\n")) < 0) {
            if (!receive()) return {};
        }
        const QByteArray head = buffer_.left(headerEnd);
        // Only the head is removed: after a 304 nothing else is on the connection, but after a 200
        // the body is left unread in buffer_.
        buffer_.remove(0, headerEnd + 4);
        return head;
    }

private:
    // Returns false on timeout, on error, and when the peer closes (recv gives 0); the callers
    // then return an empty result.
    bool receive() {
        char chunk[16 * 1024];
        const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
        if (got <= 0) return false;
        buffer_.append(chunk, got);
        return true;
    }

    int fd_;
    bool connected_ = false;
    QByteArray buffer_;
};

// catalogue_ is declared before server_, so it is built first and already exists when server_ is
// constructed from it.
class DemoServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_.start();
        // A port of 0 means the server is not listening; a stopped server reports 0 too.
        ASSERT_NE(server_.port(), 0);
    }

    // Each call makes a client for the current port; keep-alive lets one test's requests share a
    // connection.
    httplib::Client client() const {
        httplib::Client client("127.0.0.1", server_.port());
        client.set_keep_alive(true);
        client.set_read_timeout(10, 0);
        return client;
    }

    DemoCatalogue catalogue_{TestOptions()};
    DemoServer server_{catalogue_};
};

}  // namespace

// The whole promise of a manifest line, checked against what the server sends: image digest and size, then the
// installed file's digest and size after inflating, then the installed path.
TEST_F(DemoServerTest, EveryManifestLineDescribesTheServedImageAndItsContent) {
    auto http = client();
    int checked = 0;
    // checked counts the images fetched across all versions and platforms and is compared with the
    // expected total at the end.
    for (const auto& version : catalogue_.versions()) {
        for (const auto& platform : DemoPlatforms()) {
            const std::string manifestPath = version.toStdString() + "/client_" + platform.toStdString() + ".ini";
            const auto mirror = http.Get(Path(DemoBase::Mirror) + manifestPath);
            const auto update = http.Get(Path(DemoBase::UpdateHost) + manifestPath);
            ASSERT_TRUE(mirror && update);
            ASSERT_EQ(mirror->status, 200);
            // Both base paths must serve the same manifest bytes.
            EXPECT_EQ(mirror->body, update->body);
            const QByteArray manifest = Bytes(mirror->body);
            EXPECT_EQ(manifest, catalogue_.manifest(version, platform));

            std::map<QString, DemoFile> expected;
            // The key combines section and key, so one key that appears in two sections gives two
            // entries.
            for (const auto& file : catalogue_.files(version, platform))
                expected.emplace(file.section + file.key, file);
            int entries = 0;
            for (const auto& entry : ReadManifest(manifest)) {
                // The "update" section is not a file line and is not counted.
                if (entry.section == QLatin1String("update")) continue;
                ++entries;
                ASSERT_TRUE(entry.section == QLatin1String("common_client") ||
                            entry.section == QStringLiteral("bin_") + platform)
                    << entry.section;
                // Fields are image MD5, image size, content MD5, content size and installed path,
                // in that order.
                ASSERT_EQ(entry.fields.size(), 5) << entry.key;
                // Manifest keys separate parts with backslashes, and image URLs use slashes.
                const QString imagePath = QString(entry.key).replace(QLatin1Char('\\'), QLatin1Char('/'));
                // Alternate the base paths: both serve the same images.
                const DemoBase base = checked % 2 ? DemoBase::Mirror : DemoBase::UpdateHost;
                const auto image =
                    http.Get(Path(base, version + QLatin1Char('/') + entry.section + QLatin1Char('/') + imagePath));
                ASSERT_TRUE(image) << imagePath;
                ASSERT_EQ(image->status, 200) << imagePath;
                EXPECT_EQ(image->get_header_value("Content-Type"), "application/x-gzip");
                const QByteArray imageBytes = Bytes(image->body);
                EXPECT_EQ(entry.fields[0], Md5Hex(imageBytes)) << imagePath;
                EXPECT_EQ(entry.fields[1], QString::number(imageBytes.size())) << imagePath;
                const auto content = InflateSingleMember(imageBytes);
                ASSERT_TRUE(content) << imagePath << " is not exactly one gzip member";
                EXPECT_EQ(entry.fields[2], Md5Hex(*content)) << imagePath;
                EXPECT_EQ(entry.fields[3], QString::number(content->size())) << imagePath;
                const auto file = expected.find(entry.section + entry.key);
                ASSERT_NE(file, expected.end()) << entry.key;
                EXPECT_EQ(entry.fields[4], file->second.installedPath);
                EXPECT_EQ(*content, catalogue_.content(file->second)) << imagePath;
                ++checked;
            }
            // The number of file lines in the manifest must equal the number of files the
            // catalogue lists for this version and platform.
            EXPECT_EQ(entries, expected.size()) << version << platform;
        }
    }
    EXPECT_EQ(checked, catalogue_.versions().size() * DemoPlatforms().size() * TestOptions().files);
}

TEST_F(DemoServerTest, ListingsLookLikeADirectoryIndexInEitherEncoding) {
    struct Case {
        DemoBase base;
        const char* contentType;
        QByteArray description;  // "Übersicht" in the listing's encoding
    };
    // The mirror listing declares UTF-8; the update host's listing has no charset, and its
    // description bytes differ to match.
    const Case cases[] = {
        {DemoBase::Mirror, "text/html;charset=UTF-8",
         QByteArray("\xc3\x9c"
                    "bersicht")},
        {DemoBase::UpdateHost, "text/html",
         QByteArray("\xdc"
                    "bersicht")},
    };
    auto http = client();
    for (const auto& c : cases) {
        const auto response = http.Get(Path(c.base));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->get_header_value("Content-Type"), c.contentType);
        const QByteArray body = Bytes(response->body);
        QString base = DemoBasePath(c.base);
        // Drops the trailing slash for the title, so ".../client/" becomes "Index of .../client".
        base.chop(1);
        EXPECT_TRUE(body.contains("<title>Index of " + base.toLatin1() + "</title>")) << body.left(300).constData();
        // Two sort links, the parent link, the four version directories and the two files beside
        // them.
        for (const char* link : {"\"?C=N;O=D\"", "\"?C=M;O=A\"", "\"../\"", "\"1000/\"", "\"1001/\"", "\"1002/\"",
                                 "\"1003/\"", "\"README.txt\"", "\"latest.txt\""}) {
            EXPECT_TRUE(body.contains(QByteArray("<a href=") + link)) << link;
        }
        EXPECT_FALSE(body.contains("\"1004/\""));
        EXPECT_TRUE(body.contains(c.description));
    }
}

TEST_F(DemoServerTest, FilesBesideTheVersionsAreServed) {
    auto http = client();
    const auto latest = http.Get(Path(DemoBase::UpdateHost, QStringLiteral("latest.txt")));
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->status, 200);
    // latest.txt names the highest version, with a trailing newline.
    EXPECT_EQ(latest->body, "1003\n");
    const auto readme = http.Get(Path(DemoBase::Mirror, QStringLiteral("README.txt")));
    ASSERT_TRUE(readme);
    EXPECT_EQ(readme->status, 200);
    EXPECT_FALSE(readme->body.empty());
}

TEST_F(DemoServerTest, AnythingElseIsNotFound) {
    const std::string mirror = Path(DemoBase::Mirror);
    const std::string update = Path(DemoBase::UpdateHost);
    // Paths outside both bases, directories below them, unknown versions and platforms, images
    // asked under the wrong name or section, and a ".." path that would reach a real manifest if
    // resolved: all must give 404.
    const std::string paths[] = {
        "/",
        "/pub/hosted/client/updater-images/client",  // the directory without its slash
        "/pub/hosted/client/",
        "/updater-images/",
        mirror + "1000/",
        mirror + "999/client_win64.ini",
        mirror + "1004/client_win64.ini",
        mirror + "1000/client_win128.ini",
        mirror + "1000/client_.ini",
        update + "1000/common_client/nothing.gz",
        update + "1000/bin_win64/bin/start.sh.gz",              // a common file asked in the platform section
        update + "1000/bin_win32/bin/client.exe",               // the installed name is not the image name
        update + "1000/common_client/translations%5Cde.qm.gz",  // URLs use "/" between parts
        update + "index.html",
        update + "archive/",
        "/updater-images/client/../client/1000/client_win64.ini",
    };
    auto http = client();
    for (const auto& path : paths) {
        const auto response = http.Get(path);
        ASSERT_TRUE(response) << path;
        EXPECT_EQ(response->status, 404) << path;
    }
}

TEST_F(DemoServerTest, OneConnectionCarriesManyRequests) {
    // A raw socket so that all requests below go over one TCP connection.
    RawConnection connection(server_.port());
    ASSERT_TRUE(connection.connected());
    const auto files = catalogue_.files(QStringLiteral("1001"), QStringLiteral("win32"));
    for (int i = 0; i < 10; ++i) {
        // Taking ten files relies on each platform having 20.
        const DemoFile& file = files[i];
        const auto [status, body] = connection.get(
            Path(DemoBase::Mirror, QStringLiteral("1001/") + file.section + QLatin1Char('/') + file.imagePath));
        EXPECT_EQ(status, "HTTP/1.1 200 OK") << i;
        EXPECT_EQ(body, catalogue_.image(file)) << i;
    }
    // A 404 in the middle must leave the connection usable for the listing that follows.
    EXPECT_EQ(connection.get(Path(DemoBase::Mirror, QStringLiteral("nothing"))).first, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(connection.get(Path(DemoBase::Mirror)).first, "HTTP/1.1 200 OK");
}

TEST_F(DemoServerTest, ThrottledImageTakesAtLeastItsSizeOverTheRate) {
    DemoFile largest;
    qsizetype largestSize = 0;
    for (const auto& file : catalogue_.files(QStringLiteral("1000"), QStringLiteral("win64"))) {
        if (catalogue_.image(file).size() > largestSize) {
            largest = file;
            largestSize = catalogue_.image(file).size();
        }
    }
    ASSERT_GT(largestSize, 4096);
    // Twice the size per second: half a second at the least.
    server_.setThrottle(2 * largestSize);
    auto http = client();
    const auto started = std::chrono::steady_clock::now();
    const auto response = http.Get(
        Path(DemoBase::UpdateHost, QStringLiteral("1000/") + largest.section + QLatin1Char('/') + largest.imagePath));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(response);
    EXPECT_EQ(Bytes(response->body), catalogue_.image(largest));
    // 450 ms leaves a 50 ms margin below the half second computed above.
    EXPECT_GE(elapsed, std::chrono::milliseconds(450));
}

TEST_F(DemoServerTest, StopCutsOffAThrottledBodyInFlight) {
    const DemoFile file = catalogue_.files(QStringLiteral("1000"), QStringLiteral("win64")).front();
    // At 64 bytes per second the body is still being sent when stop() is called 300 ms later.
    server_.setThrottle(64);  // minutes for the whole image
    std::optional<httplib::Result> result;
    std::thread reader([&] {
        auto http = client();
        result = http.Get(
            Path(DemoBase::Mirror, QStringLiteral("1000/") + file.section + QLatin1Char('/') + file.imagePath));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    server_.stop();
    reader.join();
    ASSERT_TRUE(result);
    // Passes if the request failed or the body arrived short: stop must not let the full image
    // through.
    EXPECT_FALSE(*result && Bytes((*result)->body) == catalogue_.image(file));
    EXPECT_FALSE(server_.isRunning());
}

// A caching proxy in front of many machines keeps an image (public, for a day, with its MD5 as its tag) and asks
// again for a listing or a manifest every time (no-cache), which a matching validator answers with a bodiless 304.
TEST_F(DemoServerTest, ImagesAreCacheableAndDocumentsAreRevalidated) {
    auto http = client();
    const QString version = catalogue_.versions().front();
    const DemoFile file = catalogue_.files(version, QStringLiteral("win32")).front();
    const QString imageMd5 = catalogue_.facts(file).imageMd5;
    // The image is fetched through the update host, but its MD5 comes from the catalogue, so the
    // ETag check does not depend on the body.
    const std::string imagePath = Path(DemoBase::UpdateHost, version + u'/' + file.section + u'/' + file.imagePath);
    const auto image = http.Get(imagePath);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->status, 200);
    EXPECT_EQ(image->get_header_value("Cache-Control"), "public, max-age=86400");
    EXPECT_EQ(image->get_header_value("ETag"), '"' + imageMd5.toStdString() + '"');
    const std::string lastModified = image->get_header_value("Last-Modified");
    EXPECT_TRUE(QString::fromStdString(lastModified)
                    .contains(QRegularExpression(QStringLiteral("^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d (Jan|Feb|Mar|"
                                                                "Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} "
                                                                "\\d\\d:\\d\\d:\\d\\d GMT$"))))
        << lastModified;
    EXPECT_EQ(Md5Hex(Bytes(image->body)), imageMd5);
    // A cache computes a max-age from the answer's Date.
    EXPECT_TRUE(image->has_header("Date"));

    const std::string manifestPath = Path(DemoBase::UpdateHost, version + QStringLiteral("/client_win32.ini"));
    // Both listings and a manifest: each gets no-cache, an ETag made from its own body's MD5, and
    // the same Last-Modified as the image.
    for (const std::string& path : {Path(DemoBase::Mirror), Path(DemoBase::UpdateHost), manifestPath}) {
        SCOPED_TRACE(path);
        const auto document = http.Get(path);
        ASSERT_TRUE(document);
        EXPECT_EQ(document->get_header_value("Cache-Control"), "no-cache");
        EXPECT_EQ(document->get_header_value("ETag"), '"' + Md5Hex(Bytes(document->body)).toStdString() + '"');
        EXPECT_EQ(document->get_header_value("Last-Modified"), lastModified);
    }

    // The validators a cache sends back: a matching tag or date gives a 304 without a body, anything else the whole
    // answer; an image's 304 is no image answer in the figures. Every answer, the 304 too, carries the whole
    // answer's Content-Length: a cache takes a 304's headers into the copy it keeps, and 0 there would empty it.
    const std::string tag = '"' + imageMd5.toStdString() + '"';
    // A matching tag, a weak tag in a list, "*", or a matching date gives 304. A tag that does not
    // match gives 200 even when a matching date is also sent, and an older date gives 200.
    const struct {
        std::string headers;
        const char* status;
    } cases[] = {
        {"If-None-Match: " + tag + "\r\n", "HTTP/1.1 304 Not Modified"},
        {"If-None-Match: \"other\", W/" + tag + "\r\n", "HTTP/1.1 304 Not Modified"},
        {"If-None-Match: *\r\n", "HTTP/1.1 304 Not Modified"},
        {"If-Modified-Since: " + lastModified + "\r\n", "HTTP/1.1 304 Not Modified"},
        {"If-None-Match: \"other\"\r\n", "HTTP/1.1 200 OK"},
        {"If-None-Match: \"other\"\r\nIf-Modified-Since: " + lastModified + "\r\n", "HTTP/1.1 200 OK"},
        {"If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\n", "HTTP/1.1 200 OK"},
    };
    // Counting starts here, so only the three 200 cases above add image answers; the 304s add
    // none.
    server_.resetStats();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers);
        // A new connection for each case, since head() leaves a 200's body unread in the buffer.
        RawConnection connection(server_.port());
        ASSERT_TRUE(connection.connected());
        const QByteArray head = connection.head(imagePath, c.headers);
        EXPECT_TRUE(head.startsWith(c.status)) << head.toStdString();
        EXPECT_TRUE(head.contains("\r\nETag: " + QByteArray::fromStdString(tag) + "\r\n")) << head.toStdString();
        EXPECT_TRUE(head.contains("\r\nContent-Length: " + QByteArray::number(qsizetype(image->body.size())) + "\r\n"))
            << head.toStdString();
        if (head.startsWith("HTTP/1.1 304")) {
            // Nothing follows the 304 on the connection: the next answer starts right after its head.
            EXPECT_EQ(connection.get(Path(DemoBase::Mirror)).first, "HTTP/1.1 200 OK");
        }
    }
    EXPECT_EQ(server_.stats().imageAnswers, 3);
    const auto manifest = http.Get(manifestPath);
    ASSERT_TRUE(manifest);
    RawConnection connection(server_.port());
    // A manifest's own ETag, sent back, must also give 304.
    EXPECT_TRUE(connection.head(manifestPath, "If-None-Match: " + manifest->get_header_value("ETag") + "\r\n")
                    .startsWith("HTTP/1.1 304 Not Modified"));
}

TEST_F(DemoServerTest, NamesItsAddressesForTheHostSettings) {
    const QString port = QString::number(server_.port());
    EXPECT_EQ(server_.hostAndPort(), QStringLiteral("127.0.0.1:") + port);
    EXPECT_EQ(server_.baseUrl(DemoBase::Mirror),
              QStringLiteral("http://127.0.0.1:%1/pub/hosted/client/updater-images/client/").arg(port));
    EXPECT_EQ(server_.baseUrl(DemoBase::UpdateHost),
              QStringLiteral("http://127.0.0.1:%1/updater-images/client/").arg(port));
}

// A second start on a running server throws, and a server asked for a port that is already taken
// throws with this message and stays stopped.
TEST_F(DemoServerTest, RefusesASecondStartAndATakenPort) {
    EXPECT_THROW(server_.start(), Error);
    DemoServer other(catalogue_);
    try {
        other.start(server_.port());
        FAIL() << "no error";
    } catch (const Error& error) {
        EXPECT_EQ(error.message(),
                  QStringLiteral("Der Port %1 auf 127.0.0.1 kann nicht geöffnet werden.").arg(server_.port()));
    }
    EXPECT_FALSE(other.isRunning());
}

TEST_F(DemoServerTest, CanBeStoppedAndStartedAgain) {
    // Calling stop twice is allowed and resets the port to 0; start then listens again.
    server_.stop();
    server_.stop();
    EXPECT_EQ(server_.port(), 0);
    server_.start();
    auto http = client();
    const auto response = http.Get(Path(DemoBase::Mirror));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
}

TEST(DemoServerLog, WritesOneLinePerRequest) {
    const DemoCatalogue catalogue(TestOptions());
    // The callback runs on server threads, so the list is guarded by a mutex.
    std::mutex mutex;
    QStringList lines;
    DemoServerOptions options;
    options.log = [&](const QString& line) {
        const std::lock_guard lock(mutex);
        lines.append(line);
    };
    DemoServer server(catalogue, options);
    server.start();
    httplib::Client http("127.0.0.1", server.port());
    ASSERT_TRUE(http.Get(Path(DemoBase::Mirror)));
    ASSERT_TRUE(http.Get("/missing"));
    server.stop();
    // After sorting, "GET /missing" comes before "GET /pub/..." because 'm' sorts before 'p'.
    lines.sort();  // the line of a request is written after its response, so they may come in either order
    EXPECT_EQ(lines, (QStringList{QStringLiteral("GET /missing 404"),
                                  QStringLiteral("GET ") + DemoBasePath(DemoBase::Mirror) + QStringLiteral(" 200")}));
}
