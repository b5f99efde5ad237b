/*
 * Checks TestHttpServer, which records each request it receives and answers scripted paths either
 * with fixed responses or with handlers that build a response from the request. The tests drive it
 * through HttpClient, which throws Error when the server answers a path that was never scripted or
 * cuts a body short. Stop() must return within two seconds in two cases: while a response is
 * stalled mid-body, and while a client still holds its connection open.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "base/Error.h"
#include "platform/HttpClient.h"
#include "support/TestHttpServer.h"

// The test server is a fixture that every HTTP, GUI and end-to-end test leans on; these pin down what they rely on.
namespace kelvane {
namespace {

using test::TestHttpServer;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(HttpTestServerTest, RecordsEveryRequestWithItsTargetAndHeaders) {
    TestHttpServer server;
    server.Serve("/a b", {.body = "spaced"});
    HttpClient client;
    // The client sends the percent-encoded target with a query, and the server matches it to the
    // scripted path "/a b". The recorded request keeps both forms: path holds the decoded path
    // without the query, and target holds the raw text.
    EXPECT_EQ(client.GetText(server.Url("/a%20b?x=1")), "spaced");
    // The GET of an unscripted path fails, but the server still records the request, so the count
    // below is two.
    EXPECT_THROW(client.GetText(server.Url("/unscripted")), Error);

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/a b");
    EXPECT_EQ(requests[0].target, "/a%20b?x=1");
    EXPECT_EQ(requests[0].Header("host"), server.HostAndPort().toUtf8());
    EXPECT_EQ(requests[1].path, "/unscripted");
    // RequestCount counts by decoded path, so the request sent as "/a%20b?x=1" counts for "/a b".
    EXPECT_EQ(server.RequestCount("/a b"), 1);
    server.ClearRequests();
    EXPECT_TRUE(server.Requests().empty());
}

TEST(HttpTestServerTest, HandlerAnswersFromTheRequest) {
    TestHttpServer server;
    // The handler runs for each request and copies the client's own User-Agent header into the
    // body, so the expected text is whatever HttpClient sends.
    server.Serve("/echo", [](const TestHttpServer::Request& request) {
        return TestHttpServer::Response{.contentType = "text/plain", .body = request.Header("User-Agent")};
    });
    HttpClient client;
    EXPECT_EQ(client.GetText(server.Url("/echo")), "Mozilla/3.0 (compatible; Indy Library)");
}

TEST(HttpTestServerTest, StopsPromptlyWithAStalledResponseInFlight) {
    TestHttpServer server;
    // The 1000-byte body stops at the point set by stallAfter, so the GET cannot finish until the
    // server gives up on the connection.
    server.Serve("/stall", {.body = QByteArray(1000, 'x'), .stallAfter = 10});
    auto transfer = std::async(std::launch::async, [&] {
        HttpClient client;
        try {
            client.GetText(server.Url("/stall"));
        } catch (const Error&) {
            return true;
        }
        return false;
    });
    while (server.RequestCount("/stall") == 0) std::this_thread::sleep_for(milliseconds(5));
    std::this_thread::sleep_for(milliseconds(100));

    const auto start = Clock::now();
    server.Stop();
    EXPECT_LT(Clock::now() - start, seconds(2));
    // If the transfer thread never returns, the test fails here rather than hanging in the
    // future's destructor.
    ASSERT_EQ(transfer.wait_for(seconds(5)), std::future_status::ready);
    // A body cut off by Stop must make GetText throw, which is what makes the lambda return true.
    EXPECT_TRUE(transfer.get()) << "the cut-off body fails the GET";
}

TEST(HttpTestServerTest, StopsPromptlyWhileAClientKeepsItsConnectionOpen) {
    // The client is declared before the server, so it outlives it and its connection is still open
    // during Stop and the server's destruction.
    HttpClient client;
    TestHttpServer server;
    server.Serve("/page", {.body = "x"});
    client.GetText(server.Url("/page"));

    const auto start = Clock::now();
    server.Stop();
    EXPECT_LT(Clock::now() - start, seconds(2));
}

}  // namespace
}  // namespace kelvane
