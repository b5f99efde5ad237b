#include "platform/HttpClient.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QScopeGuard>
#include <QUrl>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <exception>
#include <stdexcept>
#include <utility>

#include "base/Error.h"
#include "platform/AntiFreeze.h"
#include "platform/FileSystem.h"

namespace kelvane {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kAcceptHeader[] = "Accept: text/html, */*";
// The client's identity on the wire: servers see exactly this string.
constexpr char kUserAgent[] = "Mozilla/3.0 (compatible; Indy Library)";
// Larger reads mean fewer trips through curl for big images; the curl tool reads in pieces of this size too.
constexpr long kReceiveBufferSize = 100 * 1024;
// A server may announce any length; reserving beyond this only follows what actually arrives.
constexpr qint64 kMaxReserve = qint64(256) << 20;
// Without an anti-freeze nothing needs the loop, but a bounded wait keeps the stall check honest.
constexpr milliseconds kMaxPollWait{1000};
// How often the minimum-rate check notes the bytes received so far.
constexpr milliseconds kRateSampleInterval{200};
// How long a transfer may go without asking its stop check.
constexpr milliseconds kStopCheckInterval{50};
constexpr char kUtf8ByteOrderMark[] = "\xEF\xBB\xBF";

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

void EnsureCurlInitialised() {
    // curl_global_init is not thread-safe by itself; a function-local static runs it exactly once.
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (result != CURLE_OK)
        throw Error(QStringLiteral("Die Netzwerkbibliothek ließ sich nicht starten: %1")
                        .arg(QString::fromUtf8(curl_easy_strerror(result))));
}

bool Is2xx(int status) {
    return status >= 200 && status <= 299;
}

QString Seconds(int count) {
    return count == 1 ? QStringLiteral("1 Sekunde") : QStringLiteral("%1 Sekunden").arg(count);
}

// Whether a Content-Type value names the charset UTF-8: "charset=utf-8", "charset=UTF8", quoted or not.
bool NamesUtf8(const QByteArray& contentType) {
    const QList<QByteArray> parts = contentType.split(';');
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray parameter = parts[i].trimmed();
        const qsizetype equals = parameter.indexOf('=');
        if (equals < 0 || parameter.left(equals).trimmed().toLower() != "charset") continue;
        QByteArray value = parameter.mid(equals + 1).trimmed();
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.mid(1, value.size() - 2).trimmed();
        value = value.toLower();
        return value == "utf-8" || value == "utf8";
    }
    return false;
}

// "host:port" of a URL, the port spelt out even where the scheme implies it, so a message says where exactly.
QString HostAndPort(const QString& url) {
    const QUrl parsed(url);
    if (parsed.host().isEmpty()) return url;
    const int port = parsed.port(parsed.scheme() == QLatin1String("https") ? 443 : 80);
    const QString host = parsed.host().contains(u':') ? u'[' + parsed.host() + u']' : parsed.host();
    return QStringLiteral("%1:%2").arg(host).arg(port);
}

bool IsTlsFailure(CURLcode result) {
    switch (result) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED:
            return true;
        default:
            return false;
    }
}

// Why a connect failed, after "Keine Verbindung zu …: ", for the failures a user can act on; refuser names who
// turned the connection away ("der Server", "er" for the proxy). Empty for any other error number.
QString ConnectFailureReason(long osErrno, const QString& refuser) {
    switch (osErrno) {
        case ECONNREFUSED:
            return QStringLiteral("%1 lehnt die Verbindung ab (an diesem Port nimmt kein Dienst Verbindungen an).")
                .arg(refuser);
        case ENETUNREACH:
            return QStringLiteral("das Netz ist nicht erreichbar.");
        case EHOSTUNREACH:
            return QStringLiteral("der Rechner ist nicht erreichbar.");
        case ETIMEDOUT:
            return QStringLiteral("Zeitüberschreitung beim Verbinden.");
        default:
            return QString();
    }
}

