#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>

namespace kelvane {

// The program's one HTTP client: a single libcurl handle kept for the client's life, so connections are reused
// and cookies that a server sets are sent back for the rest of the run (kept in memory only). Every request is a
// plain HTTP/1.1 GET (http:// or https:// only) without proxy or authentication, with the request headers
// Accept "text/html, */*" and User-Agent "Mozilla/3.0 (compatible; Indy Library)".
//
// A GET blocks until the body is complete and throws kelvane::Error on failure: a network error (the common ones,
// refused, unknown host, reset, time-out, TLS, told in German with the server's host:port), or any status outside
// 2xx (redirects are never followed), whose message is the status line the server sent, for example
// "HTTP/1.1 404 Not Found". While an AntiFreeze exists, a transfer processes pending Qt events; events
// must not start another GET on the same client meanwhile: that throws std::logic_error and leaves the running
// transfer untouched.
class HttpClient {
public:
    // Gets the number of body bytes of the running transfer received so far: after every received piece, and
    // once at the end of a successful transfer with the full count (0 for an empty body).
    using WorkHandler = std::function<void(qint64 workCount)>;

    static constexpr int kDefaultConnectTimeoutSeconds = 30;
    static constexpr int kDefaultStallTimeoutSeconds = 60;

    HttpClient();
    ~HttpClient();

    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;
    // A moved-from client holds no handle; any use of it throws std::logic_error.
    HttpClient(HttpClient&& other) noexcept;
    HttpClient& operator=(HttpClient&& other) noexcept;

    // The body as text: UTF-8 when the response's content type names the charset UTF-8 (any letter case, hyphen
    // optional, quoted or not), otherwise each byte is the character with the same code (ISO 8859-1).
    QString GetText(const QString& url);

    // Appends the body to buffer. A failed GET leaves buffer exactly as it was.
    void GetToStream(const QString& url, QByteArray& buffer);

    void SetWorkHandler(WorkHandler handler);

    // Connect: how long name lookup and connecting may take. Stall: how long a connected transfer may go without
    // receiving a byte. Values below 1 second mean the defaults, so no transfer can wait forever.
    void SetTimeouts(int connectSeconds, int stallSeconds);
    int ConnectTimeoutSeconds() const;
    int StallTimeoutSeconds() const;

private:
    struct Impl;
    Impl& Checked() const;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvane
