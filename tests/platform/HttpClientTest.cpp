#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QtGlobal>
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/Error.h"
#include "core/source/UpdateUrls.h"
#include "platform/HttpClient.h"
#include "support/Digests.h"
#include "support/TestHttpServer.h"

namespace kelvane {
namespace {

using test::TestHttpServer;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The message of the kelvane::Error that action throws; fails the test when it throws nothing or something else.
template <typename Action>
QString ErrorMessage(Action&& action) {
    // Only kelvane::Error is caught here; any other exception leaves ErrorMessage and reaches the
    // test as it is.
    try {
        action();
    } catch (const Error& error) {
        return error.message();
    }
    // Reached only when action returned normally; the empty message returned next also makes any
    // comparison with a non-empty expected text fail.
    ADD_FAILURE() << "expected a kelvane::Error";
    return {};
}

// Gives the same bytes for the same size on every call, so a body served in one place can be
// compared with a Pattern of the same size made elsewhere, as the exact-ceiling case does with
// Pattern(100000).
QByteArray Pattern(qsizetype size) {
    // Qt::Uninitialized skips zero-filling, because the loop writes every byte.
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 state = 12345;
    for (char& byte : bytes) {
        // A linear congruential step on unsigned 32-bit values; the overflow wraps modulo 2^32,
        // which is defined for unsigned types.
        state = state * 1664525u + 1013904223u;
        // Keeps the top eight bits of the 32-bit state for each byte.
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// A TCP socket on 127.0.0.1 that is bound but not listening: connecting to its port is refused.
class RefusingPort {
public:
    // The socket is created before the body runs; its result is checked in the condition below,
    // before bind uses it.
    RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        // The port stays zero, so bind picks a free port; getsockname then reads back which one it
        // chose.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // Short-circuit order matters: bind runs only on a valid descriptor, and getsockname only
        // after bind succeeded.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot bind a local socket");
        // sin_port is in network byte order, so it is turned into a host number for URLs and
        // messages.
        port_ = ntohs(address.sin_port);
    }
    // Closing the socket gives the port back; until then no other socket can take it, so connects
    // to it stay refused.
    ~RefusingPort() { ::close(fd_); }
    // Copies are deleted because two objects would close the same descriptor.
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int Port() const { return port_; }

protected:
    // Protected so the derived listeners call listen and accept on the socket and port this
    // constructor bound.
    int fd_;
    int port_ = 0;
};

// A listener whose accept queue is full: the kernel drops further connection attempts, so they never complete.
class FullListener : public RefusingPort {
public:
    // The base constructor has already bound the socket; this one only starts listening on it and
    // then fills its queue.
    FullListener() {
        // A backlog of 0 asks the kernel for the smallest accept queue it allows.
        if (::listen(fd_, 0) != 0) throw std::runtime_error("cannot listen");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<quint16>(port_));
        // Two non-blocking connects that are never accepted occupy the queue. The connect result
        // is ignored, since a non-blocking connect normally returns before its handshake ends.
        for (int i = 0; i < 2; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            fillers_.push_back(fd);
        }
        std::this_thread::sleep_for(milliseconds(100));  // let the handshakes fill the queue
    }
    // Closing the filler sockets first frees the queue; the base destructor then closes the
    // listening socket.
    ~FullListener() {
        for (const int fd : fillers_) ::close(fd);
    }

private:
    // Client-side descriptors of the connections that keep the accept queue full; they are owned
    // here and closed in the destructor.
    std::vector<int> fillers_;
};

// Accepts one connection, reads the request and then ends the connection without an answer: closed with a reset
// (SO_LINGER 0) or closed in order.
class HangingUpListener : public RefusingPort {
public:
    // reset true makes the hang-up a TCP reset; false makes it an orderly close. The tests compare
    // different client messages for the two.
    explicit HangingUpListener(bool reset) {
        if (::listen(fd_, 1) != 0) throw std::runtime_error("cannot listen");
        // The thread uses this object's fd_, so it must end before the object does; the destructor
        // joins it.
        thread_ = std::thread([this, reset] {
            // Blocks until the client connects. It fails once the destructor shuts the socket
            // down, and then the thread ends without serving anyone.
            const int connection = ::accept(fd_, nullptr, nullptr);
            if (connection < 0) return;
            // One recv is enough here: it waits for the request to arrive, so the hang-up follows
            // the request instead of racing it.
            char request[4096];
            (void)::recv(connection, request, sizeof request, 0);
            // SO_LINGER switched on with a zero timeout makes the close below send a reset instead
            // of the normal end of stream.
            if (reset) {
                const linger immediately{1, 0};
                ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &immediately, sizeof immediately);
            }
            ::close(connection);
        });
    }
    // Shutting down the listening socket makes a blocked accept fail, so join also returns when no
    // client ever connected.
    ~HangingUpListener() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
    }

private:
    // Serves the single connection; joined in the destructor.
    std::thread thread_;
};

// Answers every connection with the same bytes, whatever was asked, then ends it in order: for answers that a real
// server would not give, such as a length that does not fit the body.
class ScriptedAnswerListener : public RefusingPort {
public:
    // Backlog 4; the thread serves connections one after another until accept fails, so several
    // GETs of one test all get the same answer.
    explicit ScriptedAnswerListener(QByteArray answer) : answer_(std::move(answer)) {
        if (::listen(fd_, 4) != 0) throw std::runtime_error("cannot listen");
        // Captures this, so answer_ and fd_ must outlive the thread; the destructor joins it
        // before the members go away.
        thread_ = std::thread([this] {
            for (;;) {
                const int connection = ::accept(fd_, nullptr, nullptr);
                // accept fails once the destructor has shut the listening socket down, which ends
                // the loop.
                if (connection < 0) return;
                char request[4096];
                (void)::recv(connection, request, sizeof request, 0);
                // Loops because send may write only part of the answer. MSG_NOSIGNAL turns a send
                // to a closed peer into an error return instead of SIGPIPE. Afterwards the write
                // side is shut down, so a body with no length ends at that point. A second recv
                // waits for the client to close or send more before the socket is closed.
                for (qsizetype sent = 0; sent < answer_.size();) {
                    const ssize_t written = ::send(connection, answer_.constData() + sent,
                                                   static_cast<size_t>(answer_.size() - sent), MSG_NOSIGNAL);
                    // The client is gone or the send failed; the rest of the answer is dropped and
                    // the connection is ended as usual.
                    if (written <= 0) break;
                    sent += written;
                }
                ::shutdown(connection, SHUT_WR);
                (void)::recv(connection, request, sizeof request, 0);
                ::close(connection);
            }
        });
    }
    ~ScriptedAnswerListener() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
    }
    // Every path gets the same answer; /listing/ is only the target the client asks for.
    QString Url() const { return QStringLiteral("http://127.0.0.1:%1/listing/").arg(port_); }