// The message for a transfer that failed below HTTP: the common failures in German, naming the server as
// host:port; curl's own text only follows for the rare rest. osErrno is the system's error number of the failed
// connect, send or receive, 0 when there is none.
QString NetworkErrorMessage(CURLcode result, long osErrno, const QString& url, const QString& curlDetail) {
    const QString server = HostAndPort(url);
    switch (result) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return QStringLiteral(
                       "Der Server %1 wurde nicht gefunden: der Name \u201e%2\u201c lässt sich nicht "
                       "auflösen.")
                .arg(server, QUrl(url).host());
        case CURLE_COULDNT_CONNECT:
            if (const QString reason = ConnectFailureReason(osErrno, QStringLiteral("der Server")); !reason.isEmpty())
                return QStringLiteral("Keine Verbindung zu %1: %2").arg(server, reason);
            if (osErrno == EMFILE || osErrno == ENFILE || osErrno == ENOBUFS || osErrno == ENOMEM)
                return QStringLiteral("Keine Verbindung zu %1: %2").arg(server, FileSystem::ErrorText(osErrno));
            break;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            if (osErrno == ECONNRESET || osErrno == EPIPE)
                return QStringLiteral(
                           "Die Verbindung zu %1 wurde vom Server abgebrochen (zurückgesetzt), bevor die "
                           "Antwort vollständig war.")
                    .arg(server);
            break;
        case CURLE_GOT_NOTHING:
            return QStringLiteral("Der Server %1 hat die Verbindung ohne Antwort geschlossen.").arg(server);
        case CURLE_PARTIAL_FILE:
            return QStringLiteral("Die Verbindung zu %1 endete, bevor die Antwort vollständig war.").arg(server);
        case CURLE_OPERATION_TIMEDOUT:
            return QStringLiteral("Zeitüberschreitung bei der Verbindung zu %1.").arg(server);
        case CURLE_PEER_FAILED_VERIFICATION:
            return QStringLiteral(
                       "Die gesicherte Verbindung (TLS) zu %1 wurde abgebrochen: das Zertifikat des "
                       "Servers ist nicht vertrauenswürdig oder gehört nicht zu diesem Namen.")
                .arg(server);
        default:
            if (IsTlsFailure(result))
                return QStringLiteral("Die gesicherte Verbindung (TLS) zu %1 ließ sich nicht aufbauen.").arg(server);
            break;
    }
    return QStringLiteral("Netzwerkfehler beim Abruf von %1: %2").arg(url, curlDetail);
}

// The message for a transfer that failed on its way through a proxy, naming the proxy and where it was set, or an
// empty text when the failure is not the proxy's: it cannot be found or reached, or it refuses the request or the
// tunnel (407 asks for a login). connectStatus is the proxy's answer to CONNECT (0 without a tunnel), status the
// answer to a plain request.
QString ProxyFailureMessage(const ProxyRoute& route, CURLcode result, long osErrno, long connectStatus, int status,
                            const QString& url) {
    if (route.IsDirect()) return QString();
    const QString proxy = route.Described();
    const int refusal = connectStatus != 0 && !Is2xx(static_cast<int>(connectStatus)) ? static_cast<int>(connectStatus)
                                                                                      : (status == 407 ? 407 : 0);
    if (refusal == 407)
        return route.HasCredentials()
                   ? QStringLiteral(
                         "Der %1 lehnt die Anmeldung ab (407): Benutzername oder Kennwort in der "
                         "Proxy-Adresse stimmen nicht.")
                         .arg(proxy)
                   : QStringLiteral(
                         "Der %1 verlangt eine Anmeldung (407): Benutzername und Kennwort gehören in die "
                         "Proxy-Adresse, http://BENUTZER:KENNWORT@%2.")
                         .arg(proxy, route.HostAndPort());
    if (refusal != 0)
        return QStringLiteral("Der %1 verweigert die Verbindung zu %2 (Antwort %3 auf CONNECT).")
            .arg(proxy, HostAndPort(url))
            .arg(refusal);
    switch (result) {
        case CURLE_COULDNT_RESOLVE_PROXY:
            return QStringLiteral("Der %1 wurde nicht gefunden: der Name lässt sich nicht auflösen.").arg(proxy);
        case CURLE_COULDNT_CONNECT:
            if (const QString reason = ConnectFailureReason(osErrno, QStringLiteral("er")); !reason.isEmpty())
                return QStringLiteral("Keine Verbindung zum %1: %2").arg(proxy, reason);
            return QStringLiteral("Keine Verbindung zum %1.").arg(proxy);
        default:
            return QString();
    }
}

TransferError::Cause CauseOfProxyFailure(CURLcode result, long connectStatus, int status) {
    if (connectStatus >= 500 && connectStatus <= 599) return TransferError::Cause::ServerStatus;
    if ((connectStatus != 0 && !Is2xx(static_cast<int>(connectStatus))) || status == 407)
        return TransferError::Cause::Status;
    return TransferError::Cause::Other;
}

// Which failures below HTTP may pass when asked again: a connection that ended or broke, and time-outs.
TransferError::Cause CauseOf(CURLcode result, long osErrno) {
    switch (result) {
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            return TransferError::Cause::Dropped;
        case CURLE_OPERATION_TIMEDOUT:
            return TransferError::Cause::TimedOut;
        case CURLE_COULDNT_CONNECT:
            return osErrno == ETIMEDOUT ? TransferError::Cause::TimedOut : TransferError::Cause::Other;
        default:
            return TransferError::Cause::Other;
    }
}

TransferError::Cause CauseOfStatus(int status) {
    return status >= 500 && status <= 599 ? TransferError::Cause::ServerStatus : TransferError::Cause::Status;
}

