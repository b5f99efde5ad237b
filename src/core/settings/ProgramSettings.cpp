#include "core/settings/ProgramSettings.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "base/Error.h"
#include "base/IntegerText.h"
#include "core/settings/HostSetting.h"
#include "platform/FileSystem.h"
#include "platform/UserDirectories.h"

namespace kelvane {

namespace {

const QString kProgramDirectoryName = QStringLiteral("kelvane");

// <prefix>/share/kelvane/ when the executable sits in <prefix>/bin/ with that directory beside it.
std::optional<QString> InstalledDataDirectory(const QString& executableDirectory) {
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
    const bool portable = FileSystem::IsRegularFile(beside + kSettingsFileName) ||
                          (!data && UserDirectories::PermissionBitsAllowWriting(beside));
    if (portable)
        return {FilesMode::Portable,
                beside + kSettingsFileName,
                {beside + kVersionsFileName},
                beside + kManifestCopyFileName};

    const QString config = UserDirectories::ConfigHome() + u'/' + kProgramDirectoryName + u'/';
    const QString cache = ProgramCacheDirectory() + u'/';
    const QString shared = data ? *data + u'/' : beside;
    return {FilesMode::Installed,
            config + kSettingsFileName,
            {config + kVersionsFileName, shared + kVersionsFileName},
            cache + kManifestCopyFileName};
}

int CreateDirectoryFor(const QString& filePath) {
    return UserDirectories::CreatePrivateDirectoryPath(QFileInfo(filePath).absolutePath()) ? 0 : errno;
}

const QStringList& PlatformNames() {
    static const QStringList names{QStringLiteral("linux_amd64"), QStringLiteral("linux_x86"), QStringLiteral("macosx"),
                                   QStringLiteral("win32"), QStringLiteral("win64")};
    return names;
}

namespace {

// The index of a platform name, ASCII case ignored; -1 for anything else.
int NamedPlatform(const QString& text) {
    for (qsizetype i = 0; i < PlatformNames().size(); ++i)
        if (PlatformNames().at(i).compare(text.trimmed(), Qt::CaseInsensitive) == 0) return static_cast<int>(i);
    return -1;
}

}  // namespace

int StoredPlatformIndex(const IniFile& settings) {
    const int named = NamedPlatform(settings.ReadString(kSettingsSection, QStringLiteral("Platform"), QString()));
    if (named >= 0) return named;
    const std::int32_t index = settings.ReadInteger(kSettingsSection, QStringLiteral("Platform"), 3);
    return index >= 0 && index < PlatformNames().size() ? index : -1;
}

QString PlatformTextToStore(int index, const QString& storedText) {
    return index >= 0 && NamedPlatform(storedText) == index ? storedText.trimmed() : QString::number(index);
}

int CheckedPlatformIndex(const QString& text, const QString& settingsFile) {
    if (text.isEmpty()) return 3;
    // The window takes a name as well, as --platform does: one file, read alike by both programs.
    if (const int named = NamedPlatform(text); named >= 0) return named;
    const auto index = ParseIntegerText(text);
    if (index && *index >= -1 && *index < PlatformNames().size()) return *index;
    QStringList allowed;
    for (qsizetype i = 0; i < PlatformNames().size(); ++i)
        allowed << QStringLiteral("%1 (%2)").arg(i).arg(PlatformNames().at(i));
    throw Error(QStringLiteral("Die Einstellung \u201ePlatform\u201c in %1 ist ungültig: \u201e%2\u201c ist keine "
                               "Plattform-Nummer. Erlaubt sind %3; \u201ekelvane-cli config set Platform "
                               "linux_amd64\u201c schreibt die Nummer zu einem Namen. Bitte den Wert berichtigen oder "
                               "die Zeile löschen (Vorgabe: 3, win32).")
                    .arg(FileSystem::FullPath(settingsFile), text, allowed.join(QStringLiteral(", "))));
}

int PlatformSetting(const IniFile& settings) {
    return CheckedPlatformIndex(settings.ReadString(kSettingsSection, QStringLiteral("Platform"), QString()),
                                settings.FileName());
}

QString StoredHost(const IniFile& settings, int sourceIndex) {
    const QString key = HostKeyForSource(sourceIndex);
    return settings.ReadString(kSettingsSection, key, DefaultHostSetting(key));
}

namespace {

// The rule of a whole-number setting: integer text of at least minimum (and at most maximum).
struct IntegerRule {
    QString key;
    int fallback;
    int minimum;
    QString unit;
    std::optional<int> maximum = std::nullopt;
};

// A whole-number value: empty gives the fallback; anything but integer text within the rule is an error naming the
// key and the settings file, so a typing mistake does not silently leave the limit at its default.
// The start and the end of the message for a refused value: one read from settingsFile is the file's fault and
// the user is asked to mend the line; without a file the value was given (config set, the server dialog) and is
// refused before the file is touched.
QString RefusedValue(const QString& key, const QString& settingsFile) {
    if (settingsFile.isEmpty()) return QStringLiteral("Der Wert für \u201e%1\u201c ist ungültig").arg(key);
    return QStringLiteral("Die Einstellung \u201e%1\u201c in %2 ist ungültig").arg(key, FileSystem::FullPath(settingsFile));
}
QString RefusedValueAdvice(const QString& settingsFile, const QString& fallback) {
    if (settingsFile.isEmpty()) return QStringLiteral("Die Einstellungen bleiben, wie sie waren.");
    return QStringLiteral("Bitte den Wert berichtigen oder die Zeile löschen (Vorgabe: %1).").arg(fallback);
}

int CheckedInteger(const QString& text, const IntegerRule& rule, const QString& settingsFile) {
    if (text.isEmpty()) return rule.fallback;
    const auto value = ParseIntegerText(text);
    if (value && *value >= rule.minimum && (!rule.maximum || *value <= *rule.maximum)) return *value;
    const QString range = rule.maximum ? QStringLiteral("von %1 bis %2").arg(rule.minimum).arg(*rule.maximum)
                                       : QStringLiteral("ab %1").arg(rule.minimum);
    throw Error(QStringLiteral("%1: \u201e%2\u201c ist keine ganze Zahl von %3 %4. %5")
                    .arg(RefusedValue(rule.key, settingsFile), text, rule.unit, range,
                         RefusedValueAdvice(settingsFile, QString::number(rule.fallback))));
}

int CheckedIntegerSetting(const IniFile& settings, const IntegerRule& rule) {
    return CheckedInteger(settings.ReadString(kSettingsSection, rule.key, QString()), rule, settings.FileName());
}

IntegerRule TimeoutRule(const QString& key, int fallback) {
    return {key, fallback, 1, QStringLiteral("Sekunden")};
}

const IntegerRule kMinimumRateRule{QStringLiteral("MinimumRate"), HttpClient::kDefaultMinimumRate, 0,
                                   QStringLiteral("Bytes je Sekunde")};
const IntegerRule kRetriesRule{QStringLiteral("Retries"), kDefaultRetries, 0, QStringLiteral("Versuchen"),
                               kMaximumRetries};
const IntegerRule kUndoKeepRule{QStringLiteral("UndoKeep"), kDefaultUndoKeep, 0, QStringLiteral("Installationen"),
                                kMaximumUndoKeep};
const IntegerRule kDownloadsRule{QStringLiteral("Downloads"), kDefaultDownloads, 1,
                                 QStringLiteral("gleichzeitigen Downloads"), kMaximumDownloads};
const IntegerRule kImageCacheRule{QStringLiteral("ImageCacheMiB"), kDefaultImageCacheMebibytes, 0,
                                  QStringLiteral("MiB"), kMaximumImageCacheMebibytes};
// A key that holds 0 or 1: empty gives fallback; anything else is an error naming the key, the file and what each
// value means.
int ZeroOrOne(const QString& key, const QString& text, int fallback, const QString& meanings,
              const QString& settingsFile) {
    if (text.isEmpty()) return fallback;
    if (text == QLatin1String("0") || text == QLatin1String("1")) return text.toInt();
    throw Error(QStringLiteral("Die Einstellung \u201e%1\u201c in %2 ist ungültig: sie erwartet %3, nicht "
                               "\u201e%4\u201c. Bitte den Wert berichtigen oder die Zeile löschen (Vorgabe: %5).")
                    .arg(key, FileSystem::FullPath(settingsFile), meanings, text, QString::number(fallback)));
}

const QString kFetchSourceMeanings = QStringLiteral("0 (Quelle \u201e3.0.3 bis 3.0.13.1\u201c) oder 1 (Quelle "
                                                    "\u201eab 3.0.11\u201c)");
const QString kStrictManifestsMeanings = QStringLiteral("0 (ein verändertes Manifest nur melden) oder 1 (es abweisen)");

// "FetchVersion" read from text: latest, or a version directory (integer text, which stays one directory of the URL).
QString FetchVersionFrom(const QString& text, const QString& settingsFile) {
    if (text.isEmpty()) return QStringLiteral("latest");
    if (text == QLatin1String("latest") || ParseIntegerText(text)) return text;
    throw Error(QStringLiteral("Die Einstellung \u201eFetchVersion\u201c in %1 ist ungültig: \u201e%2\u201c ist "
                               "weder latest noch ein Versionsverzeichnis (wie \u201ekelvane-cli versions\u201c es "
                               "zeigt, etwa 1234). Bitte den Wert berichtigen oder die Zeile löschen (Vorgabe: "
                               "latest).")
                    .arg(FileSystem::FullPath(settingsFile), text));
}

}  // namespace

int TimeoutSetting(const IniFile& settings, const QString& key, int fallback) {
    return CheckedIntegerSetting(settings, TimeoutRule(key, fallback));
}

int MinimumRateSetting(const IniFile& settings) {
    return CheckedIntegerSetting(settings, kMinimumRateRule);
}

int RetriesSetting(const IniFile& settings) {
    return CheckedIntegerSetting(settings, kRetriesRule);
}

int DownloadsSetting(const IniFile& settings) {
    return CheckedIntegerSetting(settings, kDownloadsRule);
}

int ImageCacheSetting(const IniFile& settings) {
    return CheckedIntegerSetting(settings, kImageCacheRule);
}

int FetchSourceSetting(const IniFile& settings) {
    return ZeroOrOne(QStringLiteral("FetchSource"),
                     settings.ReadString(kSettingsSection, QStringLiteral("FetchSource"), QString()), 1,
                     kFetchSourceMeanings, settings.FileName());
}

QString FetchVersionSetting(const IniFile& settings) {
    return FetchVersionFrom(settings.ReadString(kSettingsSection, QStringLiteral("FetchVersion"), QString()),
                            settings.FileName());
}

bool StrictManifestsSetting(const IniFile& settings) {
    return ZeroOrOne(QStringLiteral("StrictManifests"),
                     settings.ReadString(kSettingsSection, QStringLiteral("StrictManifests"), QString()), 0,
                     kStrictManifestsMeanings, settings.FileName()) == 1;
}

namespace {

SettingsKey IntegerKey(const IntegerRule& rule) {
    return {rule.key, QString::number(rule.fallback), [rule](const QString& text, const QString& file) {
                if (text.isEmpty()) throw Error(QStringLiteral("Für \u201e%1\u201c fehlt der Wert.").arg(rule.key));
                CheckedInteger(text, rule, file);
                return text;
            }};
}

SettingsKey HostKey(int source) {
    const QString key = HostKeyForSource(source);
    return {key, DefaultHostSetting(key), [source](const QString& text, const QString&) {
                return CheckedHost(source, text);  // the refusal the window shows for this value
            }};
}

// "Proxy" read from text; a refusal shows the value without user and password.
ProxySetting ProxySettingFrom(const QString& text, const QString& settingsFile) {
    if (const std::optional<ProxySetting> proxy = ProxySetting::Parse(text)) return *proxy;
    throw Error(QStringLiteral("%1: \u201e%2\u201c ist keine Proxy-Adresse der Form http://host:port (auch "
                               "http://benutzer:kennwort@host:port). Leer nimmt den Proxy der Umgebung (http_proxy, "
                               "https_proxy, no_proxy), \u201edirect\u201c verbindet ohne Proxy.")
                    .arg(RefusedValue(QStringLiteral("Proxy"), settingsFile), WithoutCredentials(text)));
}

// "MaxRate" read from text: empty is no limit.
qint64 MaxRateFrom(const QString& text, const QString& settingsFile) {
    if (text.isEmpty()) return 0;
    if (const std::optional<qint64> rate = ParseByteRate(text)) return *rate;
    throw Error(QStringLiteral("%1: \u201e%2\u201c ist keine Rate in Bytes je Sekunde (eine ganze Zahl ab 0, auch "
                               "mit K, M oder G, etwa 500K oder 5M). %3")
                    .arg(RefusedValue(QStringLiteral("MaxRate"), settingsFile), text,
                         RefusedValueAdvice(settingsFile, QStringLiteral("0, keine Grenze"))));
}

}  // namespace

const std::vector<SettingsKey>& SettingsKeys() {
    static const std::vector<SettingsKey> keys{
        {QStringLiteral("Client"), QString(), [](const QString& text, const QString&) { return text; }},
        {QStringLiteral("Platform"),
         QStringLiteral("3"),
         [](const QString& text, const QString&) {
             // A platform name is stored as its index, as the window stores it.
             const qsizetype named = PlatformNames().indexOf(text);
             if (named >= 0) return QString::number(named);
             const auto index = ParseIntegerText(text);
             if (!index || *index < 0 || *index >= PlatformNames().size())
                 throw Error(QStringLiteral("\u201ePlatform\u201c erwartet eine Zahl von 0 bis %1 oder einen der Namen "
                                            "%2, nicht \u201e%3\u201c.")
                                 .arg(PlatformNames().size() - 1)
                                 .arg(PlatformNames().join(QStringLiteral(", ")), text));
             return text;
         },
         {},
         [](const QString& text, const QString& settingsFile) { CheckedPlatformIndex(text, settingsFile); }},
        HostKey(0),
        HostKey(1),
        IntegerKey(TimeoutRule(QStringLiteral("ConnectTimeout"), HttpClient::kDefaultConnectTimeoutSeconds)),
        IntegerKey(TimeoutRule(QStringLiteral("StallTimeout"), HttpClient::kDefaultStallTimeoutSeconds)),
        IntegerKey(kMinimumRateRule),
        {QStringLiteral("DigestCache"), QStringLiteral("1"),
         [](const QString& text, const QString&) {
             if (text != QLatin1String("0") && text != QLatin1String("1"))
                 throw Error(
                     QStringLiteral("\u201eDigestCache\u201c erwartet 0 (aus) oder 1 (an), nicht \u201e%1\u201c.")
                         .arg(text));
             return text;
         }},
        IntegerKey(kRetriesRule),
        IntegerKey(kDownloadsRule),
        IntegerKey(kImageCacheRule),
        {QStringLiteral("Proxy"), QString(),
         [](const QString& text, const QString& settingsFile) {
             // Stored as an http:// URL, whichever form it was given in.
             const ProxySetting proxy = ProxySettingFrom(text, settingsFile);
             return proxy.kind == ProxySetting::Kind::Direct ? QStringLiteral("direct") : proxy.url;
         },
         [](const QString& text) { return WithoutCredentials(text); }},
        {QStringLiteral("MaxRate"), QStringLiteral("0"),
         [](const QString& text, const QString& settingsFile) {
             MaxRateFrom(text, settingsFile);
             return text;
         }},
        IntegerKey(kUndoKeepRule),
        {QStringLiteral("FetchVersion"), QStringLiteral("latest"),
         [](const QString& text, const QString& settingsFile) {
             if (text.isEmpty()) throw Error(QStringLiteral("Für \u201eFetchVersion\u201c fehlt der Wert."));
             return FetchVersionFrom(text, settingsFile);
         }},
        {QStringLiteral("FetchSource"), QStringLiteral("1"),
         [](const QString& text, const QString& settingsFile) {
             if (text.isEmpty()) throw Error(QStringLiteral("Für \u201eFetchSource\u201c fehlt der Wert."));
             ZeroOrOne(QStringLiteral("FetchSource"), text, 1, kFetchSourceMeanings, settingsFile);
             return text;
         }},
        {QStringLiteral("StrictManifests"), QStringLiteral("0"),
         [](const QString& text, const QString& settingsFile) {
             if (text.isEmpty()) throw Error(QStringLiteral("Für \u201eStrictManifests\u201c fehlt der Wert."));
             ZeroOrOne(QStringLiteral("StrictManifests"), text, 0, kStrictManifestsMeanings, settingsFile);
             return text;
         }},
    };
    return keys;
}

const SettingsKey* FindSettingsKey(const QString& name) {
    for (const SettingsKey& key : SettingsKeys())
        if (key.name.compare(name, Qt::CaseInsensitive) == 0) return &key;
    return nullptr;
}

ProxySetting ProxySettingOf(const IniFile& settings) {
    return ProxySettingFrom(settings.ReadString(kSettingsSection, QStringLiteral("Proxy"), QString()),
                            settings.FileName());
}

std::optional<qint64> ParseByteRate(const QString& text) {
    QString digits = text;
    qint64 unit = 1;
    if (digits.endsWith(u'K', Qt::CaseInsensitive)) unit = 1024;
    if (digits.endsWith(u'M', Qt::CaseInsensitive)) unit = 1024 * 1024;
    if (digits.endsWith(u'G', Qt::CaseInsensitive)) unit = qint64{1024} * 1024 * 1024;
    if (unit > 1) digits.chop(1);
    // Up to 12 digits and at most a pebibyte a second: far beyond any line, and far from overflowing.
    if (digits.isEmpty() || digits.size() > 12 ||
        !std::all_of(digits.begin(), digits.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
        return std::nullopt;
    const qint64 value = digits.toLongLong();
    if (value > (qint64{1} << 50) / unit) return std::nullopt;
    return value * unit;
}

qint64 MaxRateSetting(const IniFile& settings) {
    return MaxRateFrom(settings.ReadString(kSettingsSection, QStringLiteral("MaxRate"), QString()),
                       settings.FileName());
}

void ApplyRateLimit(qint64 bytesPerSecond, HttpClient& client) {
    client.SetRateLimit(bytesPerSecond > 0 ? std::make_shared<SharedRateLimit>(bytesPerSecond) : nullptr);
}

int UndoKeepSetting(const IniFile& settings) {
    return CheckedIntegerSetting(settings, kUndoKeepRule);
}

void ApplyTransferLimits(const IniFile& settings, HttpClient& client) {
    client.SetTimeouts(
        TimeoutSetting(settings, QStringLiteral("ConnectTimeout"), HttpClient::kDefaultConnectTimeoutSeconds),
        TimeoutSetting(settings, QStringLiteral("StallTimeout"), HttpClient::kDefaultStallTimeoutSeconds));
    // 0 switches the rate check off; the stall time-out still ends a transfer that has gone silent.
    client.SetMinimumRate(MinimumRateSetting(settings));
    client.SetProxy(ProxySettingOf(settings));
    ApplyRateLimit(MaxRateSetting(settings), client);
}

namespace {

// The key name spells and the value to store for text, as the program would accept it at use.
std::pair<const SettingsKey*, QString> CheckedSetting(const QString& name, const QString& value) {
    const SettingsKey* key = FindSettingsKey(name);
    if (!key) {
        QStringList names;
        for (const SettingsKey& known : SettingsKeys()) names << known.name;
        throw Error(QStringLiteral("Unbekannter Schlüssel \u201e%1\u201c; bekannt sind: %2.")
                        .arg(name, names.join(QStringLiteral(", "))));
    }
    // No file is named to the check: a refused value is the argument's fault, and the file is not touched.
    QString stored = key->check(value, QString());
    // The file stores a longer value whole, but reads back only its start: another setting than the one given.
    if (stored.size() > IniFile::kMaxValueLength)
        throw Error(QStringLiteral("Der Wert von \u201e%1\u201c ist %2 Zeichen lang; gelesen werden davon höchstens "
                                   "%3 Zeichen.")
                        .arg(key->name)
                        .arg(stored.size())
                        .arg(IniFile::kMaxValueLength));
    return {key, std::move(stored)};
}

}  // namespace

void WriteSettingsKey(const QString& settingsFile, const QString& name, const QString& value) {
    WriteSettingsKeys(settingsFile, {{name, value}});
}

void WriteSettingsKeys(const QString& settingsFile, const std::vector<std::pair<QString, QString>>& values) {
    std::vector<std::pair<const SettingsKey*, QString>> checked;
    for (const auto& [name, value] : values) checked.push_back(CheckedSetting(name, value));
    CreateDirectoryFor(settingsFile);
    IniFile settings(settingsFile);
    for (const auto& [key, stored] : checked) settings.WriteString(kSettingsSection, key->name, stored);
}

}  // namespace kelvane