private:
    // Sent byte for byte to each connection, framing included, as the test wrote it.
    QByteArray answer_;
    std::thread thread_;
};

// Each test gets its own server and client; within a test the client keeps cookies and its
// connection between requests.
class HttpClientTest : public ::testing::Test {
protected:
    TestHttpServer server;
    HttpClient client;
};

// --- Text and its decoding ---

struct DecodingCase {
    // Sent as the Content-Type header value.
    const char* contentType;
    QByteArray body;
    // The text GetText must return for body under contentType.
    QString expected;
};

// UTF-8 is used only when a charset parameter names utf-8 or utf8, in any case, quoted or not,
// with or without spaces around '=', and among other parameters. Any other charset, a missing one,
// or utf-8 as the value of another parameter gives Latin-1, one character per byte.
TEST_F(HttpClientTest, GetTextDecodesUtf8OnlyWhenTheContentTypeNamesIt) {
    // Pure ASCII reads the same under every charset, so these cases check only that no charset
    // breaks plain text.
    const QByteArray ascii = "<a href=\"1234/\">1234/</a>";
    // The literal is split after \xDF because a directly following 'e' is a hex digit and would
    // become part of that escape.
    const QByteArray latin1 =
        "Gr\xF6\xDF"
        "e";
    // Split for the same reason: 'e' right after \x9F would extend the hex escape.
    const QByteArray utf8 =
        "Gr\xC3\xB6\xC3\x9F"
        "e \xE2\x82\xAC";
    // The expected text both for the Latin-1 bytes and for the UTF-8 bytes before the euro sign.
    const QString size = QStringLiteral("Größe");
    const DecodingCase cases[] = {
        {"text/html", ascii, QString::fromLatin1(ascii)},
        {"text/html; charset=utf-8", ascii, QString::fromLatin1(ascii)},
        {"text/html; charset=ISO-8859-1", ascii, QString::fromLatin1(ascii)},
        {"text/html", latin1, size},
        {"text/html; charset=iso-8859-1", latin1, size},
        {"text/html; charset=utf-8", utf8, QStringLiteral("Größe €")},
        {"text/html; charset=UTF-8", utf8, QStringLiteral("Größe €")},
        {"text/html;charset=utf8", utf8, QStringLiteral("Größe €")},
        {"text/html; charset=UTF8", utf8, QStringLiteral("Größe €")},
        {"text/html; charset=\"utf-8\"", utf8, QStringLiteral("Größe €")},
        {"text/plain; format=flowed; Charset = Utf-8", utf8, QStringLiteral("Größe €")},
        // Without the charset every byte is its own character.
        {"text/html", utf8, QString::fromLatin1(utf8)},
        {"text/html; charset=utf-16", utf8, QString::fromLatin1(utf8)},
        {"text/html; name=utf-8", utf8, QString::fromLatin1(utf8)},
    };
    // Each case is fetched three times: decoded, undecoded with one body, and undecoded in chunks.
    for (const DecodingCase& c : cases) {
        SCOPED_TRACE(c.contentType);
        // Serving /page again gives it this case's response for the requests below.
        server.Serve("/page", {.contentType = c.contentType, .body = c.body});
        EXPECT_EQ(client.GetText(server.Url("/page")), c.expected);
        // The undecoded form reads as the same text, whole or chunked.
        EXPECT_EQ(client.GetEncodedText(server.Url("/page")).ToString(), c.expected);
        // With 3-byte pieces, the UTF-8 ö at body bytes 2 and 3 falls into two pieces (bytes 0 to
        // 2 and 3 to 5), so decoding must not work piece by piece.
        server.Serve("/page", {.contentType = c.contentType, .body = c.body, .pieceSize = 3, .chunked = true});
        EXPECT_EQ(client.GetEncodedText(server.Url("/page")).ToString(), c.expected);
    }
}

// A body that starts with the UTF-8 byte order mark is UTF-8 whatever the header says, and the mark is dropped;
// a manifest read as Latin-1 would lose its first section header to three stray letters.
TEST_F(HttpClientTest, GetTextReadsABodyWithTheByteOrderMarkAsUtf8) {
    // The body starts with the three-byte UTF-8 mark EF BB BF, followed by UTF-8 text.
    const QByteArray manifest =
        "\xEF\xBB\xBF[common_client]\r\nGr\xC3\xB6\xC3\x9F"
        "e=1\r\n";
    const QString expected = QStringLiteral("[common_client]\r\nGröße=1\r\n");
    // Covers a plain type, no type at all, a Latin-1 charset and a UTF-8 charset; the mark wins
    // over each of them.
    for (const char* contentType : {"text/plain", "", "text/plain; charset=iso-8859-1", "text/plain; charset=utf-8"}) {
        SCOPED_TRACE(contentType);
        server.Serve("/client_win32.ini", {.contentType = contentType, .body = manifest});
        EXPECT_EQ(client.GetText(server.Url("/client_win32.ini")), expected);
        const EncodedText encoded = client.GetEncodedText(server.Url("/client_win32.ini"));
        EXPECT_EQ(encoded.encoding, TextEncoding::Utf8);
        // The undecoded bytes already lack the mark: the body minus its first three bytes.
        EXPECT_EQ(encoded.bytes, manifest.mid(3));
    }
    // A body that is only the mark gives empty text on both paths.
    server.Serve("/mark-only", {.body = "\xEF\xBB\xBF"});
    EXPECT_EQ(client.GetText(server.Url("/mark-only")), QString());
    EXPECT_EQ(client.GetEncodedText(server.Url("/mark-only")).ToString(), QString());
    // A second mark right behind the first is dropped too; a third one, or one further on, is a character.
    const struct {
        QByteArray body;
        QString expected;
    } marks[] = {
        {"\xEF\xBB\xBF\xEF\xBB\xBFx", QStringLiteral("x")},
        {"\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBFx", QStringLiteral("\uFEFFx")},
        {"x\xEF\xBB\xBF", QStringLiteral("x\uFEFF")},
    };
    // Served with a UTF-8 charset, so only the handling of marks differs between the cases.
    for (const auto& c : marks) {
        server.Serve("/marks", {.contentType = "text/plain; charset=utf-8", .body = c.body});
        EXPECT_EQ(client.GetText(server.Url("/marks")), c.expected);
        const EncodedText encoded = client.GetEncodedText(server.Url("/marks"));
        EXPECT_EQ(encoded.ToString(), c.expected);
    }
}

