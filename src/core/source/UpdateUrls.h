#pragma once

#include <QString>

#include "core/settings/HostSetting.h"

namespace kelvane {

// Every URL the program asks for is formed here, from an update source's host setting and the pieces a listing,
// the platform list and a manifest supply. The pieces are joined as they stand; only characters that cannot stand
// in a URL path (space, "?", "#", "%", control characters, and anything beyond ASCII as its UTF-8 bytes) are
// percent-encoded, so that no name from a listing or a manifest can change which URL is asked. "/" stays.

// "/pub/hosted/client/updater-images/client/" for source 0, "/updater-images/client/" for every other source.
QString BasePathForSource(int sourceIndex);

// "http://" + host + base path. host is the value of the source's host setting, "host" or "host:port"; an empty
// value, or one that is not a plain host name with an optional port, fails with a message naming the setting.
QString SourceBaseUrl(int sourceIndex, const QString& host);

// The root listing lies at the base URL itself; the manifest and the update images below it.
QString ManifestUrl(const QString& baseUrl, const QString& versionDir, const QString& platformName);
QString ImageUrl(const QString& baseUrl, const QString& versionDir, const QString& section, const QString& imagePath);

// Percent-encodes what cannot stand in a URL path; everything else, "/" included, stays as it is.
QString EncodeUrlPath(const QString& piece);

}  // namespace kelvane