// "bytes <first>-<last>/<length or *>": the first byte position, or -1 when the value is not of that form.
qint64 FirstByteOfContentRange(const QByteArray& value) {
    const QByteArray text = value.trimmed();
    if (!text.startsWith("bytes ")) return -1;
    const qsizetype dash = text.indexOf('-', 6);
    if (dash < 0) return -1;
    const QByteArray first = text.mid(6, dash - 6).trimmed();
    if (first.isEmpty() || !std::all_of(first.begin(), first.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return -1;
    bool ok = false;
    const qint64 position = first.toLongLong(&ok);
    return ok ? position : -1;
}

// A transfer the client ends itself; its message becomes part of the error that names the URL.
struct Refusal {
    QString message;
    TransferError::Cause cause = TransferError::Cause::Other;
    ErrorCause errorCause = ErrorCause::Source;
};

// The spool file could not take what arrived: a failure of the local files, not of the source.
Refusal SpoolRefusal(int error) {
    return {QStringLiteral("Die Daten lassen sich nicht zwischenspeichern. %1").arg(FileSystem::ErrorText(error)),
            TransferError::Cause::Other, ErrorCause::LocalFiles};
}

// Running out of descriptors is this machine's limit, whichever call meets it first.
bool IsLocalResourceError(long osErrno) {
    return osErrno == EMFILE || osErrno == ENFILE;
}

int OrDefault(int seconds, int fallback) {
    return seconds >= 1 ? seconds : fallback;
}

}  // namespace

TransferError TransferError::OfStatus(const QString& statusLine, int status) {
    TransferError error(statusLine, CauseOfStatus(status));
    error.status_ = status;
    return error;
}

struct HttpClient::Impl {
    // Declared before the easy handle so that they outlive it.
    std::unique_ptr<CURLM, MultiDeleter> multi;
    std::unique_ptr<curl_slist, ListDeleter> headers;
    std::unique_ptr<CURL, EasyDeleter> easy;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    WorkHandler workHandler;
    StopCheck stopCheck;
    int connectSeconds = kDefaultConnectTimeoutSeconds;
    int stallSeconds = kDefaultStallTimeoutSeconds;
    int minimumRate = kDefaultMinimumRate;
    ProxySetting proxy;
    std::shared_ptr<SharedRateLimit> rateLimit;
    bool busy = false;

    // The running transfer, as curl's callbacks see it: the body goes to buffer or, without one, to file.
    QByteArray* buffer = nullptr;
    int file = -1;
    qint64 maxBytes = 0;
    qint64 received = 0;
    qint64 wireBytes = 0;  // header and body bytes, for the minimum rate
    qint64 reported = -1;
    bool pieceArrived = false;
    bool bodyStarted = false;
    QByteArray statusLine;
    int statusCode = 0;
    bool headersComplete = false;
    bool connected = false;
    Clock::time_point lastByte;
    std::exception_ptr callbackError;
    int socketError = 0;  // why the last socket could not be made (too many open files), which curl does not tell
    QString refusal;      // why the client itself ended the transfer
    TransferError::Cause refusalCause = TransferError::Cause::Other;
    ErrorCause refusalErrorCause = ErrorCause::Source;
    QByteArray contentType;
    QByteArray contentRange;       // of the final answer
    qint64 resumeFrom = 0;         // bytes of the body the file holds already; the request asks for the rest
    RunningMd5* digest = nullptr;  // fed with what is written to file, at the body offset it is written at
    ProxyRoute route;              // the proxy of this transfer, none when direct
    bool heldBack = false;         // paused because the rate limit is used up
    bool dropping = false;         // the held piece of an ended transfer is being thrown away
    Clock::time_point heldSince;
    Clock::duration heldBefore{};  // how long the transfer was held back before the current hold

    Impl();
    // Appends the body to sink or, when sink is null, to file.
    // With resumeAt > 0 (files only) asks for the body from that byte on; see GetToFile.
    void Perform(const QString& url, QByteArray* sink, int fd, qint64 ceiling, qint64 resumeAt = 0,
                 RunningMd5* fileDigest = nullptr);

    template <typename T>
    void Set(CURLoption option, T value);

private:
    CURLcode Drive(const QString& url);
    void Report(qint64 count);
    void NoteByte();
    void FailIfStopped(const QString& url) const;
    void Store(const char* data, qint64 length);
    void StartBody();
    // Time held back by the rate limit so far, the current hold included.
    Clock::duration HeldFor(Clock::time_point now) const;
    // Ends a hold of the rate limit once the limit allows more.
    void ReleaseWhenAllowed();
    // A transfer that ends while held back lets curl drop the piece it kept, so the next one starts clean.
    void DropHeldPiece();
    // Runs a step of a curl callback. Exceptions must not cross curl's C frames: the first one is kept (a refusal
    // as the client's own message), the transfer aborted (false), and Perform raises it afterwards.
    template <typename Step>
    bool Guarded(Step&& step);
    [[noreturn]] void FailTooLarge() const;

    static size_t OnHeader(char* data, size_t size, size_t count, void* self);
    static size_t OnBody(char* data, size_t size, size_t count, void* self);
    static int OnConnected(void* self, char* remoteIp, char* localIp, int remotePort, int localPort);
    static curl_socket_t OnOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address);
};

template <typename T>
void HttpClient::Impl::Set(CURLoption option, T value) {
    const CURLcode result = curl_easy_setopt(easy.get(), option, value);
    if (result != CURLE_OK)
        throw Error(QStringLiteral("Die Netzwerkbibliothek lehnt eine Einstellung ab: %1")
                        .arg(QString::fromUtf8(curl_easy_strerror(result))));
}

HttpClient::Impl::Impl() {
    EnsureCurlInitialised();
    errno = 0;
    multi.reset(curl_multi_init());
    headers.reset(curl_slist_append(nullptr, kAcceptHeader));
    easy.reset(curl_easy_init());
    // Each handle takes descriptors of its own: a process out of them is told so.
    if (!multi || !headers || !easy) {
        const int error = errno;
        throw Error(QStringLiteral("Die Netzwerkbibliothek ließ sich nicht starten. %1")
                        .arg(error != 0 ? FileSystem::ErrorText(error) : QString())
                        .trimmed(),
                    IsLocalResourceError(error) ? ErrorCause::LocalFiles : ErrorCause::Unknown);
    }

    Set(CURLOPT_ERRORBUFFER, errorBuffer);
    Set(CURLOPT_NOSIGNAL, 1L);
    // A crafted URL must never read a local file or speak another protocol.
    Set(CURLOPT_PROTOCOLS_STR, "http,https");
    Set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    Set(CURLOPT_FOLLOWLOCATION, 0L);
    Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // The answer to CONNECT is the proxy's, not the server's: it never reaches the header callback, and a refusal
    // comes back as CURLINFO_HTTP_CONNECTCODE.
    Set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // An empty cookie file switches the in-memory cookie engine on; no cookie jar, so nothing reaches the disk.
    Set(CURLOPT_COOKIEFILE, "");
    Set(CURLOPT_USERAGENT, kUserAgent);
    Set(CURLOPT_HTTPHEADER, headers.get());
    Set(CURLOPT_HTTPGET, 1L);
    Set(CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    Set(CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
    Set(CURLOPT_HEADERDATA, this);
    Set(CURLOPT_WRITEFUNCTION, &Impl::OnBody);
    Set(CURLOPT_WRITEDATA, this);
    Set(CURLOPT_PREREQFUNCTION, &Impl::OnConnected);
    Set(CURLOPT_PREREQDATA, this);
    Set(CURLOPT_OPENSOCKETFUNCTION, &Impl::OnOpenSocket);
    Set(CURLOPT_OPENSOCKETDATA, this);
}

void HttpClient::Impl::NoteByte() {
    lastByte = Clock::now();
}

void HttpClient::Impl::FailIfStopped(const QString& url) const {
    if (stopCheck && stopCheck())
        throw TransferError(QStringLiteral("Abruf von %1 abgebrochen.").arg(url), TransferError::Cause::Stopped);
}

Clock::duration HttpClient::Impl::HeldFor(Clock::time_point now) const {
    return heldBefore + (heldBack ? now - heldSince : Clock::duration::zero());
}

void HttpClient::Impl::ReleaseWhenAllowed() {
    if (!heldBack || rateLimit->WaitTime() > Clock::duration::zero()) return;
    const Clock::time_point now = Clock::now();
    heldBefore += now - heldSince;
    heldBack = false;
    // The hold was ours: silence from now on counts, none before.
    NoteByte();
    // curl hands the piece it kept back to OnBody from inside this call; a failure there is OnBody's to tell.
    const CURLcode resumed = curl_easy_pause(easy.get(), CURLPAUSE_CONT);
    if (resumed != CURLE_OK && !callbackError && refusal.isEmpty())
        throw TransferError(QStringLiteral("Die Übertragung ließ sich nicht fortsetzen: %1")
                                .arg(QString::fromUtf8(curl_easy_strerror(resumed))),
                            TransferError::Cause::Other);
}

void HttpClient::Impl::DropHeldPiece() {
    if (!heldBack) return;
    heldBack = false;
    dropping = true;
    curl_easy_pause(easy.get(), CURLPAUSE_CONT);
    dropping = false;
}

void HttpClient::Impl::Report(qint64 count) {
    reported = count;
    if (workHandler) workHandler(count);
}

template <typename Step>
bool HttpClient::Impl::Guarded(Step&& step) {
    try {
        step();
        return true;
    } catch (const Refusal& caught) {
        refusal = caught.message;
        refusalCause = caught.cause;
        refusalErrorCause = caught.errorCause;
    } catch (...) {
        callbackError = std::current_exception();
    }
    return false;
}

curl_socket_t HttpClient::Impl::OnOpenSocket(void* self, curlsocktype, curl_sockaddr* address) {
    const curl_socket_t socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    static_cast<Impl*>(self)->socketError = socket == CURL_SOCKET_BAD ? errno : 0;
    return socket;
}

int HttpClient::Impl::OnConnected(void* self, char*, char*, int, int) {
    auto& impl = *static_cast<Impl*>(self);
    // From here on, silence counts as a stall; before it, the connect time-out rules.
    impl.connected = true;
    impl.NoteByte();
    return CURL_PREREQFUNC_OK;
}

size_t HttpClient::Impl::OnHeader(char* data, size_t size, size_t count, void* self) {
    auto& impl = *static_cast<Impl*>(self);
    const size_t length = size * count;
    impl.NoteByte();
    impl.wireBytes += static_cast<qint64>(length);
    if (impl.headersComplete) return length;  // trailers of a chunked body

    QByteArray line(data, static_cast<qsizetype>(length));
    while (line.endsWith('\n') || line.endsWith('\r')) line.chop(1);
    if (line.startsWith("HTTP/")) {
        impl.statusLine = line;
        impl.contentRange.clear();
        const qsizetype space = line.indexOf(' ');
        bool ok = false;
        impl.statusCode = space < 0 ? 0 : line.mid(space + 1, 3).toInt(&ok);
        if (!ok) impl.statusCode = 0;
    } else if (line.isEmpty()) {
        if (impl.statusCode >= 100 && impl.statusCode <= 199) return length;  // an interim response; more follows
        impl.headersComplete = true;
        // An error page is never wanted: stop before its body and report the status line. A 416 to a resumed
        // request still empties the file, so that the next attempt starts again from 0.
        if (!Is2xx(impl.statusCode) && !(impl.resumeFrom > 0 && impl.statusCode == 416)) return 0;
        if (!impl.Guarded([&] { impl.StartBody(); })) return 0;
    } else if (line.size() > 14 && line.left(14).compare("Content-Range:", Qt::CaseInsensitive) == 0) {
        impl.contentRange = line.mid(14).trimmed();
    }
    return length;
}

// Once the final answer's headers are in: decides whether a resumed body continues the file or replaces it.
void HttpClient::Impl::StartBody() {
    if (resumeFrom <= 0) return;
    if (statusCode == 206 && FirstByteOfContentRange(contentRange) == resumeFrom) {
        // The rest of the body follows; the ceiling and the counts go on from the bytes already there.
        received = resumeFrom;
        return;
    }
    // A whole body again, or an answer that does not continue ours: the bytes already there are no use.
    const qint64 had = resumeFrom;
    resumeFrom = 0;
    if (::ftruncate(file, 0) != 0 || ::lseek(file, 0, SEEK_SET) != 0) throw SpoolRefusal(errno);
    if (statusCode == 200) return;
    throw Refusal{QStringLiteral("Der Server setzt die Antwort nicht nach den schon erhaltenen %1 Bytes fort (%2).")
                      .arg(had)
                      .arg(QString::fromLatin1(statusLine)),
                  TransferError::Cause::RangeRefused};
}

size_t HttpClient::Impl::OnBody(char* data, size_t size, size_t count, void* self) {
    auto& impl = *static_cast<Impl*>(self);
    const size_t length = size * count;
    if (impl.dropping) return length;
    // While the limit is used up, curl keeps this piece and stops reading; Drive lets it go on once it allows more.
    if (impl.rateLimit && length > 0 && impl.rateLimit->WaitTime() > Clock::duration::zero()) {
        if (!impl.heldBack) {
            impl.heldBack = true;
            impl.heldSince = Clock::now();
        }
        return CURL_WRITEFUNC_PAUSE;
    }
    if (impl.rateLimit) impl.rateLimit->Take(static_cast<qint64>(length));
    impl.NoteByte();
    impl.wireBytes += static_cast<qint64>(length);
    if (!impl.headersComplete || !Is2xx(impl.statusCode) || (impl.buffer == nullptr && impl.file < 0)) return 0;
    const bool stored = impl.Guarded([&] {
        if (!impl.bodyStarted) {
            impl.bodyStarted = true;
            curl_off_t announced = -1;
            if (curl_easy_getinfo(impl.easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
                announced > 0) {
                // A body announced too long is refused before its first byte is kept.
                if (announced > impl.maxBytes - impl.received) impl.FailTooLarge();
                if (impl.buffer != nullptr)
                    impl.buffer->reserve(impl.buffer->size() +
                                         static_cast<qsizetype>(std::min<qint64>(announced, kMaxReserve)));
            }
        }
        if (static_cast<qint64>(length) > impl.maxBytes - impl.received) impl.FailTooLarge();
        impl.Store(data, static_cast<qint64>(length));
        impl.received += static_cast<qint64>(length);
        impl.pieceArrived = true;
        impl.Report(impl.received);
    });
    return stored ? length : 0;
}

void HttpClient::Impl::Store(const char* data, qint64 length) {
    if (buffer != nullptr) {
        // A body of unknown length (chunked, or up to the connection's end) doubles the buffer when it is full.
        // reserve reallocates in place, which for a large buffer moves its pages; an append that finds the buffer
        // full allocates anew and copies, so a 10 MB listing held and touched twice its size on the way.
        const auto size = static_cast<qsizetype>(length);
        if (buffer->capacity() - buffer->size() < size)
            buffer->reserve(std::max(buffer->size() + size, 2 * buffer->capacity()));
        buffer->append(data, size);
    } else if (!FileSystem::WriteAll(file, data, length)) {
        throw SpoolRefusal(errno);
    } else if (digest != nullptr) {
        digest->Written(received, data, static_cast<std::uint64_t>(length));
    }
}

void HttpClient::Impl::FailTooLarge() const {
    throw Refusal{QStringLiteral("Die Antwort ist länger als die erwarteten %1 Bytes.").arg(maxBytes),
                  TransferError::Cause::TooLarge};
}

void HttpClient::Impl::Perform(const QString& url, QByteArray* sink, int fd, qint64 ceiling, qint64 resumeAt,
                               RunningMd5* fileDigest) {
    if (busy)
        throw std::logic_error(
            "HttpClient: Während eine Übertragung läuft, darf derselbe Client keine zweite beginnen.");
    busy = true;
    const qsizetype originalSize = sink != nullptr ? sink->size() : 0;
    auto finish = qScopeGuard([&] {
        buffer = nullptr;
        file = -1;
        digest = nullptr;
        busy = false;
    });
    digest = fileDigest;
    // A failed transfer leaves the caller's buffer as it was.
    auto rollback = qScopeGuard([&] {
        if (sink != nullptr) sink->truncate(originalSize);
    });

    buffer = sink;
    file = fd;
    maxBytes = std::max<qint64>(ceiling, 0);
    received = 0;
    wireBytes = 0;
    reported = -1;
    pieceArrived = false;
    bodyStarted = false;
    statusLine.clear();
    statusCode = 0;
    headersComplete = false;
    connected = false;
    callbackError = nullptr;
    socketError = 0;
    refusal.clear();
    refusalCause = TransferError::Cause::Other;
    refusalErrorCause = ErrorCause::Source;
    contentType.clear();
    contentRange.clear();
    resumeFrom = sink == nullptr ? std::max<qint64>(resumeAt, 0) : 0;
    heldBack = false;
    heldBefore = Clock::duration::zero();
    errorBuffer[0] = '\0';
    NoteByte();
    FailIfStopped(url);

    const QByteArray urlBytes = url.toUtf8();
    Set(CURLOPT_URL, urlBytes.constData());
    // The proxy is chosen here, so that a message can name it; curl gets the choice made, not the environment.
    route = RouteFor(proxy, url);
    const QByteArray proxyBytes = route.url.toUtf8();
    Set(CURLOPT_PROXY, proxyBytes.constData());
    Set(CURLOPT_NOPROXY, route.IsDirect() ? "*" : "");
    Set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectSeconds) * 1000L);
    // curl sends "Range: bytes=<from>-" and leaves the answer to us; a first request asks for no range at all.
    const QByteArray range = QByteArray::number(resumeFrom) + '-';
    Set(CURLOPT_RANGE, resumeFrom > 0 ? range.constData() : static_cast<const char*>(nullptr));

    const CURLMcode added = curl_multi_add_handle(multi.get(), easy.get());
    if (added != CURLM_OK)
        throw Error(QStringLiteral("Interner Fehler der Netzwerkbibliothek: %1")
                        .arg(QString::fromUtf8(curl_multi_strerror(added))));
    const auto detach = qScopeGuard([&] { curl_multi_remove_handle(multi.get(), easy.get()); });
    const auto dropHeld = qScopeGuard([&] { DropHeldPiece(); });

    const CURLcode result = Drive(url);

    if (callbackError) std::rethrow_exception(callbackError);
    // The client's own refusals inside the transfer name the URL, as curl's failures do.
    if (!refusal.isEmpty())
        throw TransferError(QStringLiteral("Abruf von %1 abgebrochen: %2").arg(url, refusal), refusalCause,
                            refusalErrorCause);
    // Descriptors that ran out show at the socket's opening, where curl keeps no error number.
    long osErrno = socketError;
    if (osErrno == 0 && curl_easy_getinfo(easy.get(), CURLINFO_OS_ERRNO, &osErrno) != CURLE_OK) osErrno = 0;
    long connectStatus = 0;
    if (curl_easy_getinfo(easy.get(), CURLINFO_HTTP_CONNECTCODE, &connectStatus) != CURLE_OK) connectStatus = 0;
    if (result != CURLE_OK || statusCode == 407) {
        const QString proxyFailure =
            ProxyFailureMessage(route, result, osErrno, connectStatus, headersComplete ? statusCode : 0, url);
        if (!proxyFailure.isEmpty())
            throw TransferError(proxyFailure, CauseOfProxyFailure(result, connectStatus, statusCode));
    }
    if (headersComplete && !Is2xx(statusCode))
        throw TransferError::OfStatus(QString::fromLatin1(statusLine), statusCode);
    if (result == CURLE_OPERATION_TIMEDOUT && !connected)
        throw TransferError(QStringLiteral("Zeitüberschreitung beim Verbinden mit %1: nach %2 keine Verbindung.")
                                .arg(route.IsDirect() ? HostAndPort(url) : QStringLiteral("dem ") + route.Described(),
                                     Seconds(connectSeconds)),
                            TransferError::Cause::TimedOut);
    if (result != CURLE_OK) {
        const QString detail = route.Redacted(errorBuffer[0] != '\0' ? QString::fromUtf8(errorBuffer)
                                                                     : QString::fromUtf8(curl_easy_strerror(result)));
        throw TransferError(NetworkErrorMessage(result, osErrno, url, detail), CauseOf(result, osErrno),
                            IsLocalResourceError(osErrno) ? ErrorCause::LocalFiles : ErrorCause::Source);
    }
    if (!headersComplete || !Is2xx(statusCode)) {
        if (statusLine.isEmpty())
            throw TransferError(QStringLiteral("Von %1 kam keine gültige Antwort.").arg(url),
                                TransferError::Cause::Dropped);
        throw TransferError::OfStatus(QString::fromLatin1(statusLine), statusCode);
    }

    const char* type = nullptr;
    if (curl_easy_getinfo(easy.get(), CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr)
        contentType = QByteArray(type);
    if (reported != received) Report(received);
    rollback.dismiss();
}

CURLcode HttpClient::Impl::Drive(const QString& url) {
    const Clock::duration stall = std::chrono::seconds(stallSeconds);
    Clock::time_point lastPump = Clock::now();
    // Bytes received so far, noted now and then since the connection stood: the oldest note at least a stall
    // time-out back tells how much came in that time, and how long of it the rate limit held the transfer back.
    struct RateNote {
        Clock::time_point time;
        qint64 bytes = 0;
        Clock::duration held{};
    };
    std::deque<RateNote> rateNotes;
    for (;;) {
        int running = 0;
        const CURLMcode performed = curl_multi_perform(multi.get(), &running);
        if (performed != CURLM_OK)
            throw Error(QStringLiteral("Interner Fehler der Netzwerkbibliothek: %1")
                            .arg(QString::fromUtf8(curl_multi_strerror(performed))));
        if (running == 0 || callbackError || !refusal.isEmpty()) break;
        FailIfStopped(url);

        if (heldBack) {
            ReleaseWhenAllowed();
            if (!heldBack) continue;  // curl goes on at once with what it kept
            // A transfer the limit holds back is not silent by its own doing.
            NoteByte();
        }
        Clock::time_point now = Clock::now();
        // Checked only right after curl has read what is there, so time spent in event handlers never counts
        // against bytes that arrived meanwhile.
        if (connected && now - lastByte >= stall)
            throw TransferError(QStringLiteral("Zeitüberschreitung bei der Übertragung von %1: seit %2 ist nichts "
                                               "mehr angekommen.")
                                    .arg(url, Seconds(stallSeconds)),
                                TransferError::Cause::TimedOut);
        if (connected && minimumRate > 0) {
            if (rateNotes.empty() || now - rateNotes.back().time >= kRateSampleInterval)
                rateNotes.push_back({now, wireBytes, HeldFor(now)});
            while (rateNotes.size() >= 2 && rateNotes[1].time <= now - stall) rateNotes.pop_front();
            const qint64 arrived = wireBytes - rateNotes.front().bytes;
            // Time the rate limit held the transfer back is no time it could have received in.
            const double free = std::chrono::duration<double>(stall - (HeldFor(now) - rateNotes.front().held)).count();
            // A transfer that has gone quiet for a while is left to the stall check above, whose message fits it.
            if (rateNotes.front().time <= now - stall && now - lastByte < stall / 2 &&
                static_cast<double>(arrived) < minimumRate * free)
                throw TransferError(QStringLiteral("Zeitüberschreitung bei der Übertragung von %1: in den letzten %2 "
                                                   "kamen nur %3 Bytes an, weniger als %4 Bytes je Sekunde.")
                                        .arg(url, Seconds(stallSeconds))
                                        .arg(arrived)
                                        .arg(minimumRate),
                                    TransferError::Cause::TimedOut);
        }

        const bool antiFreeze = AntiFreeze::IsActive();
        if (antiFreeze && (pieceArrived || now - lastPump >= AntiFreeze::kIdleInterval)) {
            pieceArrived = false;
            AntiFreeze::ProcessMessages();
            lastPump = now = Clock::now();
        }

        Clock::duration wait = antiFreeze ? AntiFreeze::kIdleInterval - (now - lastPump) : kMaxPollWait;
        if (connected) wait = std::min(wait, stall - (now - lastByte));
        if (connected && minimumRate > 0) wait = std::min<Clock::duration>(wait, kRateSampleInterval);
        if (heldBack) wait = std::min(wait, rateLimit->WaitTime());
        if (stopCheck) wait = std::min<Clock::duration>(wait, kStopCheckInterval);
        const auto waitMs = std::max<long long>(0, std::chrono::ceil<milliseconds>(wait).count());
        const CURLMcode polled = curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(waitMs), nullptr);
        if (polled != CURLM_OK)
            throw Error(QStringLiteral("Interner Fehler der Netzwerkbibliothek: %1")
                            .arg(QString::fromUtf8(curl_multi_strerror(polled))));
    }

    CURLcode result = CURLE_OK;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy.get()) result = message->data.result;
    }
    return result;
}

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {}
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&& other) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&& other) noexcept = default;