// The undecoded text is the decoded text however the body is framed, and fails where it fails, with the same
// message: a length that is right, absent (the end of the connection ends the body), too short for the body (only
// that much is the body), too long (the connection ends first), beyond the ceiling or past every number; chunks
// that cut characters.
TEST_F(HttpClientTest, GetEncodedTextIsGetTextWhateverTheFraming) {
    // Mixes CRLF and LF line ends with two-byte and three-byte UTF-8 characters; the literal is
    // split so that 'e' is not read as part of \x9F.
    const QByteArray body =
        "<a href=\"1000/\">1000/</a>\r\n<a href=\"Gr\xC3\xB6\xC3\x9F"
        "e/\">\xE2\x82\xAC</a>\n";
    // The head stops short of the blank line; each case adds its own framing header and the blank
    // line.
    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n";
    QByteArray chunked;
    // Builds chunked framing by hand: each piece of up to 5 bytes gets its size in hex, CRLF, the
    // bytes, CRLF. A full piece becomes "5\r\n" + 5 bytes + "\r\n"; the last piece may be shorter.
    for (qsizetype at = 0; at < body.size(); at += 5) {
        const QByteArray piece = body.mid(at, 5);
        chunked += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
    }
    const QString whole = QString::fromUtf8(body);
    // Each case pairs a raw answer with the text it should give, or with no text when both GETs
    // must fail with the same message.
    const struct {
        QByteArray answer;
        std::optional<QString> text;  // none: the GET fails
    } cases[] = {
        {head + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body, whole},
        {head + "Connection: close\r\n\r\n" + body, whole},
        {head + "Content-Length: 20\r\n\r\n" + body, QString::fromUtf8(body.left(20))},
        {head + "Content-Length: " + QByteArray::number(body.size() + 100) + "\r\n\r\n" + body, std::nullopt},
        {head + "Content-Length: " + QByteArray::number(HttpClient::kMaxDocumentBytes + 1) + "\r\n\r\n" + body,
         std::nullopt},
        // A length past every number is no length: the body runs to the end of the connection, under the ceiling.
        {head + "Content-Length: 99999999999999999999\r\n\r\n" + body, whole},
        {head + "Transfer-Encoding: chunked\r\n\r\n" + chunked + "0\r\n\r\n", whole},
    };
    // Each case gets a new listener and a new client, so no connection or state carries over from
    // an earlier case.
    for (const auto& c : cases) {
        // The trace shows only the head, up to the blank line, not the body.
        SCOPED_TRACE(c.answer.left(c.answer.indexOf("\r\n\r\n")).toStdString());
        const ScriptedAnswerListener listener(c.answer);
        HttpClient fresh;
        if (c.text) {
            EXPECT_EQ(fresh.GetText(listener.Url()), *c.text);
            EXPECT_EQ(fresh.GetEncodedText(listener.Url()).ToString(), *c.text);
        } else {
            // The failure must have a message, and GetEncodedText must fail with exactly the same
            // one.
            const QString failure = ErrorMessage([&] { fresh.GetText(listener.Url()); });
            EXPECT_FALSE(failure.isEmpty());
            EXPECT_EQ(ErrorMessage([&] { fresh.GetEncodedText(listener.Url()); }), failure);
        }
    }
}

// An empty body gives an empty string, not an error.
TEST_F(HttpClientTest, GetTextOfAnEmptyBodyIsEmpty) {
    server.Serve("/empty", {.body = ""});
    EXPECT_EQ(client.GetText(server.Url("/empty")), QString());
}

// --- Statuses ---

struct StatusCase {
    int status;
    QString statusLine;
};

// Every status outside 2xx fails with the server's status line as the message. The redirect
// statuses carry a Location pointing at /target, which must never be requested.
TEST_F(HttpClientTest, StatusesOutsideTwoHundredsFailWithTheServersStatusLine) {
    const StatusCase cases[] = {
        {404, "HTTP/1.1 404 Not Found"},
        {500, "HTTP/1.1 500 Internal Server Error"},
        {403, "HTTP/1.1 403 Forbidden"},
        {301, "HTTP/1.1 301 Moved Permanently"},
        {302, "HTTP/1.1 302 Found"},
        {303, "HTTP/1.1 303 See Other"},
        {307, "HTTP/1.1 307 Temporary Redirect"},
    };
    // /target is served so that a followed redirect would succeed silently; only the request count
    // below would show it.
    server.Serve("/target", {.body = "the redirect target"});
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.status);
        server.Serve(
            "/page",
            {.status = c.status, .body = "an error page", .headers = {{"Location", server.Url("/target").toUtf8()}}});
        EXPECT_EQ(ErrorMessage([&] { client.GetText(server.Url("/page")); }), c.statusLine);
        // The buffer is filled beforehand so the check below can see whether any of the error body
        // was appended.
        QByteArray buffer = "kept";
        EXPECT_EQ(ErrorMessage([&] { client.GetToStream(server.Url("/page"), buffer); }), c.statusLine);
        EXPECT_EQ(buffer, "kept") << "the error page must not reach the caller's buffer";
    }
    EXPECT_EQ(server.RequestCount("/target"), 0) << "redirects are never followed";
}

// 201 and 203 are accepted like 200; a 204 without a body gives empty text.
TEST_F(HttpClientTest, EveryTwoHundredsStatusIsSuccess) {
    for (const int status : {200, 201, 203}) {
        SCOPED_TRACE(status);
        server.Serve("/ok", {.status = status, .body = "body"});
        EXPECT_EQ(client.GetText(server.Url("/ok")), "body");
    }
    server.Serve("/none", {.status = 204});
    EXPECT_EQ(client.GetText(server.Url("/none")), QString());
}

// The test server answers unknown paths with 404, and the client reports that status line.
TEST_F(HttpClientTest, AnUnscriptedPathIsTheServersNotFound) {
    EXPECT_EQ(ErrorMessage([&] { client.GetText(server.Url("/nothing/here")); }), "HTTP/1.1 404 Not Found");
}

// --- What goes over the wire ---

TEST_F(HttpClientTest, SendsAcceptAndUserAgentExactlyOverHttp11) {
    // Exactly one request must be recorded for one GetText, with no extra request in front of it.
    server.Serve("/page", {.body = "x"});
    client.GetText(server.Url("/page"));
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests.front();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.version, "HTTP/1.1");
    EXPECT_EQ(request.Header("Accept"), "text/html, */*");
    EXPECT_EQ(request.Header("User-Agent"), "Mozilla/3.0 (compatible; Indy Library)");
    // Bodies are taken byte for byte; no compressed transfer is asked for, and no credentials are sent.
    EXPECT_FALSE(request.HasHeader("Accept-Encoding"));
    EXPECT_FALSE(request.HasHeader("Authorization"));
}

// The cookie comes back as name=value only; its Path attribute is not sent. The first request has
// none, and the later GetText and GetToStream both carry it.
TEST_F(HttpClientTest, CookieSetByOneResponseComesBackOnLaterRequests) {
    server.Serve("/login", {.body = "hello", .headers = {{"Set-Cookie", "session=abc123; Path=/"}}});
    server.Serve("/next", {.body = "again"});
    client.GetText(server.Url("/login"));
    client.GetText(server.Url("/next"));
    QByteArray image;
    client.GetToStream(server.Url("/next"), image);

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_FALSE(requests[0].HasHeader("Cookie"));
    EXPECT_EQ(requests[1].Header("Cookie"), "session=abc123");
    EXPECT_EQ(requests[2].Header("Cookie"), "session=abc123");
}

// A second connection of the same run (a parallel download) sends what the first was given.
TEST_F(HttpClientTest, ASecondClientTakesOverTheCookiesOfTheFirst) {
    // Two cookies are set; after CopyCookiesFrom the second client must send both on its very
    // first request.
    server.Serve("/login", {.body = "hello",
                            .headers = {{"Set-Cookie", "session=abc123; Path=/"}, {"Set-Cookie", "lang=de; Path=/"}}});
    server.Serve("/image", {.body = "image"});
    client.GetText(server.Url("/login"));
    HttpClient second;
    second.CopyCookiesFrom(client);
    QByteArray image;
    second.GetToStream(server.Url("/image"), image);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // The order of cookies in the header is not fixed, so they are split, trimmed and sorted
    // before comparison.
    const QList<QByteArray> cookies = requests[1].Header("Cookie").split(';');
    QStringList sent;
    for (const QByteArray& cookie : cookies) sent << QString::fromLatin1(cookie.trimmed());
    sent.sort();
    EXPECT_EQ(sent, (QStringList{"lang=de", "session=abc123"}));
}

// The 403 throws, but its Set-Cookie is still stored and sent with the next request.
TEST_F(HttpClientTest, CookieFromAnErrorResponseIsKeptToo) {
    server.Serve("/denied", {.status = 403, .headers = {{"Set-Cookie", "seen=1; Path=/"}}});
    server.Serve("/next", {.body = "x"});
    ErrorMessage([&] { client.GetText(server.Url("/denied")); });
    client.GetText(server.Url("/next"));
    EXPECT_EQ(server.Requests().back().Header("Cookie"), "seen=1");
}

// The server records the client's source port; the same port on all three requests means one TCP
// connection carried all of them.
TEST_F(HttpClientTest, ReusesOneConnectionForConsecutiveRequests) {
    server.Serve("/a", {.body = "a"});
    server.Serve("/b", {.body = "b"});
    client.GetText(server.Url("/a"));
    client.GetText(server.Url("/b"));
    QByteArray image;
    client.GetToStream(server.Url("/a"), image);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].remotePort, requests[0].remotePort);
    EXPECT_EQ(requests[2].remotePort, requests[0].remotePort);
}

// "direct" goes straight to the server whatever the environment names (with the environment's proxy, the default,
// see HttpClientProxyTest, these requests would fail at the refusing port).
TEST_F(HttpClientTest, ProxyDirectIgnoresProxyVariablesOfTheEnvironment) {
    // Both spellings of each variable point to port 1 on the loopback address; the old values are
    // saved for restoring below.
    const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"};
    std::vector<std::pair<const char*, QByteArray>> saved;
    for (const char* name : names) {
        saved.emplace_back(name, qgetenv(name));
        qputenv(name, "http://127.0.0.1:1");
    }
    qunsetenv("no_proxy");
    server.Serve("/page", {.body = "direct"});
    HttpClient fresh;
    fresh.SetProxy({ProxySetting::Kind::Direct, {}});
    QString text;
    // EXPECT_NO_THROW catches any failure, so the environment below is restored even when the GET
    // throws.
    EXPECT_NO_THROW(text = fresh.GetText(server.Url("/page")));
    // A null saved value means the variable was not set before, so it is removed instead of set to
    // empty.
    for (const auto& [name, value] : saved) value.isNull() ? qunsetenv(name) : qputenv(name, value);
    EXPECT_EQ(text, "direct");
}

