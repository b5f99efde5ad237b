#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QTemporaryFile>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/Error.h"
#include "platform/HttpClient.h"
#include "platform/ProxySetting.h"
#include "platform/SharedRateLimit.h"
#include "support/ErrorMessageOf.h"
#include "support/RefusingPort.h"
#include "support/ScopedEnvironment.h"
#include "support/TestHttpServer.h"
#include "support/TinyProxy.h"

namespace kelvane {
namespace {

using test::ErrorMessageOf;
using test::RefusingPort;
using test::ScopedEnvironment;
using test::TestHttpServer;
using test::TinyProxy;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A proxy that answers every request, plain or CONNECT, with 407, whatever login it is given (tinyproxy answers a
// wrong login with 401): notes the Proxy-Authorization each request carried.
class LoginRefusingProxy {
public:
    LoginRefusingProxy() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || ::listen(fd_, 8) != 0)
            throw std::runtime_error("cannot listen on a local socket");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int connection = ::accept(fd_, nullptr, nullptr);
                if (connection < 0) return;
                QByteArray request;
                char piece[4096];
                while (!request.contains("\r\n\r\n")) {
                    const ssize_t got = ::recv(connection, piece, sizeof piece, 0);
                    if (got <= 0) break;
                    request.append(piece, got);
                }
                for (const QByteArray& line : request.split('\n'))
                    if (line.toLower().startsWith("proxy-authorization:")) {
                        const std::lock_guard lock(mutex_);
                        logins_.append(line.mid(20).trimmed());
                    }
                const QByteArray answer =
                    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
                    "Content-Length: 0\r\nConnection: close\r\n\r\n";
                (void)::send(connection, answer.constData(), static_cast<size_t>(answer.size()), MSG_NOSIGNAL);
                ::close(connection);
            }
        });
    }
    ~LoginRefusingProxy() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    LoginRefusingProxy(const LoginRefusingProxy&) = delete;
    LoginRefusingProxy& operator=(const LoginRefusingProxy&) = delete;
    QString HostAndPort() const { return QStringLiteral("127.0.0.1:%1").arg(port_); }
    QList<QByteArray> Logins() const {
        const std::lock_guard lock(mutex_);
        return logins_;
    }

private:
    int fd_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    QList<QByteArray> logins_;
};

constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Every test starts from an environment without proxy variables, whatever the machine running it has set.
class ProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : kProxyVariables) environment.Set(name, std::nullopt);
    }

    // Whether the last request the server saw came through tinyproxy, which adds "Via".
    bool LastRequestCameThroughTheProxy() const {
        const auto requests = server.Requests();
        return !requests.empty() && requests.back().Header("Via").contains("tinyproxy");
    }

    ScopedEnvironment environment;
    TestHttpServer server;
    HttpClient client;
};

// --- Which requests take the proxy ---

// A listing, a manifest and an image all go through the proxy that http_proxy names, the image into a file.
TEST_F(ProxyTest, ListingManifestAndImagesGoThroughTheEnvironmentsProxy) {
    KELVANE_SKIP_WITHOUT_TINYPROXY();
    const TinyProxy proxy;
    environment.Set("http_proxy", proxy.Url().toUtf8());
    server.Serve("/updater-images/client/", {.body = "<a href=\"1234/\">1234/</a>"});
    server.Serve("/updater-images/client/1234/client_win32.ini", {.contentType = "text/plain", .body = "[update]\r\n"});
    const QByteArray image(300000, 'i');
    server.Serve("/updater-images/client/1234/common_client/a.gz",
                 {.contentType = "application/x-gzip", .body = image});

    EXPECT_EQ(client.GetText(server.Url("/updater-images/client/")), "<a href=\"1234/\">1234/</a>");
    EXPECT_EQ(client.GetText(server.Url("/updater-images/client/1234/client_win32.ini")), "[update]\r\n");
    QTemporaryFile spool;
    ASSERT_TRUE(spool.open());
    EXPECT_EQ(client.GetToFile(server.Url("/updater-images/client/1234/common_client/a.gz"), spool.handle(), 300000),
              300000);
    ASSERT_TRUE(spool.seek(0));
    EXPECT_EQ(spool.readAll(), image);

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) {
        SCOPED_TRACE(request.path.toStdString());
        EXPECT_TRUE(request.Header("Via").contains("tinyproxy")) << "every request came through the proxy";
        // The request is the client's own, passed on: the same headers reach the server.
        EXPECT_EQ(request.Header("User-Agent"), "Mozilla/3.0 (compatible; Indy Library)");
    }
    EXPECT_TRUE(proxy.Log().contains("GET " + server.Url("/updater-images/client/1234/common_client/a.gz")))
        << proxy.Log().toStdString();
}

