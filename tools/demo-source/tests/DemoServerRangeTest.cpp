// Byte ranges, cut connections and the sent-bytes figures of the demo source, seen by libcurl on real connections.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <QByteArray>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "DemoCatalogue.h"
#include "DemoServer.h"
#include "DemoTestSupport.h"

using namespace kelvane::demo;

namespace {

// One answer as the client saw it. Every fetch opens a connection of its own.
struct Fetched {
    // CURLE_PARTIAL_FILE here means the connection closed before Content-Length bytes arrived.
    CURLcode code = CURLE_OK;
    long status = 0;
    std::map<std::string, std::string> headers;  // names in lowercase
    QByteArray body;

    // An absent header reads as "(none)", so tests can compare plain strings for absence too.
    std::string header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? std::string("(none)") : it->second;
    }
};

// Write callback. Returning the full byte count tells curl everything was taken; any other value
// would abort the transfer.
size_t KeepBody(char* data, size_t size, size_t count, void* fetched) {
    static_cast<Fetched*>(fetched)->body.append(data, static_cast<qsizetype>(size * count));
    return size * count;
}

// Header callback, called once per line. The status line and the closing blank line have no colon
// and are skipped. The name is lowercased. The value runs from the first non-space after the colon
// up to the trailing CR/LF and is empty if nothing is left. A repeated header keeps only its last
// value.
size_t KeepHeader(char* data, size_t size, size_t count, void* fetched) {
    const std::string line(data, size * count);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::size_t start = line.find_first_not_of(' ', colon + 1);
        const std::size_t end = line.find_last_not_of("\r\n");
        static_cast<Fetched*>(fetched)->headers[name] =
            start == std::string::npos || end < start ? std::string() : line.substr(start, end - start + 1);
    }
    return size * count;
}

// Each call makes a new easy handle, so no connection is reused; the drop tests rely on every
// request opening a connection of its own. The Range header is sent only when given, and method
// replaces the verb, e.g. "DELETE".
Fetched Fetch(const std::string& url, const std::string& range = {}, const char* method = nullptr) {
    Fetched fetched;
    const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    curl_slist* headers = nullptr;
    if (!range.empty()) headers = curl_slist_append(headers, ("Range: " + range).c_str());
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, KeepBody);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &fetched);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, KeepHeader);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &fetched);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
    if (method) curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method);
    fetched.code = curl_easy_perform(curl.get());
    // Read even after a failed transfer; status stays 0 if no response line came.
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &fetched.status);
    // Freed only after perform, because curl uses the list during the transfer.
    curl_slist_free_all(headers);
    return fetched;
}

class DemoServerRanges : public ::testing::Test {
protected:
    // Global init happens once for the suite, before any easy handle exists.
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

    // Starts a server with these options over the test catalogue.
    DemoServer& serve(DemoServerOptions options = {}) {
        // Assigning a new server destroys any previous one. The catalogue is a fixture member, so
        // it outlives every server built on it.
        server_ = std::make_unique<DemoServer>(catalogue_, std::move(options));
        server_->start();
        return *server_;
    }

    std::string url(const DemoFile& file) const {
        return server_->baseUrl(DemoBase::UpdateHost).toStdString() + "1000/" + file.section.toStdString() + "/" +
               file.imagePath.toStdString();
    }
    // The stats path hangs off host and port, not off a base URL.
    std::string statsUrl() const { return "http://" + server_->hostAndPort().toStdString() + DemoServer::kStatsPath; }

    // The version's images, largest first.
    QList<DemoFile> bySize() const {
        QList<DemoFile> files = catalogue_.files(QStringLiteral("1000"), QStringLiteral("win64"));
        // stable_sort keeps catalogue order among equal sizes, so largest() and bySize().at(1)
        // pick the same files on every run.
        std::stable_sort(files.begin(), files.end(), [this](const DemoFile& a, const DemoFile& b) {
            return catalogue_.image(a).size() > catalogue_.image(b).size();
        });
        return files;
    }
    DemoFile largest() const { return bySize().front(); }

    // A fixed seed and one version make every image the same on each run.
    DemoCatalogue catalogue_{DemoOptions{.files = 16, .averageSize = 20000, .seed = 5, .versions = 1}};
    std::unique_ptr<DemoServer> server_;
};

}  // namespace

