#pragma once

#include <QString>

namespace kelvane {

// The setting that names a source's host: "MirrorHost" for source 0, "UpdateHost" for every other source.
QString HostKeyForSource(int sourceIndex);

// The built-in value of a host setting (set when the program is built; may be empty); empty for unknown keys.
QString DefaultHostSetting(const QString& key);

// The host a source's host setting names, "host" or "host:port", also given as "http://host:port/" (returned
// without scheme and slash, the form stored); an empty value, or one that is not a plain host name with an
// optional port, fails with a message naming the setting.
QString CheckedHost(int sourceIndex, const QString& host);

}  // namespace kelvane