struct RouteCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> variables;  // "PROXY" stands for the running proxy's URL
    const char* setting;  // the "Proxy" setting; "PROXY" again for the running proxy
    bool throughProxy;
};

// The environment as curl reads it, and the setting over it: which requests reach the server through the proxy.
TEST_F(ProxyTest, TheEnvironmentIsReadAsCurlReadsItAndTheSettingOverridesIt) {
    KELVANE_SKIP_WITHOUT_TINYPROXY();
    const TinyProxy proxy;
    const RefusingPort nowhere;
    const RouteCase cases[] = {
        {"http_proxy", {{"http_proxy", "PROXY"}}, "", true},
        {"proxy without a scheme", {{"http_proxy", "HOSTPORT"}}, "", true},
        {"upper-case HTTP_PROXY is never read", {{"HTTP_PROXY", "PROXY"}}, "", false},
        {"https_proxy is only for https", {{"https_proxy", "PROXY"}}, "", false},
        {"all_proxy", {{"all_proxy", "PROXY"}}, "", true},
        {"ALL_PROXY", {{"ALL_PROXY", "PROXY"}}, "", true},
        {"http_proxy before all_proxy", {{"http_proxy", "PROXY"}, {"all_proxy", "NOWHERE"}}, "", true},
        {"empty http_proxy counts as unset", {{"http_proxy", ""}, {"all_proxy", "PROXY"}}, "", true},
        {"no_proxy names the host", {{"http_proxy", "PROXY"}, {"no_proxy", "example.org, 127.0.0.1"}}, "", false},
        {"NO_PROXY with a range", {{"http_proxy", "PROXY"}, {"NO_PROXY", "127.0.0.0/8"}}, "", false},
        {"no_proxy *", {{"http_proxy", "PROXY"}, {"no_proxy", "*"}}, "", false},
        {"no_proxy for other hosts", {{"http_proxy", "PROXY"}, {"no_proxy", "example.org,10.0.0.0/8"}}, "", true},
        {"direct ignores the environment", {{"http_proxy", "NOWHERE"}, {"all_proxy", "NOWHERE"}}, "direct", false},
        {"DIRECT in any case", {{"http_proxy", "NOWHERE"}}, "DIRECT", false},
        {"the setting over http_proxy", {{"http_proxy", "NOWHERE"}}, "PROXY", true},
        {"the setting whatever no_proxy says", {{"no_proxy", "*"}}, "PROXY", true},
    };
    const auto value = [&](const char* text) -> QByteArray {
        if (QByteArray(text) == "PROXY") return proxy.Url().toUtf8();
        if (QByteArray(text) == "HOSTPORT") return proxy.HostAndPort().toUtf8();
        if (QByteArray(text) == "NOWHERE") return nowhere.Url().toUtf8();
        return text;
    };
    server.Serve("/page", {.body = "page"});
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnvironment variables;
        for (const auto& [name, text] : c.variables) variables.Set(name, value(text));
        HttpClient fresh;
        fresh.SetProxy(*ProxySetting::Parse(QString::fromUtf8(value(c.setting))));
        EXPECT_EQ(fresh.GetText(server.Url("/page")), "page");
        EXPECT_EQ(LastRequestCameThroughTheProxy(), c.throughProxy);
    }
}