TEST_F(DemoServerRanges, AnImageAnswersOneByteRangeInPartAndAnythingElseWhole) {
    const DemoFile file = largest();
    const QByteArray image = catalogue_.image(file);
    const qsizetype size = image.size();
    ASSERT_GT(size, 1000);
    const std::string total = "/" + std::to_string(size);
    const auto at = [](qsizetype n) { return std::to_string(n); };
    struct Case {
        std::string range;
        long status;
        std::string contentRange;  // "(none)" when the answer must not have one
        QByteArray body;
    };
    const Case cases[] = {
        {"bytes=100-", 206, "bytes 100-" + at(size - 1) + total, image.mid(100)},
        {"bytes=0-", 206, "bytes 0-" + at(size - 1) + total, image},
        {"bytes=100-199", 206, "bytes 100-199" + total, image.mid(100, 100)},
        {"bytes=7-7", 206, "bytes 7-7" + total, image.mid(7, 1)},
        {"bytes=" + at(size - 1) + "-", 206, "bytes " + at(size - 1) + "-" + at(size - 1) + total, image.right(1)},
        {"bytes=500-" + at(size + 1000), 206, "bytes 500-" + at(size - 1) + total, image.mid(500)},
        {"bytes=" + at(size) + "-", 416, "bytes */" + at(size), {}},
        {"bytes=" + at(size + 5) + "-" + at(size + 9), 416, "bytes */" + at(size), {}},
        {"bytes=-100", 200, "(none)", image},       // a suffix range
        {"bytes=0-5,10-20", 200, "(none)", image},  // several ranges
    };
    // Paced or not, a body is cut to its range the same way.
    for (const std::int64_t throttle : {std::int64_t{0}, std::int64_t{8} << 20}) {
        // Each throttle value gets a fresh server; 8 << 20 is 8 MiB per second.
        serve().setThrottle(throttle);
        for (const auto& c : cases) {
            const Fetched fetched = Fetch(url(file), c.range);
            ASSERT_EQ(fetched.code, CURLE_OK) << c.range << " " << throttle;
            EXPECT_EQ(fetched.status, c.status) << c.range << " " << throttle;
            EXPECT_EQ(fetched.header("content-range"), c.contentRange) << c.range;
            EXPECT_EQ(fetched.header("accept-ranges"), "bytes") << c.range;
            // A 416 answer's body is only a short text, so its type, length and body are not
            // checked.
            if (c.status == 416) continue;  // a short page says why; it is not the image
            EXPECT_EQ(fetched.header("content-type"), "application/x-gzip") << c.range;
            EXPECT_EQ(fetched.header("content-length"), std::to_string(c.body.size())) << c.range;
            EXPECT_EQ(fetched.body, c.body) << c.range << " " << throttle;
        }
    }
}

// Listings and manifests ignore Range and always come whole with 200; a missing image gets 404
// with no Content-Range.
TEST_F(DemoServerRanges, ListingsAndManifestsAreNeverCutToARange) {
    serve();
    const std::string base = server_->baseUrl(DemoBase::Mirror).toStdString();
    const struct {
        std::string url;
        QByteArray body;
    } cases[] = {
        {base, catalogue_.listing(DemoBase::Mirror)},
        {base + "1000/client_win64.ini", catalogue_.manifest(QStringLiteral("1000"), QStringLiteral("win64"))},
    };
    for (const auto& c : cases) {
        const Fetched fetched = Fetch(c.url, "bytes=10-");
        ASSERT_EQ(fetched.code, CURLE_OK) << c.url;
        EXPECT_EQ(fetched.status, 200) << c.url;
        EXPECT_EQ(fetched.header("content-range"), "(none)") << c.url;
        EXPECT_EQ(fetched.body, c.body) << c.url;
    }
    const Fetched missing = Fetch(base + "1000/common_client/nothing.gz", "bytes=10-");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.header("content-range"), "(none)");
}

TEST_F(DemoServerRanges, APartIsPacedLikeAWholeBody) {
    const DemoFile file = largest();
    const QByteArray image = catalogue_.image(file);
    const qsizetype from = image.size() / 2;
    // Twice the part per second: half a second at the least.
    serve().setThrottle(2 * (image.size() - from));
    const auto started = std::chrono::steady_clock::now();
    const Fetched fetched = Fetch(url(file), "bytes=" + std::to_string(from) + "-");
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(fetched.status, 206);
    EXPECT_EQ(fetched.body, image.mid(from));
    EXPECT_GE(elapsed, std::chrono::milliseconds(450));
}

