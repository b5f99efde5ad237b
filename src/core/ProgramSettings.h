#pragma once

#include <QString>
#include <QStringList>

#include "platform/HttpClient.h"
#include "platform/IniFile.h"

namespace kelvane {

// What the windowed program and kelvane-cli read from the files beside their executable, in one place so that
// both read them the same way.

inline const QString kSettingsSection = QStringLiteral("Kelvane");
inline const QString kSettingsFileName = QStringLiteral("Kelvane.ini");
inline const QString kVersionsFileName = QStringLiteral("Versions.ini");
inline const QString kManifestCopyFileName = QStringLiteral("Kelvane.tmp");

// The platform names by the index that "Platform" stores: "linux_amd64", "linux_x86", "macosx", "win32", "win64".
const QStringList& PlatformNames();

// "Platform" read as integer text with the default 3 ("win32"); -1 when the value names no platform.
int StoredPlatformIndex(const IniFile& settings);

// The host setting of an update source ("MirrorHost" for 0, "UpdateHost" otherwise) as it stands now, or its
// built-in default when the key is absent.
QString StoredHost(const IniFile& settings, int sourceIndex);

// "ConnectTimeout" and "StallTimeout" (seconds) as they stand now, applied to a client; a missing key or a value
// below 1 keeps the client's default.
void ApplyTransferLimits(const IniFile& settings, HttpClient& client);

}  // namespace kelvane