// An https:// URL goes through a tunnel the proxy opens; what fails inside it (here the TLS handshake with a
// plain-HTTP server) is the server's, and named as such.
TEST_F(ProxyTest, HttpsGoesThroughATunnel) {
    KELVANE_SKIP_WITHOUT_TINYPROXY();
    const TinyProxy proxy;
    environment.Set("https_proxy", proxy.Url().toUtf8());
    server.Serve("/plain", {.body = "not TLS"});
    const QString url = QStringLiteral("https://%1/plain").arg(server.HostAndPort());
    EXPECT_EQ(
        ErrorMessageOf([&] { client.GetText(url); }),
        QStringLiteral("Die gesicherte Verbindung (TLS) zu %1 ließ sich nicht aufbauen.").arg(server.HostAndPort()));
    EXPECT_TRUE(proxy.Log().contains("CONNECT " + server.HostAndPort())) << proxy.Log().toStdString();
}

// --- A proxy that cannot be reached or refuses ---

struct FailureCase {
    const char* name;
    const char* variable;  // the environment variable set to the proxy, or null for the setting
    bool https;
};

// Every failure that is the proxy's names the proxy (host:port) and where it was set; none names the server as the
// culprit, and none shows the proxy's password.
TEST_F(ProxyTest, AProxyThatRefusesOrAsksForALoginIsNamedInGerman) {
    KELVANE_SKIP_WITHOUT_TINYPROXY();
    const TinyProxy guarded({.user = "alice", .password = "Geheim-42"});
    const RefusingPort refusing;
    server.Serve("/page", {.body = "page"});
    client.SetTimeouts(10, 10);

    const auto failure = [&](const QString& proxyUrl, const char* variable, bool https) {
        ScopedEnvironment variables;
        if (variable != nullptr) {
            variables.Set(variable, proxyUrl.toUtf8());
            client.SetProxy({});
        } else {
            client.SetProxy(*ProxySetting::Parse(proxyUrl));
        }
        const QString url = (https ? QStringLiteral("https://") : QStringLiteral("http://")) + server.HostAndPort() +
                            QStringLiteral("/page");
        const auto start = Clock::now();
        const QString message = ErrorMessageOf([&] { client.GetText(url); });
        EXPECT_LT(Clock::now() - start, seconds(8)) << "no failure waits for a time-out";
        EXPECT_FALSE(message.contains("Geheim")) << message.toStdString();
        if (!https) {
            EXPECT_FALSE(message.contains(server.HostAndPort())) << message.toStdString();
        }
        return message;
    };
    const QString setting = QStringLiteral("(Einstellung \u201eProxy\u201c)");

    for (const FailureCase& c : {FailureCase{"setting", nullptr, false}, FailureCase{"http_proxy", "http_proxy", false},
                                 FailureCase{"https_proxy", "https_proxy", true}}) {
        SCOPED_TRACE(c.name);
        const QString where =
            c.variable == nullptr ? setting : QStringLiteral("(Umgebungsvariable %1)").arg(QLatin1String(c.variable));
        EXPECT_EQ(failure(refusing.Url(), c.variable, c.https),
                  QStringLiteral("Keine Verbindung zum Proxy %1 %2: er lehnt die Verbindung ab (an diesem Port nimmt "
                                 "kein Dienst Verbindungen an).")
                      .arg(refusing.HostAndPort(), where));
        // 407 to a plain request and to CONNECT alike.
        EXPECT_EQ(failure(guarded.Url(), c.variable, c.https),
                  QStringLiteral("Der Proxy %1 %2 verlangt eine Anmeldung (407): Benutzername und Kennwort gehören in "
                                 "die Proxy-Adresse, http://BENUTZER:KENNWORT@%1.")
                      .arg(guarded.HostAndPort(), where));
        const LoginRefusingProxy insisting;
        const QString wrong = QStringLiteral("http://alice:Geheim-43@%1").arg(insisting.HostAndPort());
        EXPECT_EQ(failure(wrong, c.variable, c.https),
                  QStringLiteral("Der Proxy %1 %2 lehnt die Anmeldung ab (407): Benutzername oder Kennwort in der "
                                 "Proxy-Adresse stimmen nicht.")
                      .arg(insisting.HostAndPort(), where));
        EXPECT_EQ(insisting.Logins(), QList<QByteArray>{"Basic " + QByteArray("alice:Geheim-43").toBase64()})
            << "the login went to the proxy, once";
    }
    EXPECT_EQ(failure(QStringLiteral("http://alice:Geheim-42@kelvane-proxy.invalid:3128"), nullptr, false),
              "Der Proxy kelvane-proxy.invalid:3128 " + setting +
                  " wurde nicht gefunden: der Name lässt sich nicht auflösen.");

    // With the right login the same proxy passes the request on.
    client.SetProxy(*ProxySetting::Parse(QStringLiteral("http://alice:Geheim-42@%1").arg(guarded.HostAndPort())));
    EXPECT_EQ(client.GetText(server.Url("/page")), "page");
    EXPECT_TRUE(LastRequestCameThroughTheProxy());
}

