#include "platform/ProxySetting.h"

#include <arpa/inet.h>

#include <QRegularExpression>
#include <QUrl>
#include <array>
#include <cstring>

namespace kelvane {

namespace {

const QString kSettingOrigin = QStringLiteral("Proxy");

// A variable that is unset or empty gives nothing, as curl reads it.
QString Variable(const char* name) {
    return qEnvironmentVariable(name);
}

// The URL as curl reads a proxy: without a scheme it is http://.
QUrl ProxyUrl(const QString& text) {
    return QUrl(text.contains(QLatin1String("://")) ? text : QStringLiteral("http://") + text);
}

// An IPv4 or IPv6 address as its bytes (4 or 16), or nothing for a name.
std::optional<QByteArray> AddressBytes(const QString& text) {
    const QByteArray latin = text.toLatin1();
    std::array<unsigned char, 16> bytes{};
    if (::inet_pton(AF_INET, latin.constData(), bytes.data()) == 1)
        return QByteArray(reinterpret_cast<const char*>(bytes.data()), 4);
    if (::inet_pton(AF_INET6, latin.constData(), bytes.data()) == 1)
        return QByteArray(reinterpret_cast<const char*>(bytes.data()), 16);
    return std::nullopt;
}

// Whether the first bits of two addresses of the same family agree.
bool SamePrefix(const QByteArray& a, const QByteArray& b, int bits) {
    if (a.size() != b.size() || bits < 0 || bits > a.size() * 8) return false;
    const int whole = bits / 8;
    if (std::memcmp(a.constData(), b.constData(), static_cast<std::size_t>(whole)) != 0) return false;
    const int rest = bits % 8;
    if (rest == 0) return true;
    const unsigned mask = (0xFFu << (8 - rest)) & 0xFFu;
    return (static_cast<unsigned char>(a[whole]) & mask) == (static_cast<unsigned char>(b[whole]) & mask);
}

}  // namespace

std::optional<ProxySetting> ProxySetting::Parse(const QString& text) {
    const QString value = text.trimmed();
    if (value.isEmpty()) return ProxySetting{};
    if (value.compare(QLatin1String("direct"), Qt::CaseInsensitive) == 0) return ProxySetting{Kind::Direct, {}};
    // "host:port" is taken as http_proxy takes it: an HTTP proxy.
    if (!value.contains(QLatin1String("://"))) return Parse(QStringLiteral("http://") + value);
    if (!value.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)) return std::nullopt;
    const QUrl url(value, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || url.hasQuery() || url.hasFragment()) return std::nullopt;
    if (!url.path().isEmpty() && url.path() != QLatin1String("/")) return std::nullopt;
    if (value.contains(QRegularExpression(QStringLiteral("\\s")))) return std::nullopt;
    return ProxySetting{Kind::Given, value};
}

QString ProxySetting::Shown() const {
    switch (kind) {
        case Kind::Environment:
            return QString();
        case Kind::Direct:
            return QStringLiteral("direct");
        case Kind::Given:
            break;
    }
    return WithoutCredentials(url);
}

QString ProxyRoute::HostAndPort() const {
    const QUrl parsed = ProxyUrl(url);
    // A value curl cannot read either is shown as it stands, without what may be a password.
    if (!parsed.isValid() || parsed.host().isEmpty())
        return QStringLiteral("\u201e%1\u201c").arg(WithoutCredentials(url));
    const QString host = parsed.host().contains(u':') ? u'[' + parsed.host() + u']' : parsed.host();
    // curl's default ports: 443 for a proxy spoken to over TLS, 1080 for every other kind.
    const int port =
        parsed.port(parsed.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 1080);
    return QStringLiteral("%1:%2").arg(host).arg(port);
}