HttpClient::Impl& HttpClient::Checked() const {
    if (!impl_) throw std::logic_error("HttpClient: Der Client wurde verschoben und hat keine Verbindung mehr.");
    return *impl_;
}

QString HttpClient::GetText(const QString& url) {
    return GetEncodedText(url).ToString();
}

EncodedText HttpClient::GetEncodedText(const QString& url) {
    Impl& impl = Checked();
    EncodedText text;
    impl.Perform(url, &text.bytes, -1, kMaxDocumentBytes);
    // The mark says UTF-8 whatever the header claims, as browsers read it; a Latin-1 reading would turn it into
    // three letters in front of the first line. A second mark right behind it is dropped as well, as the UTF-8
    // reading of the rest always did. (Removing from the front moves no bytes.)
    if (text.bytes.startsWith(kUtf8ByteOrderMark)) {
        text.bytes.remove(0, 3);
        if (text.bytes.startsWith(kUtf8ByteOrderMark)) text.bytes.remove(0, 3);
        text.encoding = TextEncoding::Utf8;
    } else if (NamesUtf8(impl.contentType)) {
        text.encoding = TextEncoding::Utf8;
    }
    return text;
}

void HttpClient::GetToStream(const QString& url, QByteArray& buffer, qint64 maxBytes) {
    Checked().Perform(url, &buffer, -1, maxBytes);
}