// Whatever the environment holds, no message shows the proxy's password, not even where neither curl nor Kelvane can
// read the value.
TEST_F(ProxyTest, NoMessageShowsTheProxysPassword) {
    server.Serve("/page", {.body = "page"});
    client.SetTimeouts(5, 5);
    for (const char* value : {"socks9://alice:Geheim-42@127.0.0.1:1", "http://alice:Geheim-42@[::1",
                              "http://alice:Geheim-42@127.0.0.1:99999", "alice:Geheim-42@",
                              "http://alice:Geheim-42@kelvane-proxy.invalid:3128"}) {
        SCOPED_TRACE(value);
        ScopedEnvironment variables;
        variables.Set("http_proxy", value);
        const QString message = ErrorMessageOf([&] { client.GetText(server.Url("/page")); });
        EXPECT_FALSE(message.contains("Geheim")) << message.toStdString();
        EXPECT_TRUE(message.contains("(Umgebungsvariable http_proxy)")) << message.toStdString();
    }
    EXPECT_TRUE(server.Requests().empty());
}

// --- no_proxy as curl matches it ---

struct NoProxyCase {
    const char* list;
    const char* host;
    bool matches;
};

TEST(NoProxyTest, MatchesNamesWithTheirSubdomainsAddressesAndRanges) {
    const NoProxyCase cases[] = {
        {"", "example.org", false},
        {"*", "example.org", true},
        {"example.org", "example.org", true},
        {"example.org", "EXAMPLE.org", true},
        {"example.org", "mirror.example.org", true},
        {".example.org", "mirror.example.org", true},
        {".example.org", "example.org", true},
        {"example.org", "badexample.org", false},
        {"mirror.example.org", "example.org", false},
        {"a.test, example.org ,b.test", "example.org", true},
        {"a.test b.test", "b.test", true},
        {"example.org", "example.org.", true},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"127.0.0.0/8", "127.1.2.3", true},
        {"10.0.0.0/8", "127.0.0.1", false},
        {"192.168.1.0/25", "192.168.1.200", false},
        {"::1", "::1", true},
        {"fd00::/8", "fd12:3456::1", true},
        {"fd00::/8", "fe80::1", false},
        {"127.0.0.0/8", "localhost", false},
        {"0.0.0.0/0", "::1", false},
    };
    for (const NoProxyCase& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " / " + c.host);
        EXPECT_EQ(NoProxyMatches(QString::fromLatin1(c.list), QString::fromLatin1(c.host)), c.matches);
    }
}

// --- The rate limit ---