// Each URL must fail with a message, and none may reach the test server.
TEST_F(HttpClientTest, RefusesEverySchemeButHttp) {
    for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1/x", "gopher://127.0.0.1/", "dict://127.0.0.1/"}) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(ErrorMessage([&] { client.GetText(QString::fromLatin1(url)); }).isEmpty());
    }
    EXPECT_EQ(server.Requests().size(), 0u);
}

// The file name from a manifest goes into the URL as one name. The space, '?', '#' and '%' come
// out percent-encoded, as the recorded target shows. The '/' between "a b" and "c" stays a path
// separator.
TEST_F(HttpClientTest, AnImageNameFromAManifestAsksForExactlyThatFile) {
    const QString base = SourceBaseUrl(1, server.HostAndPort());
    server.Serve("/updater-images/client/12/common_client/a b/c?d#e%f.gz", {.body = "image"});
    QByteArray image;
    client.GetToStream(ImageUrl(base, "12", "common_client", "a b/c?d#e%f.gz"), image);
    EXPECT_EQ(image, "image");
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests().front().target, "/updater-images/client/12/common_client/a%20b/c%3Fd%23e%25f.gz");
}

// --- Bodies into a buffer, and the work count ---

TEST_F(HttpClientTest, GetToStreamAppendsALargeBodyByteForByte) {
    // 50 MiB, 52,428,800 bytes, big enough to arrive in many reads.
    const QByteArray body = Pattern(50 * 1024 * 1024);
    server.Serve("/big.gz", {.contentType = "application/octet-stream", .body = body});
    std::vector<qint64> counts;
    // Records every count the client reports during the transfer.
    client.SetWorkHandler([&](qint64 count) { counts.push_back(count); });

    QByteArray buffer = "prefix";
    client.GetToStream(server.Url("/big.gz"), buffer);

    // Six extra bytes for "prefix": GetToStream appends and keeps what the buffer held.
    ASSERT_EQ(buffer.size(), body.size() + 6);
    EXPECT_TRUE(buffer.startsWith("prefix"));
    // EXPECT_TRUE on == keeps a failure from printing 50 MiB of bytes.
    EXPECT_TRUE(buffer.mid(6) == body);
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts.back(), body.size());
    // The reported count never goes down during one transfer.
    EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
    EXPECT_GT(counts.size(), 1u) << "the count grows while the body arrives";
}

// /slow comes as four 1000-byte pieces 50 ms apart, so several counts are reported.
TEST_F(HttpClientTest, WorkCountFollowsEachTransferFromZero) {
    server.Serve("/slow", {.body = Pattern(4000), .pieceSize = 1000, .pieceDelay = milliseconds(50)});
    server.Serve("/empty", {.body = ""});
    std::vector<qint64> counts;
    client.SetWorkHandler([&](qint64 count) { counts.push_back(count); });

    client.GetText(server.Url("/slow"));
    ASSERT_GE(counts.size(), 2u) << "the body came in paced pieces";
    EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
    EXPECT_EQ(counts.back(), 4000);

    counts.clear();
    client.GetText(server.Url("/empty"));
    EXPECT_EQ(counts, std::vector<qint64>{0}) << "an empty body is reported once, with 0";

    counts.clear();
    QByteArray buffer;
    client.GetToStream(server.Url("/slow"), buffer);
    // The second transfer of /slow also ends at 4000, not at 8000, so the count restarts with each
    // GET.
    EXPECT_EQ(counts.back(), 4000) << "each transfer counts from its own start";
    // No count from the earlier GetText carries over into this transfer.
    EXPECT_LE(*std::max_element(counts.begin(), counts.end()), 4000);
}

// 300,000 bytes in 7000-byte pieces: 42 full pieces (294,000 bytes) and a last piece of 6000.
TEST_F(HttpClientTest, ChunkedBodyArrivesWhole) {
    const QByteArray body = Pattern(300000);
    server.Serve("/chunked", {.body = body, .pieceSize = 7000, .chunked = true});
    QByteArray buffer;
    client.GetToStream(server.Url("/chunked"), buffer);
    EXPECT_TRUE(buffer == body);
}

// The handler throws once the count passes 20000, which with 10000-byte pieces is early in the
// 100,000-byte body. The buffer must then be untouched, and the same client must work again
// afterwards.
TEST_F(HttpClientTest, AThrowingWorkHandlerFailsTheGetAndLeavesTheBufferAndTheClientIntact) {
    server.Serve("/image", {.body = Pattern(100000), .pieceSize = 10000});
    client.SetWorkHandler([](qint64 count) {
        if (count > 20000) throw Error("stop");
    });
    QByteArray buffer = "kept";
    EXPECT_EQ(ErrorMessage([&] { client.GetToStream(server.Url("/image"), buffer); }), "stop");
    EXPECT_EQ(buffer, "kept");

    // An empty handler removes the throwing one; the next GET appends all 100,000 bytes behind
    // "kept".
    client.SetWorkHandler({});
    client.GetToStream(server.Url("/image"), buffer);
    EXPECT_EQ(buffer.size(), 4 + 100000);
}

// --- Network failures and time-outs ---

