#include "core/settings/HostSetting.h"

#include <QRegularExpression>

#include "base/Error.h"

namespace kelvane {

namespace {

const QString kMirrorHostKey = QStringLiteral("MirrorHost");
const QString kUpdateHostKey = QStringLiteral("UpdateHost");

// host name or IPv4 address, or an IPv6 address in brackets; then an optional port of 1 to 5 digits.
bool IsPlainHost(const QString& host) {
    static const QRegularExpression pattern(
        QStringLiteral(R"(^(?:[A-Za-z0-9_](?:[A-Za-z0-9_.-]*[A-Za-z0-9_.])?|\[[0-9A-Fa-f:.]+\])(?::([0-9]{1,5}))?$)"));
    const QRegularExpressionMatch match = pattern.match(host);
    if (!match.hasMatch()) return false;
    const QString port = match.captured(1);
    if (port.isEmpty()) return true;
    const int value = port.toInt();
    return value >= 1 && value <= 65535;
}

}  // namespace

QString HostKeyForSource(int sourceIndex) {
    return sourceIndex == 0 ? kMirrorHostKey : kUpdateHostKey;
}

QString DefaultHostSetting(const QString& key) {
    if (key.compare(kMirrorHostKey, Qt::CaseInsensitive) == 0) return QStringLiteral(KELVANE_DEFAULT_MIRROR_HOST);
    if (key.compare(kUpdateHostKey, Qt::CaseInsensitive) == 0) return QStringLiteral(KELVANE_DEFAULT_UPDATE_HOST);
    return {};
}

QString CheckedHost(int sourceIndex, const QString& given) {
    const QString key = HostKeyForSource(sourceIndex);
    // The address as a browser shows it, "http://host:port/", names the same server.
    QString host = given;
    if (host.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)) {
        host.remove(0, 7);
        if (host.endsWith(u'/')) host.chop(1);
    }
    if (host.isEmpty())
        throw Error(QStringLiteral("Für die Quelle ist kein Server eingestellt: Schlüssel \"%1\" im Abschnitt "
                                   "[Kelvane] von Kelvane.ini.")
                        .arg(key));
    // A scheme, a path, a login or a blank would change what is asked, or of whom.
    if (!IsPlainHost(host))
        throw Error(QStringLiteral("Der Server \"%1\" im Schlüssel \"%2\" (Abschnitt [Kelvane] von Kelvane.ini) ist "
                                   "ungültig: erlaubt sind nur ein Rechnername oder Rechnername:Port, zum Beispiel "
                                   "\"server.example\" oder \"server.example:8080\".")
                        .arg(given, key));
    return host;
}

}  // namespace kelvane
