#pragma once

#include <QString>
#include <optional>

namespace kelvane {

// Which proxy requests go through: the one the environment names, none at all, or one given outright (the setting
// "Proxy": empty, "direct" or an http:// URL).
//
// The environment is read as curl reads it, at each request: for an http:// URL "http_proxy" (never the upper-case
// HTTP_PROXY, which a web server's CGI would let a client set), for https:// "https_proxy", then "HTTPS_PROXY";
// without those "all_proxy", then "ALL_PROXY". An empty variable counts as unset. "no_proxy" (else "NO_PROXY") lists
// hosts reached directly: "*" for all, names that match themselves and every name below them (a leading "." is
// ignored), IP addresses, and IP ranges as address/bits. A proxy given outright goes for every request, whatever
// no_proxy says.
struct ProxySetting {
    enum class Kind { Environment, Direct, Given };
    Kind kind = Kind::Environment;
    QString url;  // Given: "http://[user[:password]@]host[:port]", as curl takes it

    // The text of the setting: empty (or blanks) for the environment, "direct" (any case) for none, otherwise an
    // http:// URL of a host with an optional port, user and password, and nothing after the authority but "/";
    // without a scheme ("host:port") it is taken as that URL, as http_proxy takes it. Anything else gives no value.
    static std::optional<ProxySetting> Parse(const QString& text);

    // What a message or a listing of the settings shows: "direct", an empty text, or the URL without its user and
    // password.
    QString Shown() const;

    friend bool operator==(const ProxySetting&, const ProxySetting&) = default;
};

// The proxy one request goes through.
struct ProxyRoute {
    QString url;     // as curl takes it, credentials included; empty: straight to the server
    QString origin;  // where it came from: the environment variable's name, or "Proxy" for the setting

    bool IsDirect() const { return url.isEmpty(); }
    // "host:port" of the proxy, the port spelt out (curl's 1080 when the URL names none), for messages.
    QString HostAndPort() const;
    bool HasCredentials() const;
    // text with the proxy's user and password taken out wherever it quotes them (curl's own messages may).
    QString Redacted(const QString& text) const;
    // "Proxy host:port (Einstellung „Proxy“)" or "Proxy host:port (aus http_proxy)": which proxy, and where to
    // change it.
    QString Described() const;
};

ProxyRoute RouteFor(const ProxySetting& setting, const QString& requestUrl);

// Whether a no_proxy list sends requests to host (a name, or an IP address without brackets) straight there.
bool NoProxyMatches(const QString& noProxy, const QString& host);

// text with whatever stands between "scheme://" (or the start) and the last "@" of the authority removed: the form
// of a proxy URL, valid or not, that may be shown.
QString WithoutCredentials(const QString& text);

}  // namespace kelvane