QString ProxyRoute::Redacted(const QString& text) const {
    const QString shown = WithoutCredentials(url);
    if (shown == url) return text;
    QString redacted = text;
    redacted.replace(url, shown);
    // What stood between the scheme and the "@", also where curl quotes it on its own.
    const qsizetype schemeEnd = url.indexOf(QLatin1String("://"));
    const qsizetype start = schemeEnd < 0 ? 0 : schemeEnd + 3;
    const QString credentials = url.mid(start, url.size() - shown.size());
    if (!credentials.isEmpty()) redacted.replace(credentials, QString());
    return redacted;
}

bool ProxyRoute::HasCredentials() const {
    return !ProxyUrl(url).userInfo().isEmpty();
}

QString ProxyRoute::Described() const {
    if (origin == kSettingOrigin) return QStringLiteral("Proxy %1 (Einstellung \u201eProxy\u201c)").arg(HostAndPort());
    return QStringLiteral("Proxy %1 (Umgebungsvariable %2)").arg(HostAndPort(), origin);
}

ProxyRoute RouteFor(const ProxySetting& setting, const QString& requestUrl) {
    switch (setting.kind) {
        case ProxySetting::Kind::Direct:
            return {};
        case ProxySetting::Kind::Given:
            return {setting.url, kSettingOrigin};
        case ProxySetting::Kind::Environment:
            break;
    }
    const QUrl request(requestUrl);
    QString noProxy = Variable("no_proxy");
    if (noProxy.isEmpty()) noProxy = Variable("NO_PROXY");
    if (NoProxyMatches(noProxy, request.host())) return {};

    const QByteArray scheme = request.scheme().toLower().toLatin1();
    QList<QByteArray> names{scheme + "_proxy"};
    // A server-side script gets the request header "Proxy:" as HTTP_PROXY, so that name is never trusted.
    if (scheme != "http") names.append(scheme.toUpper() + "_PROXY");
    names.append("all_proxy");
    names.append("ALL_PROXY");
    for (const QByteArray& name : names) {
        const QString value = Variable(name.constData());
        if (!value.isEmpty()) return {value, QString::fromLatin1(name)};
    }
    return {};
}

bool NoProxyMatches(const QString& noProxy, const QString& host) {
    if (host.isEmpty() || noProxy.isEmpty()) return false;
    // Asked before every request, by several download threads at once: each thread compiles the pattern once.
    thread_local const QRegularExpression separators(QStringLiteral("[,\\s]+"));
    const QStringList tokens = noProxy.split(separators, Qt::SkipEmptyParts);
    QString name = host;
    while (name.endsWith(u'.')) name.chop(1);
    const std::optional<QByteArray> address = AddressBytes(host);
    for (QString token : tokens) {
        if (token == QLatin1String("*")) return true;
        if (address) {
            // An address matches an address, or a range written as address/bits; never a name.
            const qsizetype slash = token.indexOf(u'/');
            bool ok = slash < 0;
            const int bits = slash < 0 ? static_cast<int>(address->size()) * 8 : token.mid(slash + 1).toInt(&ok);
            const std::optional<QByteArray> network = AddressBytes(slash < 0 ? token : token.left(slash));
            if (ok && network && SamePrefix(*address, *network, bits)) return true;
            continue;
        }
        if (token.startsWith(u'.')) token.remove(0, 1);
        while (token.endsWith(u'.')) token.chop(1);
        if (token.isEmpty()) continue;
        if (name.compare(token, Qt::CaseInsensitive) == 0) return true;
        if (name.size() > token.size() && name.endsWith(token, Qt::CaseInsensitive) &&
            name[name.size() - token.size() - 1] == u'.')
            return true;
    }
    return false;
}

QString WithoutCredentials(const QString& text) {
    const qsizetype schemeEnd = text.indexOf(QLatin1String("://"));
    const qsizetype start = schemeEnd < 0 ? 0 : schemeEnd + 3;
    qsizetype end = start;
    while (end < text.size() && text[end] != u'/' && text[end] != u'?' && text[end] != u'#') ++end;
    const qsizetype at = end > start ? text.lastIndexOf(u'@', end - 1) : -1;
    if (at < start) return text;
    return text.left(start) + text.mid(at + 1);
}

}  // namespace kelvane
