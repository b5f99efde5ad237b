#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <atomic>
#include <memory>

#include "core/install/ImageCache.h"
#include "core/install/ImageDownloads.h"
#include "core/install/InstallPlan.h"
#include "platform/HttpClient.h"
#include "platform/IniFile.h"
#include "support/ErrorMessageOf.h"
#include "support/GzipMembers.h"
#include "support/TempTree.h"
#include "support/TestHttpServer.h"

namespace kelvane {
namespace {

using std::chrono::milliseconds;
using test::TempTree;
using test::TestHttpServer;

const QString kSuccess = QStringLiteral("(no error)");

QString Md5Hex(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// One row: its file, the content it must get, and its image as the server holds it.
struct Row {
    QString path;
    QByteArray content;
    QByteArray image;
};

Row MakeRow(const QString& path, qsizetype size, std::uint32_t seed) {
    const QByteArray content = test::NoiseContent(size, seed);
    return {path, content, test::ZlibGzipMember(content)};
}

// Installs through the engine the window and kelvane-cli share, against a real server, into a real directory,
// with the image cache in a directory of its own.
class ImageDownloadsTest : public ::testing::Test {
protected:
    static QString ImagePath(const QString& version, const Row& row) {
        return QStringLiteral("/images/%1/common_client/%2.gz").arg(version, row.path);
    }

    // Serves every row's image whole (with ranges) unless a test serves it otherwise afterwards.
    void Serve(const QString& version, const std::vector<Row>& rows) {
        for (const Row& row : rows)
            server.Serve(ImagePath(version, row), TestHttpServer::Response{.body = row.image, .acceptRanges = true});
    }

    InstallPlan Plan(const QString& version, const std::vector<Row>& rows) const {
        std::vector<InstallRow> install;
        for (const Row& row : rows)
            install.push_back({row.path, QStringLiteral("common_client"), row.path + QStringLiteral(".gz"),
                               QString::number(row.image.size()), QString::number(row.content.size()),
                               Md5Hex(row.content), Md5Hex(row.image)});
        return PlanInstall(install, tree.Root(), server.Url(QStringLiteral("/images/")), version);
    }

    // Returns the failure's message, kSuccess when there is none. The pauses before retries are short here; their
    // length is the engine's business, tested below once with its real first pause.
    QString Install(const QString& version, const std::vector<Row>& rows, std::size_t workers = 1,
                    milliseconds firstRetryDelay = milliseconds(10),
                    const std::function<void(const DownloadStatus&)>& alsoObserve = {}) {
        const InstallPlan plan = Plan(version, rows);
        std::vector<std::unique_ptr<HttpClient>> owned;
        std::vector<HttpClient*> clients;
        for (std::size_t w = 0; w < workers; ++w) clients.push_back(owned.emplace_back(new HttpClient).get());
        const DownloadOptions options{
            .cache = useCache ? &cache : nullptr, .retries = 3, .firstRetryDelay = firstRetryDelay, .cancel = &cancel};
        return test::ErrorMessageOf([&] {
            InstallImages(
                plan, clients, options,
                [&](const DownloadStatus& status) {
                    for (const RetryNotice& retry : status.retries) retries.push_back(retry);
                    lastStatus = status;
                    if (alsoObserve) alsoObserve(status);
                },
                milliseconds(5));
        });
    }

    void ExpectInstalled(const std::vector<Row>& rows) {
        for (const Row& row : rows) EXPECT_EQ(tree.Read(row.path), row.content) << row.path.toStdString();
    }

    QList<QByteArray> RangesAsked(const QString& path) const {
        QList<QByteArray> ranges;
        for (const TestHttpServer::Request& request : server.Requests())
            if (request.path == path.toUtf8()) ranges << request.Header("Range");
        return ranges;
    }

    int ImageRequests() const { return static_cast<int>(server.Requests().size()); }

    TestHttpServer server;
    TempTree tree;
    TempTree cacheHome;
    bool useCache = true;
    ImageCache cache{cacheHome.Path(QStringLiteral("images")), std::int64_t{64} << 20};
    std::vector<RetryNotice> retries;
    DownloadStatus lastStatus;
    std::atomic<bool> cancel{false};
};

// A connection cut mid-body is tried again, asking only for the missing bytes, and the file comes out whole.
TEST_F(ImageDownloadsTest, ACutConnectionResumesWithARangeRequest) {
    const Row row = MakeRow(QStringLiteral("big.dat"), 300000, 1);
    const QString path = ImagePath(QStringLiteral("1"), row);
    std::atomic<int> asked{0};
    server.Serve(path, [&](const TestHttpServer::Request&) {
        TestHttpServer::Response response{.body = row.image, .acceptRanges = true};
        if (asked++ == 0) response.dropAfter = 100000;
        return response;
    });

    EXPECT_EQ(Install(QStringLiteral("1"), {row}), kSuccess);

    ExpectInstalled({row});
    EXPECT_EQ(RangesAsked(path), (QList<QByteArray>{QByteArray(), "bytes=100000-"}));
    ASSERT_EQ(retries.size(), 1u);
    EXPECT_EQ(retries[0].image, 0u);
    EXPECT_EQ(retries[0].attempt, 2);
    EXPECT_EQ(retries[0].attempts, 4);
    EXPECT_EQ(lastStatus.bytesReceived, row.image.size());
}

// A line that cuts every connection after some bytes: each cut goes again at once and asks for the rest, however
// often it comes (up to the retries), so workers are never left waiting while nothing transfers.
TEST_F(ImageDownloadsTest, EveryCutAfterArrivingBytesGoesAgainAtOnce) {
    const Row row = MakeRow(QStringLiteral("big.dat"), 400000, 5);
    const QString path = ImagePath(QStringLiteral("1"), row);
    std::atomic<int> asked{0};
    server.Serve(path, [&](const TestHttpServer::Request&) {
        TestHttpServer::Response response{.body = row.image, .acceptRanges = true};
        if (asked++ < 3) response.dropAfter = 100000;
        return response;
    });

    EXPECT_EQ(Install(QStringLiteral("1"), {row}), kSuccess);

    ExpectInstalled({row});
    EXPECT_EQ(RangesAsked(path),
              (QList<QByteArray>{QByteArray(), "bytes=100000-", "bytes=200000-", "bytes=300000-"}));
    ASSERT_EQ(retries.size(), 3u);
    for (std::size_t i = 0; i < retries.size(); ++i) {
        EXPECT_EQ(retries[i].attempt, static_cast<int>(i) + 2);
        EXPECT_EQ(retries[i].delay, milliseconds(0));
    }
}

// A connection that is cut again before a byte arrived is no longer the line alone: that retry waits.
TEST_F(ImageDownloadsTest, ACutWithoutArrivingBytesWaitsBeforeItsRetry) {
    const Row row = MakeRow(QStringLiteral("big.dat"), 300000, 6);
    const QString path = ImagePath(QStringLiteral("1"), row);
    std::atomic<int> asked{0};
    server.Serve(path, [&](const TestHttpServer::Request&) {
        TestHttpServer::Response response{.body = row.image, .acceptRanges = true};
        const int attempt = asked++;
        if (attempt == 0) response.dropAfter = 100000;
        if (attempt == 1) response.dropAfter = 0;
        return response;
    });

    EXPECT_EQ(Install(QStringLiteral("1"), {row}), kSuccess);

    ExpectInstalled({row});
    EXPECT_EQ(RangesAsked(path), (QList<QByteArray>{QByteArray(), "bytes=100000-", "bytes=100000-"}));
    ASSERT_EQ(retries.size(), 2u);
    EXPECT_EQ(retries[0].delay, milliseconds(0));
    EXPECT_GE(retries[1].delay, milliseconds(5));  // the first pause, 10 ms here, with its spread
    EXPECT_LE(retries[1].delay, milliseconds(15));
}

// Answers that do not continue the bytes already there make the image start again from its first byte.
TEST_F(ImageDownloadsTest, AnAnswerThatDoesNotContinueRestartsTheImage) {
    const Row row = MakeRow(QStringLiteral("big.dat"), 200000, 2);
    const QByteArray half = row.image.left(row.image.size() / 2);
    const struct {
        const char* what;
        std::function<TestHttpServer::Response(int attempt)> answer;
        QList<QByteArray> ranges;
    } cases[] = {
        {"a server without ranges sends the whole body again",
         [&](int attempt) {
             TestHttpServer::Response response{.body = row.image};
             if (attempt == 0) response.dropAfter = half.size();
             return response;
         },
         {QByteArray(), "bytes=" + QByteArray::number(half.size()) + "-"}},
        {"a 206 from another position is dropped, the next attempt asks for everything",
         [&](int attempt) {
             TestHttpServer::Response response{.body = row.image};
             if (attempt == 0) response.dropAfter = half.size();
             if (attempt == 1)
                 response = {.status = 206,
                             .body = row.image.mid(10),
                             .headers = {{"Content-Range", "bytes 10-" + QByteArray::number(row.image.size() - 1) +
                                                               "/" + QByteArray::number(row.image.size())}}};
             return response;
         },
         {QByteArray(), "bytes=" + QByteArray::number(half.size()) + "-", QByteArray()}},
        {"a 416 is dropped, the next attempt asks for everything",
         [&](int attempt) {
             TestHttpServer::Response response{.body = row.image};
             if (attempt == 0) response.dropAfter = half.size();
             if (attempt == 1) response = {.status = 416, .body = ""};
             return response;
         },
         {QByteArray(), "bytes=" + QByteArray::number(half.size()) + "-", QByteArray()}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString version = QString::number(++n);
        const QString path = ImagePath(version, row);
        auto asked = std::make_shared<std::atomic<int>>(0);
        server.Serve(path, [&, asked](const TestHttpServer::Request&) { return c.answer((*asked)++); });
        EXPECT_EQ(Install(version, {row}), kSuccess);
        ExpectInstalled({row});
        EXPECT_EQ(RangesAsked(path), c.ranges);
        cache.Clear();
    }
}

// A 5xx is tried again; what is not worth asking again is asked once: a 4xx, a redirect, a body past its
// listed size.
TEST_F(ImageDownloadsTest, RetriesServerErrorsButNotWhatCannotPass) {
    const Row row = MakeRow(QStringLiteral("a.dat"), 5000, 3);
    const QString flaky = ImagePath(QStringLiteral("1"), row);
    std::atomic<int> asked{0};
    server.Serve(flaky, [&](const TestHttpServer::Request&) {
        return asked++ < 2 ? TestHttpServer::Response{.status = 503, .body = "busy"}
                           : TestHttpServer::Response{.body = row.image};
    });
    EXPECT_EQ(Install(QStringLiteral("1"), {row}), kSuccess);
    ExpectInstalled({row});
    EXPECT_EQ(server.RequestCount(flaky.toUtf8()), 3);
    EXPECT_EQ(retries.size(), 2u);

    const struct {
        const char* what;
        TestHttpServer::Response response;
        QString message;
    } once[] = {
        {"404", {.status = 404, .body = "gone"}, QStringLiteral("HTTP/1.1 404 Not Found")},
        {"redirect",
         {.status = 302, .body = "", .headers = {{"Location", "/elsewhere"}}},
         QStringLiteral("HTTP/1.1 302 Found")},
        {"too long", {.body = row.image + row.image}, QString()},
    };
    useCache = false;  // it holds the image now
    int n = 1;
    for (const auto& c : once) {
        SCOPED_TRACE(c.what);
        const QString version = QString::number(++n);
        const QString path = ImagePath(version, row);
        server.Serve(path, c.response);
        retries.clear();
        const QString message = Install(version, {row});
        if (c.message.isEmpty())  // too long: the message names the URL first
            EXPECT_TRUE(message.endsWith(
                QStringLiteral("Die Antwort ist länger als die erwarteten %1 Bytes.").arg(row.image.size())))
                << message.toStdString();
        else
            EXPECT_EQ(message, c.message);
        EXPECT_EQ(server.RequestCount(path.toUtf8()), 1);
        EXPECT_TRUE(retries.empty());
    }
}

// A server that keeps failing fails once its retries are used up, with the last failure's message, and nothing is
// written; the pauses are the real ones, about 1 s and 2 s (1 s, 2 s, 4 s would take 7 s, so two retries are allowed).
TEST_F(ImageDownloadsTest, GivesUpAfterItsRetriesWithNothingWritten) {
    const Row row = MakeRow(QStringLiteral("a.dat"), 50000, 4);
    tree.Write(QStringLiteral("a.dat"), "old");
    const QString path = ImagePath(QStringLiteral("1"), row);
    server.Serve(path, TestHttpServer::Response{.status = 500, .body = "broken"});
    const InstallPlan plan = Plan(QStringLiteral("1"), {row});
    HttpClient client;
    std::vector<RetryNotice> seen;
    const QString message = test::ErrorMessageOf([&] {
        InstallImages(
            plan, {&client}, {.retries = 2},
            [&](const DownloadStatus& status) {
                seen.insert(seen.end(), status.retries.begin(), status.retries.end());
            },
            milliseconds(5));
    });
    EXPECT_EQ(message, QStringLiteral("HTTP/1.1 500 Internal Server Error"));
    EXPECT_EQ(server.RequestCount(path.toUtf8()), 3);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_GE(seen[0].delay, milliseconds(500));
    EXPECT_LE(seen[0].delay, milliseconds(1500));
    EXPECT_GE(seen[1].delay, milliseconds(1000));
    EXPECT_LE(seen[1].delay, milliseconds(3000));
    EXPECT_EQ(seen[1].attempt, 3);
    EXPECT_EQ(seen[1].reason, QStringLiteral("HTTP/1.1 500 Internal Server Error"));
    EXPECT_EQ(tree.Read(QStringLiteral("a.dat")), "old");
}

// The pauses before retries: a dropped connection goes again at once the first time, every other pause doubles from
// the first with a random spread of half of it either way, never past 60 s.
TEST(RetryPauseTest, PausesDoubleWithASpreadAndADroppedConnectionFirstGoesAtOnce) {
    const struct {
        int attempt;
        bool dropped;
        int pausesTaken;
        double random;
        milliseconds expected;
    } cases[] = {
        {1, true, 0, 0.7, milliseconds(0)},        {1, false, 0, 0.5, milliseconds(1000)},
        {1, false, 0, 0.0, milliseconds(500)},     {1, false, 0, 0.999, milliseconds(1499)},
        {2, true, 0, 0.5, milliseconds(1000)},     {3, true, 1, 0.5, milliseconds(2000)},
        {3, false, 2, 0.5, milliseconds(4000)},    {4, false, 3, 0.0, milliseconds(4000)},
        {11, false, 10, 0.5, milliseconds(60000)}, {11, false, 30, 1.0, milliseconds(60000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.attempt << (c.dropped ? " dropped " : " ") << c.pausesTaken << " "
                                        << c.random);
        EXPECT_EQ(RetryPause(c.attempt, c.dropped, c.pausesTaken, milliseconds(1000), c.random), c.expected);
    }
}

// After a failure at image 3 of 5 the next install asks only for images 3 to 5: the first two come from the cache.
TEST_F(ImageDownloadsTest, ARetriedInstallFetchesOnlyWhatItLacks) {
    std::vector<Row> rows;
    for (int i = 0; i < 5; ++i) rows.push_back(MakeRow(QStringLiteral("f%1.dat").arg(i), 20000, 10 + i));
    Serve(QStringLiteral("1"), rows);
    server.Serve(ImagePath(QStringLiteral("1"), rows[2]), TestHttpServer::Response{.status = 404, .body = ""});
    EXPECT_EQ(Install(QStringLiteral("1"), rows), QStringLiteral("HTTP/1.1 404 Not Found"));
    EXPECT_EQ(tree.Entries(), QStringList());

    Serve(QStringLiteral("1"), rows);
    server.ClearRequests();
    EXPECT_EQ(Install(QStringLiteral("1"), rows), kSuccess);
    ExpectInstalled(rows);
    QStringList asked;
    for (const TestHttpServer::Request& request : server.Requests()) asked << QString::fromUtf8(request.path);
    EXPECT_EQ(asked, (QStringList{ImagePath(QStringLiteral("1"), rows[2]), ImagePath(QStringLiteral("1"), rows[3]),
                                  ImagePath(QStringLiteral("1"), rows[4])}));
}

// Back and forth between two versions: the second time round nothing is asked for, with one worker or four.
TEST_F(ImageDownloadsTest, GoingBackAndForthBetweenVersionsAsksForNothingTheSecondTime) {
    for (const std::size_t workers : {1u, 4u}) {
        SCOPED_TRACE(workers);
        cache.Clear();
        const auto seed = static_cast<std::uint32_t>(100 * workers);
        std::vector<Row> older, newer;
        for (int i = 0; i < 4; ++i) {
            older.push_back(MakeRow(QStringLiteral("f%1.dat").arg(i), 30000, seed + i));
            newer.push_back(MakeRow(QStringLiteral("f%1.dat").arg(i), 30000, seed + 50 + i));
        }
        Serve(QStringLiteral("1"), older);
        Serve(QStringLiteral("2"), newer);
        server.ClearRequests();
        EXPECT_EQ(Install(QStringLiteral("2"), newer, workers), kSuccess);
        EXPECT_EQ(Install(QStringLiteral("1"), older, workers), kSuccess);
        EXPECT_EQ(ImageRequests(), 8);
        server.ClearRequests();
        EXPECT_EQ(Install(QStringLiteral("2"), newer, workers), kSuccess);
        ExpectInstalled(newer);
        EXPECT_EQ(Install(QStringLiteral("1"), older, workers), kSuccess);
        ExpectInstalled(older);
        EXPECT_EQ(ImageRequests(), 0);
        // Cached images count whole at once.
        EXPECT_EQ(lastStatus.filesDone, older.size());
    }
}

// A cached image whose bytes no longer have the listed MD5 (or size) is fetched again and replaced.
TEST_F(ImageDownloadsTest, ADamagedCachedImageIsFetchedAgain) {
    const std::vector<Row> rows = {MakeRow(QStringLiteral("a.dat"), 20000, 7),
                                   MakeRow(QStringLiteral("b.dat"), 20000, 8)};
    Serve(QStringLiteral("1"), rows);
    ASSERT_EQ(Install(QStringLiteral("1"), rows), kSuccess);
    const QString first = cache.Directory() + u'/' + *ImageCache::NameFor(Md5Hex(rows[0].image), rows[0].image.size());
    const QString second = cache.Directory() + u'/' + *ImageCache::NameFor(Md5Hex(rows[1].image), rows[1].image.size());
    QByteArray flipped = rows[0].image;
    flipped[100] = static_cast<char>(flipped[100] ^ 0x20);
    for (const auto& [path, bytes] : {std::pair{first, flipped}, std::pair{second, rows[1].image.left(50)}}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
    server.ClearRequests();
    tree.Write(QStringLiteral("a.dat"), "old");
    tree.Write(QStringLiteral("b.dat"), "old");

    EXPECT_EQ(Install(QStringLiteral("1"), rows), kSuccess);
    ExpectInstalled(rows);
    EXPECT_EQ(ImageRequests(), 2);
    server.ClearRequests();
    EXPECT_EQ(Install(QStringLiteral("1"), rows), kSuccess);
    EXPECT_EQ(ImageRequests(), 0);
}

// The cache keeps at most its limit, dropping the images used least recently.
TEST_F(ImageDownloadsTest, TheCacheStaysUnderItsBound) {
    std::vector<Row> rows;
    for (int i = 0; i < 8; ++i) rows.push_back(MakeRow(QStringLiteral("f%1.dat").arg(i), 40000, 30 + i));
    const std::int64_t imageSize = rows[0].image.size();
    ImageCache small(cacheHome.Path(QStringLiteral("small")), 3 * imageSize + imageSize / 2);
    Serve(QStringLiteral("1"), rows);
    const InstallPlan plan = Plan(QStringLiteral("1"), rows);
    HttpClient client;
    InstallImages(plan, {&client}, {.cache = &small}, {}, milliseconds(5));
    ExpectInstalled(rows);
    const ImageCache::Usage usage = small.Measure();
    EXPECT_EQ(usage.files, 3);
    EXPECT_LE(usage.bytes, small.LimitBytes());
    // The three kept are the last three fetched.
    server.ClearRequests();
    const std::vector<Row> lastThree(rows.end() - 3, rows.end());
    InstallImages(Plan(QStringLiteral("1"), lastThree), {&client}, {.cache = &small}, {}, milliseconds(5));
    EXPECT_EQ(ImageRequests(), 0);
    InstallImages(Plan(QStringLiteral("1"), {rows[0]}), {&client}, {.cache = &small}, {}, milliseconds(5));
    EXPECT_EQ(ImageRequests(), 1);
    EXPECT_EQ(small.Measure().files, 3);
}

// With four workers the failure reported is still the first in list order, nothing is written, and a retry
// pause of a later image does not hold the end of the install.
TEST_F(ImageDownloadsTest, AFailureEndsTheParallelDownloadsWithNothingWritten) {
    std::vector<Row> rows;
    for (int i = 0; i < 6; ++i) rows.push_back(MakeRow(QStringLiteral("d%1/f.dat").arg(i), 20000, 60 + i));
    Serve(QStringLiteral("1"), rows);
    server.Serve(ImagePath(QStringLiteral("1"), rows[1]),
                 TestHttpServer::Response{.status = 404, .body = "", .delayBeforeHeaders = milliseconds(200)});
    server.Serve(ImagePath(QStringLiteral("1"), rows[3]), TestHttpServer::Response{.status = 503, .body = ""});
    useCache = false;
    EXPECT_EQ(Install(QStringLiteral("1"), rows, 4, milliseconds(60'000)), QStringLiteral("HTTP/1.1 404 Not Found"));
    // Only the directories a one-by-one install would have made by then.
    EXPECT_EQ(tree.Entries(), (QStringList{QStringLiteral("d0"), QStringLiteral("d1")}));
    EXPECT_TRUE(tree.Entries(QStringLiteral("d0")).isEmpty());
}

// Several images are unpacked at once, yet a bad image fails its row as one unpacker would have it: the failure told
// is that of the first bad row in list order, the rows before it are installed and every row from it on stays as it
// was, wherever the bad rows lie and whichever of them is found bad first (the first bad row is large, so a later
// one tends to be found bad before it; the large rows are streamed rather than read whole).
TEST_F(ImageDownloadsTest, ABadImageFailsItsRowWhateverIsUnpackedBesideIt) {
    useCache = false;
    const std::vector<std::vector<int>> cases{{0}, {2}, {5}, {2, 4}, {1, 5}, {3, 4}};
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const QString version = QString::number(c + 1);
        std::vector<Row> rows;
        const int first = cases[c].front();
        for (int i = 0; i < 6; ++i) {
            const qsizetype size = i == first ? 1500000 : i == 0 ? 600000 : 20000;
            rows.push_back(MakeRow(QStringLiteral("case%1/f%2.dat").arg(c).arg(i), size, 200 + 10 * c + i));
            tree.Write(rows.back().path, "old");
        }
        Serve(version, rows);
        for (const int bad : cases[c]) {
            const QByteArray other = test::ZlibGzipMember(test::NoiseContent(rows[bad].content.size(), 999));
            server.Serve(ImagePath(version, rows[bad]), TestHttpServer::Response{.body = other});
        }
        const QString message = Install(version, rows, 4);
        EXPECT_TRUE(message.startsWith(QStringLiteral("Der entpackte Inhalt von %1 hat die MD5-Prüfsumme ")
                                           .arg(QDir::toNativeSeparators(tree.Path(rows[first].path)))))
            << "case " << c << ": " << message.toStdString();
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(tree.Read(rows[i].path), i < first ? rows[i].content : QByteArray("old"))
                << "case " << c << ", row " << i;
        EXPECT_EQ(tree.Entries(QStringLiteral("case%1").arg(c)).size(), 6) << "case " << c;
    }
}

// The first image that fails for good ends every other transfer at once, also those that receive nothing (stalled,
// or before their headers) and those waiting to be tried again: the install does not wait for their time-outs.
TEST_F(ImageDownloadsTest, AFailureEndsStalledTransfersAtOnce) {
    std::vector<Row> rows;
    for (int i = 0; i < 5; ++i) rows.push_back(MakeRow(QStringLiteral("s%1.dat").arg(i), 20000, 80 + i));
    Serve(QStringLiteral("1"), rows);
    server.Serve(ImagePath(QStringLiteral("1"), rows[0]),
                 TestHttpServer::Response{.status = 404, .body = "", .delayBeforeHeaders = milliseconds(300)});
    server.Serve(ImagePath(QStringLiteral("1"), rows[1]),
                 TestHttpServer::Response{.body = rows[1].image, .stallAfter = 100});
    server.Serve(ImagePath(QStringLiteral("1"), rows[2]),
                 TestHttpServer::Response{.body = rows[2].image, .delayBeforeHeaders = milliseconds(120'000)});
    server.Serve(ImagePath(QStringLiteral("1"), rows[3]), TestHttpServer::Response{.status = 503, .body = ""});
    useCache = false;
    const auto started = std::chrono::steady_clock::now();
    // Stall and retry times far beyond the test's patience: only the stop can end it in time.
    EXPECT_EQ(Install(QStringLiteral("1"), rows, 4, milliseconds(120'000)), QStringLiteral("HTTP/1.1 404 Not Found"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(tree.Entries(), QStringList());
    EXPECT_EQ(server.RequestCount(ImagePath(QStringLiteral("1"), rows[4]).toUtf8()), 0);
}

// A cancel during the downloads ends every transfer, writes nothing, and is told apart from a failure.
TEST_F(ImageDownloadsTest, ACancelEndsTheDownloadsWithNothingWritten) {
    tree.Write(QStringLiteral("c0.dat"), "old");
    std::vector<Row> rows;
    for (int i = 0; i < 6; ++i) rows.push_back(MakeRow(QStringLiteral("c%1.dat").arg(i), 40000, 90 + i));
    for (const Row& row : rows)
        server.Serve(ImagePath(QStringLiteral("1"), row),
                     TestHttpServer::Response{.body = row.image, .pieceSize = 1000, .pieceDelay = milliseconds(100)});
    useCache = false;
    const QString message = Install(QStringLiteral("1"), rows, 2, milliseconds(10), [&](const DownloadStatus& status) {
        if (status.bytesReceived > 0) cancel = true;
    });
    EXPECT_EQ(message, InstallCancelled().message());
    EXPECT_EQ(tree.Entries(), QStringList{QStringLiteral("c0.dat")});
    EXPECT_EQ(tree.Read(QStringLiteral("c0.dat")), "old");
    // Two transfers had begun; none after the cancel.
    EXPECT_EQ(ImageRequests(), 2);
}

// The clients of one install share the first one's rate limit (so it bounds their sum) and its proxy (so what was
// given for this run, not only what the settings say, goes for every download).
TEST(DownloadClientsTest, FurtherClientsShareTheFirstOnesLimitAndProxy) {
    const TempTree tree;
    const IniFile settings(tree.Write(QStringLiteral("Kelvane.ini"), "[Kelvane]\r\nStallTimeout=9\r\nMaxRate=1M\r\n"));
    HttpClient first;
    const auto limit = std::make_shared<SharedRateLimit>(300000);
    first.SetRateLimit(limit);
    first.SetProxy({ProxySetting::Kind::Direct, {}});
    const DownloadClients clients(first, 4, 10, settings);
    ASSERT_EQ(clients.All().size(), 4u);
    EXPECT_EQ(clients.All().front(), &first);
    for (const HttpClient* client : clients.All()) {
        EXPECT_EQ(client->RateLimit(), limit);
        EXPECT_EQ(client->Proxy().kind, ProxySetting::Kind::Direct);
    }
    EXPECT_EQ(clients.All().back()->StallTimeoutSeconds(), 9);
}

}  // namespace
}  // namespace kelvane