qint64 HttpClient::GetToFile(const QString& url, int fd, qint64 maxBytes, qint64 resumeFrom, RunningMd5* digest) {
    Impl& impl = Checked();
    impl.Perform(url, nullptr, fd, maxBytes, resumeFrom, digest);
    return impl.received;
}

HttpClient::WorkHandler HttpClient::SetWorkHandler(WorkHandler handler) {
    Impl& impl = Checked();
    // The running transfer may be inside the old handler right now.
    if (impl.busy)
        throw std::logic_error("HttpClient: Der Arbeits-Handler lässt sich während einer Übertragung nicht tauschen.");
    return std::exchange(impl.workHandler, std::move(handler));
}

HttpClient::StopCheck HttpClient::SetStopCheck(StopCheck check) {
    Impl& impl = Checked();
    if (impl.busy)
        throw std::logic_error("HttpClient: Die Abbruchprüfung lässt sich während einer Übertragung nicht tauschen.");
    return std::exchange(impl.stopCheck, std::move(check));
}

void HttpClient::CopyCookiesFrom(const HttpClient& other) {
    Impl& impl = Checked();
    curl_slist* cookies = nullptr;
    if (curl_easy_getinfo(other.Checked().easy.get(), CURLINFO_COOKIELIST, &cookies) != CURLE_OK) return;
    const std::unique_ptr<curl_slist, ListDeleter> owned(cookies);
    // Each line is one cookie in the cookie file's format, which CURLOPT_COOKIELIST takes back as it is.
    for (const curl_slist* line = cookies; line != nullptr; line = line->next) impl.Set(CURLOPT_COOKIELIST, line->data);
}

