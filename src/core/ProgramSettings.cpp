#include "core/ProgramSettings.h"

#include "core/UpdateUrls.h"

namespace kelvane {

const QStringList& PlatformNames() {
    static const QStringList names{QStringLiteral("linux_amd64"), QStringLiteral("linux_x86"), QStringLiteral("macosx"),
                                   QStringLiteral("win32"), QStringLiteral("win64")};
    return names;
}

int StoredPlatformIndex(const IniFile& settings) {
    const std::int32_t index = settings.ReadInteger(kSettingsSection, QStringLiteral("Platform"), 3);
    return index >= 0 && index < PlatformNames().size() ? index : -1;
}

QString StoredHost(const IniFile& settings, int sourceIndex) {
    const QString key = HostKeyForSource(sourceIndex);
    return settings.ReadString(kSettingsSection, key, DefaultHostSetting(key));
}

void ApplyTransferLimits(const IniFile& settings, HttpClient& client) {
    auto seconds = [&settings](const QString& key, int fallback) {
        const std::int32_t value = settings.ReadInteger(kSettingsSection, key, fallback);
        return value > 0 ? value : fallback;
    };
    client.SetTimeouts(seconds(QStringLiteral("ConnectTimeout"), HttpClient::kDefaultConnectTimeoutSeconds),
                       seconds(QStringLiteral("StallTimeout"), HttpClient::kDefaultStallTimeoutSeconds));
}

}  // namespace kelvane