// The common network failures are told in German and name the server as host:port; none waits for a time-out.
TEST_F(HttpClientTest, CommonNetworkFailuresAreToldInGermanWithHostAndPort) {
    // Short time-outs of 10 seconds, and each failure must come within 5, so none of these cases
    // may wait for a time-out.
    client.SetTimeouts(10, 10);
    const auto failure = [&](const QString& url) {
        const auto start = Clock::now();
        const QString message = ErrorMessage([&] { client.GetText(url); });
        EXPECT_LT(Clock::now() - start, seconds(5)) << url.toStdString();
        return message;
    };
    {
        // Scoped so the port is released as soon as its check is done.
        const RefusingPort port;
        EXPECT_EQ(failure(QStringLiteral("http://127.0.0.1:%1/").arg(port.Port())),
                  QStringLiteral("Keine Verbindung zu 127.0.0.1:%1: der Server lehnt die Verbindung ab (an diesem "
                                 "Port nimmt kein Dienst Verbindungen an).")
                      .arg(port.Port()));
    }
    {
        // Reset hang-up: the server closes with a reset after reading the request.
        const HangingUpListener listener(true);
        EXPECT_EQ(failure(QStringLiteral("http://127.0.0.1:%1/reset").arg(listener.Port())),
                  QStringLiteral("Die Verbindung zu 127.0.0.1:%1 wurde vom Server abgebrochen (zurückgesetzt), bevor "
                                 "die Antwort vollständig war.")
                      .arg(listener.Port()));
    }
    {
        // Orderly hang-up: end of stream with no answer at all.
        const HangingUpListener listener(false);
        EXPECT_EQ(failure(QStringLiteral("http://127.0.0.1:%1/quiet").arg(listener.Port())),
                  QStringLiteral("Der Server 127.0.0.1:%1 hat die Verbindung ohne Antwort geschlossen.")
                      .arg(listener.Port()));
    }
    // The plain HTTP server cannot complete a TLS handshake, so the https GET fails with the TLS
    // message.
    server.Serve("/plain", {.body = "not TLS"});
    EXPECT_EQ(
        failure(QStringLiteral("https://%1/plain").arg(server.HostAndPort())),
        QStringLiteral("Die gesicherte Verbindung (TLS) zu %1 ließ sich nicht aufbauen.").arg(server.HostAndPort()));
    // ".invalid" never resolves; the port is the one the scheme implies.
    EXPECT_EQ(failure(QStringLiteral("http://kelvane-test.invalid/")),
              QStringLiteral("Der Server kelvane-test.invalid:80 wurde nicht gefunden: der Name "
                             "\u201ekelvane-test.invalid\u201c lässt sich nicht auflösen."));
}

// The full accept queue keeps the connect from ever completing; a 1-second connect time-out must
// end it, with "1 Sekunde" in the singular.
TEST_F(HttpClientTest, ConnectionThatNeverCompletesFailsAfterTheConnectTimeout) {
    const FullListener listener;
    client.SetTimeouts(1, 30);
    const auto start = Clock::now();
    const QString message =
        ErrorMessage([&] { client.GetText(QStringLiteral("http://127.0.0.1:%1/").arg(listener.Port())); });
    EXPECT_LT(Clock::now() - start, seconds(10));
    EXPECT_EQ(message,
              QStringLiteral("Zeitüberschreitung beim Verbinden mit 127.0.0.1:%1: nach 1 Sekunde keine Verbindung.")
                  .arg(listener.Port()));
}

// The server stops after 100 bytes of the 1000. At least about a second of silence must pass,
// matching the 1-second stall time-out, before the GET fails. The message names the full URL, and
// the buffer stays unchanged.
TEST_F(HttpClientTest, StalledBodyFailsAfterTheStallTimeoutAndLeavesTheBufferAsItWas) {
    server.Serve("/stall.gz", {.body = Pattern(1000), .stallAfter = 100});
    client.SetTimeouts(30, 1);
    QByteArray buffer = "kept";
    const auto start = Clock::now();
    const QString message = ErrorMessage([&] { client.GetToStream(server.Url("/stall.gz"), buffer); });
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, milliseconds(900));
    EXPECT_LT(elapsed, seconds(10));
    EXPECT_EQ(message, "Zeitüberschreitung bei der Übertragung von " + server.Url("/stall.gz") +
                           ": seit 1 Sekunde ist nichts mehr angekommen.");
    EXPECT_EQ(buffer, "kept");
}

// Silence before the headers counts as a stall too; with 2 seconds the message uses the plural
// "Sekunden".
TEST_F(HttpClientTest, ServerThatNeverAnswersCountsAsAStall) {
    server.Serve("/silent", {.body = "late", .delayBeforeHeaders = seconds(30)});
    client.SetTimeouts(30, 2);
    const auto start = Clock::now();
    const QString message = ErrorMessage([&] { client.GetText(server.Url("/silent")); });
    EXPECT_LT(Clock::now() - start, seconds(10));
    EXPECT_TRUE(message.contains("seit 2 Sekunden ist nichts mehr angekommen")) << message.toStdString();
}

// Without a minimum rate, only silence for the whole stall time-out ends a transfer.
TEST_F(HttpClientTest, SlowButSteadyBodyIsNoStallWhenNoMinimumRateIsSet) {
    // Six bytes, one every 400 ms: about 2.4 seconds in all, but no gap reaches the 1-second stall
    // time-out.
    server.Serve("/steady", {.body = Pattern(6), .pieceSize = 1, .pieceDelay = milliseconds(400)});
    client.SetTimeouts(30, 1);
    client.SetMinimumRate(0);
    EXPECT_EQ(client.GetText(server.Url("/steady")).size(), 6);
}

// A server that drips a few bytes a second never goes silent, so only the minimum rate ends it: after the stall
// time-out, like a stall, and the buffer stays as it was.
TEST_F(HttpClientTest, ADripBelowTheMinimumRateFailsAfterTheStallTimeout) {
    // One byte every 200 ms is about 5 bytes a second, far below the default minimum of 1024. At
    // least about 2 seconds must pass, the stall time-out, before it fails.
    server.Serve("/drip", {.body = Pattern(100000), .pieceSize = 1, .pieceDelay = milliseconds(200)});
    client.SetTimeouts(30, 2);
    // The minimum rate defaults to 1024 bytes a second.
    EXPECT_EQ(client.MinimumRate(), 1024);
    QByteArray buffer = "kept";
    const auto start = Clock::now();
    const QString message = ErrorMessage([&] { client.GetToStream(server.Url("/drip"), buffer); });
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, milliseconds(1900));
    EXPECT_LT(elapsed, seconds(10));
    EXPECT_TRUE(message.startsWith("Zeitüberschreitung bei der Übertragung von " + server.Url("/drip") +
                                   ": in den letzten 2 Sekunden kamen nur "))
        << message.toStdString();
    // The message ends with the minimum rate; the byte count in between depends on timing, so it
    // is not compared.
    EXPECT_TRUE(message.endsWith(" Bytes an, weniger als 1024 Bytes je Sekunde.")) << message.toStdString();
    EXPECT_EQ(buffer, "kept");
}

TEST_F(HttpClientTest, AMinimumRateTheSourceKeepsUpIsNoFailure) {
    // 30 pieces of 1000 bytes 40 ms apart take about 1.2 seconds.
    server.Serve("/steady", {.body = Pattern(30000), .pieceSize = 1000, .pieceDelay = milliseconds(40)});
    client.SetTimeouts(30, 1);
    client.SetMinimumRate(10000);  // the source sends about 25,000 bytes a second
    QByteArray buffer;
    client.GetToStream(server.Url("/steady"), buffer);
    EXPECT_EQ(buffer.size(), 30000);
}

// --- Ceilings ---

// However the body comes (announced or not, finite or endless), the transfer ends as soon as it passes the
// ceiling, with the bytes kept never beyond it.
TEST_F(HttpClientTest, ABodyPastItsCeilingFailsAndKeepsNothingBeyondIt) {
    // Three ways a body exceeds 100,000 bytes: with a Content-Length, chunked, or endless.
    const struct {
        const char* name;
        TestHttpServer::Response response;
    } cases[] = {
        {"announced", {.body = Pattern(300000)}},
        {"chunked", {.body = Pattern(300000), .pieceSize = 16384, .chunked = true}},
        {"endless", {.body = Pattern(65536), .endless = true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.Serve("/image.gz", c.response);
        qint64 mostReported = 0;
        // Tracks the highest count reported, which must stay within the ceiling.
        client.SetWorkHandler([&](qint64 count) { mostReported = std::max(mostReported, count); });
        QByteArray buffer = "kept";
        // The third argument is the ceiling in bytes for this transfer.
        const QString message = ErrorMessage([&] { client.GetToStream(server.Url("/image.gz"), buffer, 100000); });
        EXPECT_EQ(message, "Abruf von " + server.Url("/image.gz") +
                               " abgebrochen: Die Antwort ist länger als die erwarteten 100000 Bytes.");
        EXPECT_EQ(buffer, "kept");
        // The count never reports bytes past the ceiling.
        EXPECT_LE(mostReported, 100000);
        client.SetWorkHandler({});
    }
    // Exactly the ceiling is fine.
    server.Serve("/exact.gz", {.body = Pattern(100000)});
    QByteArray buffer;
    client.GetToStream(server.Url("/exact.gz"), buffer, 100000);
    EXPECT_EQ(buffer, Pattern(100000));
}

// GetText has no ceiling parameter; its fixed ceiling is 67,108,864 bytes, which is 64 MiB, and
// the endless body passes it.
TEST_F(HttpClientTest, AListingOrManifestHasAFixedCeiling) {
    server.Serve("/endless.html", {.body = Pattern(1 << 20), .endless = true});
    const QString message = ErrorMessage([&] { client.GetText(server.Url("/endless.html")); });
    EXPECT_TRUE(message.endsWith("länger als die erwarteten 67108864 Bytes.")) << message.toStdString();
}

// GetToFile appends at the end of the file and returns the body length: 200000 here, after the 4
// bytes "head".
TEST_F(HttpClientTest, GetToFileAppendsTheBodyToTheFile) {
    FILE* spool = std::tmpfile();
    ASSERT_NE(spool, nullptr);
    const int fd = ::fileno(spool);
    ASSERT_EQ(::write(fd, "head", 4), 4);
    server.Serve("/image.gz", {.body = Pattern(200000), .pieceSize = 30000});
    EXPECT_EQ(client.GetToFile(server.Url("/image.gz"), fd, 200000), 200000);
    EXPECT_EQ(::lseek(fd, 0, SEEK_END), 4 + 200000);

    // Past its ceiling the file keeps what came, at most the ceiling.
    server.Serve("/endless.gz", {.body = Pattern(65536), .endless = true});
    // The endless body passes the 150,000-byte ceiling; the file may keep up to that many more
    // bytes, but no more.
    const QString message = ErrorMessage([&] { client.GetToFile(server.Url("/endless.gz"), fd, 150000); });
    EXPECT_TRUE(message.endsWith("länger als die erwarteten 150000 Bytes.")) << message.toStdString();
    EXPECT_LE(::lseek(fd, 0, SEEK_END), 4 + 200000 + 150000);
    std::fclose(spool);
}

// The digest taken while the body is written is the digest of the file's content: after one whole answer, after a
// dropped connection resumed with a Range request, and after a server that answers the Range with the whole body
// again. Bytes the digest never saw leave it unknown.
TEST_F(HttpClientTest, GetToFileDigestIsTheDigestOfTheFileContent) {
    const QByteArray body = Pattern(200000);
    const struct {
        const char* name;
        bool ranges;
        bool drop;
    } cases[] = {{"whole", true, false}, {"resumed", true, true}, {"started again", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Shared through a shared_ptr so every copy of the handler below counts the same requests.
        auto asked = std::make_shared<int>(0);
        server.Serve("/image.gz", [&, asked](const TestHttpServer::Request&) {
            TestHttpServer::Response response{.body = body, .acceptRanges = c.ranges};
            // Post-increment: only the first request, while the count is still 0, is dropped after
            // 50,000 bytes.
            if (c.drop && (*asked)++ == 0) response.dropAfter = 50000;
            return response;
        });
        FILE* spool = std::tmpfile();
        ASSERT_NE(spool, nullptr);
        const int fd = ::fileno(spool);
        RunningMd5 digest;
        qint64 length = 0;
        // The first GET starts at offset 0; after a dropped connection the second resumes at the
        // file's current end, passing the same digest.
        try {
            length = client.GetToFile(server.Url("/image.gz"), fd, 200000, 0, &digest);
        } catch (const TransferError&) {
            length = client.GetToFile(server.Url("/image.gz"), fd, 200000, ::lseek(fd, 0, SEEK_END), &digest);
        }
        EXPECT_EQ(length, 200000);
        ASSERT_EQ(::lseek(fd, 0, SEEK_END), 200000);
        // The digest is known for exactly the 200,000 bytes it covered.
        ASSERT_TRUE(digest.DigestOf(200000).has_value());
        EXPECT_EQ(Md5ToHex(*digest.DigestOf(200000)), Md5ToHex(test::Md5Of(body)));
        // A length the digest did not end at gives no value.
        EXPECT_FALSE(digest.DigestOf(199999).has_value());
        std::fclose(spool);
    }

    // A file that held bytes before the digest was given: its digest is not known.
    server.Serve("/image.gz", {.body = body, .acceptRanges = true});
    FILE* spool = std::tmpfile();
    ASSERT_NE(spool, nullptr);
    const int fd = ::fileno(spool);
    // 1000 bytes are written before the digest is handed in, so it never sees them and cannot know
    // the file's digest.
    ASSERT_EQ(::write(fd, body.constData(), 1000), 1000);
    RunningMd5 digest;
    EXPECT_EQ(client.GetToFile(server.Url("/image.gz"), fd, 200000, 1000, &digest), 200000);
    EXPECT_FALSE(digest.DigestOf(200000).has_value());
    std::fclose(spool);
}

// A stall and then a 404 fail in turn; the same client must still fetch /page afterwards.
TEST_F(HttpClientTest, ClientWorksAgainAfterAFailure) {
    server.Serve("/stall", {.body = Pattern(1000), .stallAfter = 10});
    server.Serve("/page", {.body = "fine"});
    client.SetTimeouts(30, 1);
    ErrorMessage([&] { client.GetText(server.Url("/stall")); });
    ErrorMessage([&] { client.GetText(server.Url("/missing")); });
    EXPECT_EQ(client.GetText(server.Url("/page")), "fine");
}

// --- Settings and ownership ---

TEST_F(HttpClientTest, TimeoutsDefaultToThirtyAndSixtySecondsAndRejectNonPositiveValues) {
    // Defaults are 30 seconds to connect and 60 for a stall. After 5 and 7, a zero and a negative
    // value give 30 and 60 again, not the 5 and 7 set just before.
    EXPECT_EQ(client.ConnectTimeoutSeconds(), 30);
    EXPECT_EQ(client.StallTimeoutSeconds(), 60);
    client.SetTimeouts(5, 7);
    EXPECT_EQ(client.ConnectTimeoutSeconds(), 5);
    EXPECT_EQ(client.StallTimeoutSeconds(), 7);
    client.SetTimeouts(0, -3);
    EXPECT_EQ(client.ConnectTimeoutSeconds(), 30);
    EXPECT_EQ(client.StallTimeoutSeconds(), 60);
}

// Both the move constructor and move assignment carry the cookie over. Using a moved-from client
// throws std::logic_error, whether for a GET or for a setting.
TEST_F(HttpClientTest, MovingKeepsTheSessionAndEmptiesTheSource) {
    server.Serve("/login", {.body = "x", .headers = {{"Set-Cookie", "session=moved"}}});
    client.GetText(server.Url("/login"));

    HttpClient moved(std::move(client));
    moved.GetText(server.Url("/login"));
    EXPECT_EQ(server.Requests().back().Header("Cookie"), "session=moved");
    EXPECT_THROW(client.GetText(server.Url("/login")), std::logic_error);  // NOLINT(bugprone-use-after-move)

    HttpClient assigned;
    assigned = std::move(moved);
    assigned.GetText(server.Url("/login"));
    EXPECT_EQ(server.Requests().back().Header("Cookie"), "session=moved");
    EXPECT_THROW(moved.SetTimeouts(1, 1), std::logic_error);  // NOLINT(bugprone-use-after-move)
}

// Setting the work handler from inside the handler, while a transfer runs, throws
// std::logic_error; the test records that it was refused.
TEST_F(HttpClientTest, WorkHandlerCannotBeSwappedDuringATransfer) {
    server.Serve("/page", {.body = "x"});
    bool refused = false;
    client.SetWorkHandler([&](qint64) {
        try {
            client.SetWorkHandler({});
        } catch (const std::logic_error&) {
            refused = true;
        }
    });
    client.GetText(server.Url("/page"));
    EXPECT_TRUE(refused);
}

// A stop check ends a transfer that receives nothing (stalled mid-body, or before its headers) long before any
// time-out, keeps what arrived, and is not worth a retry; a check that answers true at once sends no request.
TEST_F(HttpClientTest, AStopCheckEndsATransferThatReceivesNothing) {
    // Two ways of receiving nothing: a body that stops after 100 of 1000 bytes, and a server that
    // waits 120 seconds before its headers.
    server.Serve("/stall.gz", {.body = Pattern(1000), .stallAfter = 100});
    server.Serve("/silent", {.body = "late", .delayBeforeHeaders = seconds(120)});
    for (const char* path : {"/stall.gz", "/silent"}) {
        SCOPED_TRACE(path);
        const auto start = Clock::now();
        // The check answers true once 200 ms have passed since this case began.
        client.SetStopCheck([&] { return Clock::now() - start > milliseconds(200); });
        QByteArray buffer = "kept";
        try {
            client.GetToStream(server.Url(path), buffer);
            ADD_FAILURE() << "no failure";
        } catch (const TransferError& error) {
            // A stop is its own cause and is marked as not worth a retry.
            EXPECT_EQ(error.WhatFailed(), TransferError::Cause::Stopped);
            EXPECT_FALSE(error.MayPassOnRetry());
            EXPECT_EQ(error.message(), "Abruf von " + server.Url(path) + " abgebrochen.");
        }
        EXPECT_LT(Clock::now() - start, seconds(20));  // the stall time-out is 60 s
        EXPECT_EQ(buffer, "kept");
    }
    // Clears the recorded requests so the check below sees only what the next GET sends.
    server.ClearRequests();
    // A check that is true at once ends the GET before any request is sent.
    client.SetStopCheck([] { return true; });
    EXPECT_THROW(client.GetText(server.Url("/stall.gz")), TransferError);
    EXPECT_TRUE(server.Requests().empty());
    // An empty check removes the stop, and the client fetches normally again.
    client.SetStopCheck({});
    server.Serve("/page", {.body = "x"});
    EXPECT_EQ(client.GetText(server.Url("/page")), "x");
}

}  // namespace
}  // namespace kelvane
