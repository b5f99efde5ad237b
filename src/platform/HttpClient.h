#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>

#include "base/EncodedText.h"
#include "base/Error.h"
#include "digest/md5.h"
#include "platform/ProxySetting.h"
#include "platform/SharedRateLimit.h"

namespace kelvane {

// A failed GET, with what kind of failure it was, so that a caller can tell whether asking again may help.
class TransferError : public Error {
public:
    enum class Cause {
        Dropped,       // the connection ended or broke before the answer was whole
        TimedOut,      // connecting, a stall or a transfer below the minimum rate
        ServerStatus,  // a 5xx answer
        RangeRefused,  // a resumed request whose answer does not continue the bytes already there
        Status,        // any other status outside 2xx: a 4xx, a redirect
        TooLarge,      // a body past its ceiling
        Stopped,       // its caller's stop check asked for the end
        Other,         // everything else: unknown host, refused connection, TLS, a local write
    };

    // A failure is the source's unless the thrower knows it is local (no descriptor left, the spool not writable).
    TransferError(QString message, Cause cause, ErrorCause errorCause = ErrorCause::Source)
        : Error(std::move(message), errorCause), cause_(cause) {}
    // A status outside 2xx the server answered with; the message is its status line.
    static TransferError OfStatus(const QString& statusLine, int status);
    Cause WhatFailed() const { return cause_; }
    // The server's status (404 for a file it does not have), 0 when the failure was not an answer.
    int HttpStatus() const { return status_; }
    // A dropped connection, a time-out or a server's 5xx may pass when asked again; a 4xx, a redirect, a body too
    // long or a local failure will not.
    bool MayPassOnRetry() const {
        return cause_ == Cause::Dropped || cause_ == Cause::TimedOut || cause_ == Cause::ServerStatus ||
               cause_ == Cause::RangeRefused;
    }

private:
    Cause cause_;
    int status_ = 0;
};

// The program's one HTTP client: a single libcurl handle kept for the client's life, so connections are reused
// and cookies that a server sets are sent back for the rest of the run (kept in memory only). Every request is a
// plain HTTP/1.1 GET (http:// or https:// only) without authentication at the server, with the request headers
// Accept "text/html, */*" and User-Agent "Mozilla/3.0 (compatible; Indy Library)". It goes through the proxy that
// SetProxy chooses (by default the environment's, see ProxySetting): an http:// URL as a request to the proxy, an
// https:// one through a tunnel the proxy opens (CONNECT).
//
// A GET blocks until the body is complete and throws TransferError (a kelvane::Error) on failure: a network error (the
// common ones, refused, unknown host, reset, time-out, TLS, told in German with the server's host:port, or with the
// proxy's and where it was set when the proxy cannot be reached or refuses, 407 included; never with the proxy's
// user and password), a body past its ceiling, or any status outside 2xx (redirects are never followed), whose
// message is the status line the server sent, for example "HTTP/1.1 404 Not Found". While an AntiFreeze exists, a
// transfer processes pending Qt events; events must not start another GET on the same client meanwhile: that throws
// std::logic_error and leaves the running transfer untouched.
class HttpClient {
public:
    // Gets the number of body bytes of the running transfer received so far: after every received piece, and
    // once at the end of a successful transfer with the full count (0 for an empty body).
    using WorkHandler = std::function<void(qint64 workCount)>;

    static constexpr int kDefaultConnectTimeoutSeconds = 30;
    static constexpr int kDefaultStallTimeoutSeconds = 60;
    static constexpr int kDefaultMinimumRate = 1024;  // bytes per second
    // Listings and manifests are small text; a body beyond this is no document of ours.
    static constexpr qint64 kMaxDocumentBytes = qint64{64} << 20;

    HttpClient();
    ~HttpClient();

    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;
    // A moved-from client holds no handle; any use of it throws std::logic_error.
    HttpClient(HttpClient&& other) noexcept;
    HttpClient& operator=(HttpClient&& other) noexcept;

    // The body as text: UTF-8 when it starts with the UTF-8 byte order mark (which is dropped) or when the
    // response's content type names the charset UTF-8 (any letter case, hyphen optional, quoted or not), otherwise
    // each byte is the character with the same code (ISO 8859-1). A body beyond kMaxDocumentBytes fails.
    QString GetText(const QString& url);
    // The same text, still as the bytes that arrived: a caller that needs only parts of it decodes only those.
    EncodedText GetEncodedText(const QString& url);

    // Appends the body to buffer. A failed GET leaves buffer exactly as it was. A body of more than maxBytes
    // fails as soon as that shows (from the announced length, or once that many bytes have arrived).
    void GetToStream(const QString& url, QByteArray& buffer, qint64 maxBytes = kMaxDocumentBytes);

    // Appends the body to the open file fd at its current offset, with the same ceiling. On failure the file keeps
    // what had arrived, so that the caller may drop it or ask for the rest later. Returns the file's length.
    //
    // With resumeFrom > 0 the file holds the first resumeFrom bytes of the body already, and the request asks for
    // the rest ("Range: bytes=<resumeFrom>-"). Only a 206 answer whose Content-Range starts exactly there is
    // appended; a 200 answer empties the file and starts it again with the whole body; any other 206 or a 416
    // empties the file and fails with Cause::RangeRefused, so that the next attempt starts from 0. The work
    // handler and the ceiling count the whole body, the bytes already there included.
    // A digest, when given, is fed every piece written to the file with its offset in the body (see RunningMd5).
    qint64 GetToFile(const QString& url, int fd, qint64 maxBytes, qint64 resumeFrom = 0, RunningMd5* digest = nullptr);

    // Returns the handler it replaces.
    WorkHandler SetWorkHandler(WorkHandler handler);

    // Asked again and again while a transfer runs, also while nothing arrives: once it answers true, the transfer
    // ends within a fraction of a second and fails with Cause::Stopped. Called on the transfer's thread. Returns
    // the check it replaces.
    using StopCheck = std::function<bool()>;
    StopCheck SetStopCheck(StopCheck check);

    // Takes over the cookies other holds now, so that a second connection of the same run sends what the first
    // was given.
    void CopyCookiesFrom(const HttpClient& other);

    // Connect: how long name lookup and connecting may take. Stall: how long a connected transfer may go without
    // receiving a byte. Values below 1 second mean the defaults, so no transfer can wait forever.
    void SetTimeouts(int connectSeconds, int stallSeconds);
    int ConnectTimeoutSeconds() const;
    int StallTimeoutSeconds() const;

    // A connected transfer that receives fewer than this many bytes a second over the stall time-out fails like a
    // stall, so a server that drips a byte now and then cannot hold it forever. 0 switches the check off; values
    // below 0 mean the default.
    void SetMinimumRate(int bytesPerSecond);
    int MinimumRate() const;

    // The proxy of the requests from now on.
    void SetProxy(ProxySetting proxy);
    const ProxySetting& Proxy() const;

    // Bounds the bytes a second that this client receives together with every client holding the same limit; null
    // (the default) for none. A transfer held back by the limit is neither stalled nor too slow meanwhile: the
    // stall time-out and the minimum rate count only the time it was free to receive.
    void SetRateLimit(std::shared_ptr<SharedRateLimit> limit);
    const std::shared_ptr<SharedRateLimit>& RateLimit() const;

private:
    struct Impl;
    Impl& Checked() const;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvane
