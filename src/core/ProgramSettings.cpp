/*
 * Finds where the program keeps its files and reads its checked settings. LocateProgramFiles picks
 * portable mode, with every file beside the executable, or installed mode, which splits the files
 * between the user's config and cache directories and a shared data directory.
 * CacheDirectoryRefusal creates the private cache directory, or explains why it cannot be used.
 * Whole-number settings all go through CheckedIntegerSetting, which returns a fallback for an
 * empty value and throws a message naming the key, the file and the range for anything out of
 * bounds; ApplyTransferLimits hands the results to an HttpClient.
 */
#include "core/ProgramSettings.h"

#include <QDir>
#include <QFileInfo>
#include <cerrno>
#include <optional>

#include "base/Error.h"
#include "base/IntegerText.h"
#include "core/UpdateUrls.h"
#include "platform/FileSystem.h"
#include "platform/UserDirectories.h"

namespace kelvane {

namespace {

const QString kProgramDirectoryName = QStringLiteral("kelvane");

// <prefix>/share/kelvane/ when the executable sits in <prefix>/bin/ with that directory beside it.
std::optional<QString> InstalledDataDirectory(const QString& executableDirectory) {
    // cleanPath drops the trailing slash that LocateProgramFiles adds, so "/usr/bin/" gives
    // dirName "bin" and the data directory "/usr/share/kelvane".
    const QDir bin(QDir::cleanPath(executableDirectory));
    if (bin.dirName() != QLatin1String("bin")) return std::nullopt;
    const QString data =
        QDir::cleanPath(bin.absoluteFilePath(QStringLiteral("../share/")) + u'/' + kProgramDirectoryName);
    if (!QFileInfo(data).isDir()) return std::nullopt;
    return data;
}

}  // namespace

QString ProgramCacheDirectory() {
    return UserDirectories::CacheHome() + u'/' + kProgramDirectoryName;
}

std::optional<QString> CacheDirectoryRefusal() {
    const QString directory = ProgramCacheDirectory();
    std::optional<QString> why;
    // Each check runs only while no earlier one has given a reason, and the directory is created
    // before its privacy is checked.
    if (!FileSystem::IsTextName(directory)) why = QStringLiteral("sein Name enthält Bytes, die kein UTF-8 sind");
    if (!why) why = UserDirectories::WhyNotCreate(directory);
    if (!why) {
        UserDirectories::CreatePrivateDirectoryPath(directory);
        why = UserDirectories::WhyNotPrivate(directory);
    }
    if (!why) return std::nullopt;
    return QStringLiteral("Der Cache %1 wird in diesem Lauf nicht verwendet: %2.")
        .arg(FileSystem::FullPath(directory), *why);
}

ProgramFiles LocateProgramFiles(const QString& executableDirectory) {
    QString beside = executableDirectory;
    if (!beside.endsWith(u'/')) beside += u'/';

    const std::optional<QString> data = InstalledDataDirectory(beside);
    // A settings file beside the executable always means portable mode; without one, portable mode
    // needs both no installed data directory and an executable directory whose permission bits
    // allow writing.
    const bool portable = FileSystem::IsRegularFile(beside + kSettingsFileName) ||
                          (!data && UserDirectories::PermissionBitsAllowWriting(beside));
    if (portable)
        return {FilesMode::Portable,
                beside + kSettingsFileName,
                {beside + kVersionsFileName},
                beside + kManifestCopyFileName};

    const QString config = UserDirectories::ConfigHome() + u'/' + kProgramDirectoryName + u'/';
    const QString cache = ProgramCacheDirectory() + u'/';
    // The user's Versions.ini is listed before the shared one; the shared one's directory falls
    // back to the executable's when no data directory was found.
    const QString shared = data ? *data + u'/' : beside;
    return {FilesMode::Installed,
            config + kSettingsFileName,
            {config + kVersionsFileName, shared + kVersionsFileName},
            cache + kManifestCopyFileName};
}

int CreateDirectoryFor(const QString& filePath) {
    // Returns 0 on success; otherwise it returns errno from the failed creation, which callers
    // turn into an error message.
    return UserDirectories::CreatePrivateDirectoryPath(QFileInfo(filePath).absolutePath()) ? 0 : errno;
}

const QStringList& PlatformNames() {
    static const QStringList names{QStringLiteral("linux_amd64"), QStringLiteral("linux_x86"), QStringLiteral("macosx"),
                                   QStringLiteral("win32"), QStringLiteral("win64")};
    return names;
}

int StoredPlatformIndex(const IniFile& settings) {
    const std::int32_t index = settings.ReadInteger(kSettingsSection, QStringLiteral("Platform"), 3);
    // With five names, a stored 5 or -2 gives -1, while a missing key gives 3.
    return index >= 0 && index < PlatformNames().size() ? index : -1;
}

QString StoredHost(const IniFile& settings, int sourceIndex) {
    const QString key = HostKeyForSource(sourceIndex);
    return settings.ReadString(kSettingsSection, key, DefaultHostSetting(key));
}

namespace {

// A whole-number setting: a missing key or an empty value gives fallback; anything but integer text of at least
// minimum is an error naming the key and the settings file, so a typing mistake does not silently leave the limit
// at its default.
int CheckedIntegerSetting(const IniFile& settings, const QString& key, int fallback, int minimum, const QString& unit,
                          std::optional<int> maximum = std::nullopt) {
    const QString text = settings.ReadString(kSettingsSection, key, QString());
    // An empty value counts as missing: "Retries=" gives kDefaultRetries, while "Retries=abc" or a
    // value beyond kMaximumRetries throws.
    if (text.isEmpty()) return fallback;
    const auto value = ParseIntegerText(text);
    if (value && *value >= minimum && (!maximum || *value <= *maximum)) return *value;
    // The range in the message is "von minimum bis maximum" when there is an upper bound, and "ab
    // minimum" otherwise.
    const QString range =
        maximum ? QStringLiteral("von %1 bis %2").arg(minimum).arg(*maximum) : QStringLiteral("ab %1").arg(minimum);
    throw Error(QStringLiteral("Die Einstellung \u201e%1\u201c in %2 ist ungültig: \u201e%3\u201c ist keine ganze Zahl "
                               "von %4 %5. Bitte den Wert berichtigen oder die Zeile löschen (Vorgabe: %6).")
                    .arg(key, FileSystem::FullPath(settings.FileName()), text, unit, range, QString::number(fallback)));
}

}  // namespace

int TimeoutSetting(const IniFile& settings, const QString& key, int fallback) {
    // Time-outs must be at least one second and have no upper bound.
    return CheckedIntegerSetting(settings, key, fallback, 1, QStringLiteral("Sekunden"));
}

int MinimumRateSetting(const IniFile& settings) {
    // Unlike the time-outs, this setting allows 0.
    return CheckedIntegerSetting(settings, QStringLiteral("MinimumRate"), HttpClient::kDefaultMinimumRate, 0,
                                 QStringLiteral("Bytes je Sekunde"));
}

int RetriesSetting(const IniFile& settings) {
    return CheckedIntegerSetting(settings, QStringLiteral("Retries"), kDefaultRetries, 0, QStringLiteral("Versuchen"),
                                 kMaximumRetries);
}

int DownloadsSetting(const IniFile& settings) {
    return CheckedIntegerSetting(settings, QStringLiteral("Downloads"), kDefaultDownloads, 1,
                                 QStringLiteral("gleichzeitigen Downloads"), kMaximumDownloads);
}

int ImageCacheSetting(const IniFile& settings) {
    return CheckedIntegerSetting(settings, QStringLiteral("ImageCacheMiB"), kDefaultImageCacheMebibytes, 0,
                                 QStringLiteral("MiB"), kMaximumImageCacheMebibytes);
}

int UndoKeepSetting(const IniFile& settings) {
    return CheckedIntegerSetting(settings, QStringLiteral("UndoKeep"), kDefaultUndoKeep, 0,
                                 QStringLiteral("Installationen"), kMaximumUndoKeep);
}

void ApplyTransferLimits(const IniFile& settings, HttpClient& client) {
    // Both time-outs are read before SetTimeouts runs, so an invalid one throws while the client
    // is still unchanged; an invalid MinimumRate throws after the time-outs have been set.
    client.SetTimeouts(
        TimeoutSetting(settings, QStringLiteral("ConnectTimeout"), HttpClient::kDefaultConnectTimeoutSeconds),
        TimeoutSetting(settings, QStringLiteral("StallTimeout"), HttpClient::kDefaultStallTimeoutSeconds));
    // 0 switches the rate check off; the stall time-out still ends a transfer that has gone silent.
    client.SetMinimumRate(MinimumRateSetting(settings));
}

}  // namespace kelvane