void HttpClient::SetTimeouts(int connectSeconds, int stallSeconds) {
    Impl& impl = Checked();
    impl.connectSeconds = OrDefault(connectSeconds, kDefaultConnectTimeoutSeconds);
    impl.stallSeconds = OrDefault(stallSeconds, kDefaultStallTimeoutSeconds);
}

int HttpClient::ConnectTimeoutSeconds() const {
    return Checked().connectSeconds;
}
int HttpClient::StallTimeoutSeconds() const {
    return Checked().stallSeconds;
}

void HttpClient::SetMinimumRate(int bytesPerSecond) {
    Checked().minimumRate = bytesPerSecond >= 0 ? bytesPerSecond : kDefaultMinimumRate;
}

int HttpClient::MinimumRate() const {
    return Checked().minimumRate;
}

void HttpClient::SetProxy(ProxySetting proxy) {
    Checked().proxy = std::move(proxy);
}

const ProxySetting& HttpClient::Proxy() const {
    return Checked().proxy;
}

void HttpClient::SetRateLimit(std::shared_ptr<SharedRateLimit> limit) {
    Impl& impl = Checked();
    // A transfer held back by the old limit waits for it to allow more.
    if (impl.busy)
        throw std::logic_error("HttpClient: Die Ratenbegrenzung lässt sich während einer Übertragung nicht tauschen.");
    impl.rateLimit = std::move(limit);
}

const std::shared_ptr<SharedRateLimit>& HttpClient::RateLimit() const {
    return Checked().rateLimit;
}

}  // namespace kelvane
