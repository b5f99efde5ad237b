#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "platform/HttpClient.h"
#include "platform/IniFile.h"

namespace kelvane {

// What the windowed program and kelvane-cli read from their settings, and where they keep their files, in one
// place so that both decide and read the same way.

inline const QString kSettingsSection = QStringLiteral("Kelvane");
inline const QString kSettingsFileName = QStringLiteral("Kelvane.ini");
inline const QString kVersionsFileName = QStringLiteral("Versions.ini");
inline const QString kManifestCopyFileName = QStringLiteral("Kelvane.tmp");

// Where the program keeps its three files.
//
// Portable: Kelvane.ini, Versions.ini and Kelvane.tmp beside the executable (a build folder, the demo, a copied
// program). It holds when Kelvane.ini exists beside the executable, and otherwise when the executable does not sit
// in an installed layout and its directory can be written.
//
// Installed: Kelvane.ini in $XDG_CONFIG_HOME/kelvane/, Kelvane.tmp in $XDG_CACHE_HOME/kelvane/, and Versions.ini
// looked up first in $XDG_CONFIG_HOME/kelvane/, then beside the program's shared data: <prefix>/share/kelvane/ in
// an installed layout (the executable in <prefix>/bin/ with <prefix>/share/kelvane/ beside it, as an install or
// the package lays it out), else the executable's own directory. It holds when there is no Kelvane.ini beside the
// executable and the executable sits in an installed layout or its directory cannot be written.
//
// "Cannot be written" is read from the directory's permission bits against the real user (see
// UserDirectories::PermissionBitsAllowWriting), never from a trial write: root may write everywhere, and a
// program started once by root must not scatter its files where the users of the same program do not look.
enum class FilesMode { Portable, Installed };

struct ProgramFiles {
    FilesMode mode = FilesMode::Portable;
    QString settingsFile;       // Kelvane.ini
    QStringList versionsFiles;  // Versions.ini: the first that has a key for a version directory names it
    QString manifestCopyFile;   // Kelvane.tmp
};

// The files of a program whose executable lies in executableDirectory (with or without a trailing "/").
ProgramFiles LocateProgramFiles(const QString& executableDirectory);

// $XDG_CACHE_HOME/kelvane (default ~/.cache/kelvane): the one directory of the user's cache that Kelvane keeps its
// files in (the installed mode's manifest copy, the install's spool, the digest cache).
QString ProgramCacheDirectory();

// Whether the caches (digests, images) may live in ProgramCacheDirectory() for this run: nothing when it is this
// user's own (made when missing), else the German sentence that says why they are bypassed. A cache another user
// may write could lie about files; one that root made in a user's directory would lock that user out of it.
std::optional<QString> CacheDirectoryRefusal();

// Creates the directory a program file goes into when it is missing (only the per-user directories of the
// installed mode can be). Returns 0, or the error number of the level that could not be made.
int CreateDirectoryFor(const QString& filePath);

// The platform names by the index that "Platform" stores: "linux_amd64", "linux_x86", "macosx", "win32", "win64".
const QStringList& PlatformNames();

// "Platform" as the window reads it: a platform name (ASCII case ignored, as --platform takes it) gives its index;
// otherwise integer text with the default 3 ("win32"); -1 when the value names no platform.
int StoredPlatformIndex(const IniFile& settings);

// What "Einstellungen speichern" writes for the platform index chosen: the name as the file spells it when the file
// names that very platform by name (the user's spelling is kept), else the index as a decimal number.
QString PlatformTextToStore(int index, const QString& storedText);

// "Platform" as kelvane-cli reads it: the index stored or a platform name (ASCII case ignored, as the window reads
// it), 3 ("win32") when the key is missing or empty, -1 for "-1" (no platform chosen). Anything else (a number out of
// range, a typing mistake) is an error naming the key, the settings file and the allowed values, so that a mistake
// does not silently compare another platform.
int PlatformSetting(const IniFile& settings);
int CheckedPlatformIndex(const QString& text, const QString& settingsFile);

// The host setting of an update source ("MirrorHost" for 0, "UpdateHost" otherwise) as it stands now, or its
// built-in default when the key is absent.
QString StoredHost(const IniFile& settings, int sourceIndex);

// A time-out setting in seconds as it stands now: a missing key or an empty value gives fallback; anything but
// integer text of at least 1 is an error naming the key and the settings file, so a typing mistake does not
// silently leave the limit at its default.
int TimeoutSetting(const IniFile& settings, const QString& key, int fallback);

// "MinimumRate" in bytes a second as it stands now: a missing key or an empty value gives the client's default
// (0 switches the check off); anything but integer text of at least 0 is an error naming the key and the file.
int MinimumRateSetting(const IniFile& settings);

// How often a failed image download is tried again ("Retries", 0 to 10, default 3), how many images the install
// downloads at once ("Downloads", 1 to 64, default 4) and the image cache's bound ("ImageCacheMiB", 0 switches
// the cache off): read as strictly as the time-outs.
inline constexpr int kDefaultRetries = 3;
inline constexpr int kMaximumRetries = 10;
inline constexpr int kDefaultDownloads = 4;
inline constexpr int kMaximumDownloads = 64;
inline constexpr int kDefaultImageCacheMebibytes = 2048;
inline constexpr int kMaximumImageCacheMebibytes = 1 << 20;  // 1 TiB
int RetriesSetting(const IniFile& settings);
int DownloadsSetting(const IniFile& settings);
int ImageCacheSetting(const IniFile& settings);

// How many installs keep the backups that undo needs ("UndoKeep", 0 to 100, default 3; 0 keeps none and links
// nothing), read as strictly as the others.
inline constexpr int kDefaultUndoKeep = 3;
inline constexpr int kMaximumUndoKeep = 100;
int UndoKeepSetting(const IniFile& settings);

// What kelvane-cli fetch takes without --source and --version (the user's timer runs it so): "FetchSource" (0 or
// 1, default 1) and "FetchVersion" ("latest", the default, or a version directory); "StrictManifests" (0 or 1,
// default 0) refuses a manifest that is not the one first seen for its version. Read as strictly as the others.
int FetchSourceSetting(const IniFile& settings);
QString FetchVersionSetting(const IniFile& settings);
bool StrictManifestsSetting(const IniFile& settings);


// One key of section [Kelvane] that the program reads, for `kelvane-cli config`: its name as written, its
// default as text (empty when a missing key means nothing is set) and the check a value gets at use.
struct SettingsKey {
    QString name;
    QString defaultText;
    // Reads text as the program reads the key's value at use and throws the German refusal the program would show;
    // returns the text to store (a platform name becomes its index, a host loses its "http://"). settingsFile is
    // named in the message as where the value stands; empty for a value given to be written, refused as such.
    std::function<QString(const QString& text, const QString& settingsFile)> check;
    // How a value is shown (a proxy without its login); empty: as it stands.
    std::function<QString(const QString& text)> shown = {};
    // How a value in the file is checked when that is stricter than what check takes (a platform name is taken
    // and stored as its index, but the file must hold the index); empty: as check.
    std::function<void(const QString& text, const QString& settingsFile)> storedCheck = {};
};

// Every key the program reads, in the order the README lists them. A new setting is added here.
const std::vector<SettingsKey>& SettingsKeys();

// The key of SettingsKeys() that name spells (ASCII case ignored, as the settings file ignores it); nothing when
// no key is called so.
const SettingsKey* FindSettingsKey(const QString& name);

// Writes one key into settingsFile as kelvane-cli config set and the window's server dialog do: a known key only
// (refused naming the keys there are), a value only as the program would accept it at use (a platform name is
// stored as its index); every other line kept, the file and its directory made when missing. Nothing is written
// when refused.
void WriteSettingsKey(const QString& settingsFile, const QString& name, const QString& value);

// Several keys at once, as the window's server dialog saves them: every value is checked before the first is
// written, so a refusal leaves the file as it was.
void WriteSettingsKeys(const QString& settingsFile, const std::vector<std::pair<QString, QString>>& values);

// "Proxy" as it stands now: empty or missing for the environment's proxy, "direct" for none, otherwise
// http://[user[:password]@]host[:port]. Anything else is an error naming the key and the settings file, with the
// value shown without user and password.
ProxySetting ProxySettingOf(const IniFile& settings);

// A rate in bytes a second as "MaxRate" and kelvane-cli's --limit-rate take it: decimal digits, optionally followed
// by K or M (1024 and 1024 * 1024, either case); 0 for no limit. Anything else gives no value.
std::optional<qint64> ParseByteRate(const QString& text);

// "MaxRate" as it stands now: a missing key or an empty value gives 0 (no limit); anything ParseByteRate does not
// take is an error naming the key and the file.
qint64 MaxRateSetting(const IniFile& settings);

// A limit of its own for client, or none for 0 bytes a second.
void ApplyRateLimit(qint64 bytesPerSecond, HttpClient& client);

// "ConnectTimeout" and "StallTimeout" as TimeoutSetting reads them, "MinimumRate", "Proxy" and "MaxRate", applied
// to a client.
void ApplyTransferLimits(const IniFile& settings, HttpClient& client);

}  // namespace kelvane