// Two clients that share a limit receive no more together than it allows, however fast the server sends.
TEST(RateLimitTest, ClientsSharingALimitStayUnderItTogether) {
    TestHttpServer server;
    server.Serve("/image.gz", {.contentType = "application/x-gzip", .body = QByteArray(600000, 'x')});
    const auto limit = std::make_shared<SharedRateLimit>(400000);
    HttpClient first;
    HttpClient second;
    first.SetRateLimit(limit);
    second.SetRateLimit(limit);
    const auto start = Clock::now();
    QByteArray a;
    QByteArray b;
    std::thread other([&] { second.GetToStream(server.Url("/image.gz"), b); });
    first.GetToStream(server.Url("/image.gz"), a);
    other.join();
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(a.size(), 600000);
    EXPECT_EQ(b.size(), 600000);
    // 1,200,000 bytes at 400,000 a second take 3 s; at most a piece of each client (100 KiB) and the bucket's
    // quarter second may come early: at least 2.36 s.
    EXPECT_GE(elapsed, milliseconds(2300));
}

// A transfer the limit holds back below the minimum rate is not too slow: only the time it was free to receive
// counts. A server that drips is still too slow under a limit it never reaches.
TEST(RateLimitTest, TheMinimumRateCountsOnlyTheTimeTheLimitLetsATransferReceive) {
    TestHttpServer server;
    // Pieces of 1000 bytes every 300 ms, so the limit of 1000 a second holds the transfer back after the first
    // piece for a second, then for two: longer than the stall time-out, and far below the minimum rate.
    server.Serve("/image.gz", {.contentType = "application/x-gzip",
                               .body = QByteArray(4000, 'x'),
                               .pieceSize = 1000,
                               .pieceDelay = milliseconds(300)});
    server.Serve("/drip", {.body = QByteArray(100000, 'd'), .pieceSize = 1, .pieceDelay = milliseconds(200)});
    HttpClient client;
    client.SetTimeouts(30, 1);
    client.SetMinimumRate(1024);
    client.SetRateLimit(std::make_shared<SharedRateLimit>(1000));
    QByteArray image;
    const auto start = Clock::now();
    client.GetToStream(server.Url("/image.gz"), image);
    EXPECT_EQ(image.size(), 4000);
    EXPECT_GE(Clock::now() - start, milliseconds(1900)) << "the limit held the transfer back";

    client.SetRateLimit(std::make_shared<SharedRateLimit>(100000));
    client.SetTimeouts(30, 2);
    QByteArray drip;
    const QString message = ErrorMessageOf([&] { client.GetToStream(server.Url("/drip"), drip); });
    EXPECT_TRUE(message.endsWith(" Bytes an, weniger als 1024 Bytes je Sekunde.")) << message.toStdString();
}

// A transfer that fails after the limit has held it back, or is stopped while held back, leaves nothing behind for
// the next one.
TEST(RateLimitTest, ATransferEndedUnderTheLimitLeavesTheClientClean) {
    TestHttpServer server;
    QByteArray body(20000, Qt::Uninitialized);
    for (qsizetype i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
    server.Serve(
        "/image.gz",
        {.contentType = "application/x-gzip", .body = body, .pieceSize = 1000, .pieceDelay = milliseconds(20)});
    HttpClient client;
    client.SetRateLimit(std::make_shared<SharedRateLimit>(10000));
    client.SetWorkHandler([](qint64 count) {
        if (count >= 3000) throw Error("genug");
    });
    QByteArray first;
    EXPECT_EQ(ErrorMessageOf([&] { client.GetToStream(server.Url("/image.gz"), first); }), "genug");
    client.SetWorkHandler({});
    QByteArray second;
    client.GetToStream(server.Url("/image.gz"), second);
    EXPECT_TRUE(second == body);

    // A limit far below the body: the transfer is held back when the stop comes.
    client.SetRateLimit(std::make_shared<SharedRateLimit>(2000));
    const auto stopAt = Clock::now() + milliseconds(600);
    client.SetStopCheck([&] { return Clock::now() >= stopAt; });
    QByteArray stopped;
    EXPECT_EQ(ErrorMessageOf([&] { client.GetToStream(server.Url("/image.gz"), stopped); }),
              "Abruf von " + server.Url("/image.gz") + " abgebrochen.");
    client.SetStopCheck({});
    client.SetRateLimit(nullptr);
    QByteArray third;
    client.GetToStream(server.Url("/image.gz"), third);
    EXPECT_TRUE(third == body);
}

}  // namespace
}  // namespace kelvane