// With ranges off the server sends no Accept-Ranges, answers every range with 200 and the whole
// image, even one past the end, and counts no partial answer.
TEST_F(DemoServerRanges, WithoutRangesEveryImageGoesOutWhole) {
    DemoServerOptions options;
    options.ranges = false;
    serve(options);
    const DemoFile file = largest();
    for (const char* range : {"bytes=100-", "bytes=100-199", "bytes=999999999-"}) {
        const Fetched fetched = Fetch(url(file), range);
        ASSERT_EQ(fetched.code, CURLE_OK) << range;
        EXPECT_EQ(fetched.status, 200) << range;
        EXPECT_EQ(fetched.header("content-range"), "(none)") << range;
        EXPECT_EQ(fetched.header("accept-ranges"), "(none)") << range;
        EXPECT_EQ(fetched.body, catalogue_.image(file)) << range;
    }
    EXPECT_EQ(server_->stats().partialAnswers, 0);
}

// The count runs over every image body on every connection: the byte at each multiple of the interval is the last
// its connection carries, and the next request, on a new connection, goes on from there.
TEST_F(DemoServerRanges, DropCutsTheConnectionRightAfterEachMultipleOfTheInterval) {
    constexpr qsizetype kInterval = 1000;
    DemoServerOptions options;
    options.dropEveryBytes = kInterval;
    serve(options);
    const DemoFile big = largest();
    const QByteArray image = catalogue_.image(big);
    ASSERT_GT(image.size(), 3 * kInterval);

    // The whole image is announced in Content-Length but cut after 1000 bytes, so curl reports a
    // partial file while the status is still 200.
    const Fetched first = Fetch(url(big));
    EXPECT_EQ(first.code, CURLE_PARTIAL_FILE);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.header("content-length"), std::to_string(image.size()));
    EXPECT_EQ(first.body, image.left(kInterval));

    // Resuming at 1000 gives 206 and is cut at the next multiple, 2000, after another 1000 bytes.
    const Fetched resumed = Fetch(url(big), "bytes=" + std::to_string(kInterval) + "-");
    EXPECT_EQ(resumed.code, CURLE_PARTIAL_FILE);
    EXPECT_EQ(resumed.status, 206);
    EXPECT_EQ(resumed.body, image.mid(kInterval, kInterval));

    // 600 bytes of another image fit before the next multiple; the next answer carries the 400 up to it.
    const DemoFile other = bySize().at(1);
    ASSERT_GE(catalogue_.image(other).size(), 600);
    // 600 more bytes bring the running count to 2600, short of 3000, so this answer completes.
    const Fetched small = Fetch(url(other), "bytes=0-599");
    EXPECT_EQ(small.code, CURLE_OK);
    EXPECT_EQ(small.body, catalogue_.image(other).left(600));
    const Fetched next = Fetch(url(big));
    EXPECT_EQ(next.code, CURLE_PARTIAL_FILE);
    // 400 bytes reach 3000, and the connection is cut there.
    EXPECT_EQ(next.body, image.left(400));

    DemoServerStats stats = server_->stats();
    // 1000+1000+600+400 bytes in four answers. The two ranged ones are partial, and three
    // connections were cut.
    EXPECT_EQ(stats.imageBytes, 3 * kInterval);
    EXPECT_EQ(stats.imageAnswers, 4);
    EXPECT_EQ(stats.partialAnswers, 2);
    EXPECT_EQ(stats.cutConnections, 3);

    // Listings, manifests and refused ranges are no image bytes.
    Fetch(server_->baseUrl(DemoBase::Mirror).toStdString());
    Fetch(url(big), "bytes=" + std::to_string(image.size()) + "-");
    // A listing and a refused range add no image bytes, so the count stays at 3000.
    EXPECT_EQ(server_->stats().imageBytes, 3 * kInterval);
}

TEST_F(DemoServerRanges, StatsAreReportedAndResetOverHttp) {
    DemoServerOptions options;
    options.dropEveryBytes = 1000;
    serve(options);
    const DemoFile file = largest();
    const QByteArray image = catalogue_.image(file);
    Fetch(url(file), "bytes=0-299");

    const Fetched report = Fetch(statsUrl());
    EXPECT_EQ(report.status, 200);
    // One line per figure, name then value. 300 bytes in one partial answer did not reach the
    // 1000-byte interval, so nothing was cut.
    EXPECT_EQ(report.body, "image-bytes 300\nimage-answers 1\npartial-answers 1\ncut-connections 0\n");

    // DELETE on the stats path answers 204 and zeroes every figure.
    const Fetched reset = Fetch(statsUrl(), {}, "DELETE");
    EXPECT_EQ(reset.status, 204);
    EXPECT_EQ(Fetch(statsUrl()).body, "image-bytes 0\nimage-answers 0\npartial-answers 0\ncut-connections 0\n");
    // The count the cuts follow starts again too: the next cut comes after a whole interval.
    EXPECT_EQ(Fetch(url(file)).body, image.left(1000));
    EXPECT_EQ(server_->stats().cutConnections, 1);
}
