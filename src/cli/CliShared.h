#pragma once

// What the command files of kelvane-cli share: the choices a command works with, the comparison of a manifest with
// the installation, and the ways they print.

#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "CliCommandLine.h"
#include "CliCommands.h"
#include "base/EncodedText.h"
#include "base/Error.h"
#include "core/compare/DigestCache.h"
#include "core/compare/LocalComparison.h"
#include "core/install/ExtraFiles.h"
#include "core/install/ImageCache.h"
#include "core/install/ImageDownloads.h"
#include "core/install/InstallPlan.h"
#include "core/settings/ProgramSettings.h"
#include "core/source/Manifest.h"
#include "core/source/UpdateUrls.h"
#include "core/source/VersionCatalogue.h"
#include "platform/FileSystem.h"
#include "platform/HttpClient.h"
#include "platform/IniFile.h"

namespace kelvane::cli {

inline constexpr std::chrono::milliseconds kProgressInterval{100};

void WriteBytes(std::FILE* stream, const QByteArray& bytes);
// The one JSON document of versions, diff and hash.
void WriteJson(std::FILE* stream, const QJsonObject& document);

// A failure told again with what was being worked on in front ("Manifest http://…: …"), as a terminal shows no
// window to tell the user which step failed.
Error Framed(const QString& place, const Error& error);

// Runs work and frames the failure it throws.
template <typename Work>
auto Where(const QString& place, Work&& work) -> decltype(work()) {
    try {
        return work();
    } catch (const Error& error) {
        throw Framed(place, error);
    }
}

class Choices;
// The version directories of the source, in the listing's order.
std::vector<VersionEntry> ReadVersions(const Choices& choices);
// The version latest or oldest names in a listing read from listingUrl.
const VersionEntry& EndOfListing(const std::vector<VersionEntry>& entries, const QString& name,
                                 const QString& listingUrl);
bool NamesAnEnd(const QString& version);

// The choices the window's controls would hold, from the options or else from Kelvane.ini.
class Choices {
public:
    Choices(const CommandLine& line, const Environment& environment)
        : line_(line), files_(environment.files), err_(environment.err), settings_(files_.settingsFile) {}

    const IniFile& Settings() const { return settings_; }
    const ProgramFiles& Files() const { return files_; }
    QString SettingsPath() const { return FileSystem::FullPath(settings_.FileName()); }

    QString BaseUrl() const {
        const int source = *line_.source;
        const std::optional<QString>& host = source == 0 ? line_.mirrorHost : line_.updateHost;
        if (host) return SourceBaseUrl(source, *host);
        const QString stored = StoredHost(settings_, source);
        // A first run has no settings file yet: say so, and how to make it, rather than name a key in a file that
        // is not there.
        if (stored.isEmpty() && !QFileInfo::exists(settings_.FileName()))
            throw Error(QStringLiteral("Für die Quelle ist kein Server eingestellt: die Einstellungsdatei %1 gibt es "
                                       "noch nicht. \u201ekelvane-cli config set %2 HOST:PORT\u201c legt sie mit dem "
                                       "Server an (oder --%3 HOST:PORT für diesen Aufruf).")
                            .arg(SettingsPath(), HostKeyForSource(source),
                                 source == 0 ? QStringLiteral("mirror-host") : QStringLiteral("update-host")));
        return Where(SettingsPath(), [&] { return SourceBaseUrl(source, stored); });
    }

    QString Platform() const {
        if (line_.platform) return *line_.platform;
        const int index = PlatformSetting(settings_);
        if (index < 0)
            throw Error(QStringLiteral("Es ist keine Plattform gewählt (\u201ePlatform\u201c in %1 nennt keine); bitte "
                                       "--platform angeben.")
                            .arg(SettingsPath()));
        return PlatformNames().at(index);
    }

    // Never empty: an empty target would compare against, and install below, the file-system root.
    QString Target() const {
        const QString target =
            line_.target ? *line_.target : settings_.ReadString(kSettingsSection, QStringLiteral("Client"), QString());
        if (target.isEmpty())
            throw Error(QStringLiteral("Es ist kein Ziel-Verzeichnis angegeben: bitte --target PFAD angeben oder das "
                                       "Verzeichnis der Client-Installation als \u201eClient\u201c in %1 eintragen.")
                            .arg(SettingsPath()));
        FileSystem::RequireTextName(target);
        return target;
    }

    // The version directory; latest and oldest are looked up in the source's listing once.
    QString Version() const {
        const QString& asked = *line_.version;
        if (!NamesAnEnd(asked)) return asked;
        if (!resolvedVersion_) EndVersion(ReadVersions(*this));
        return *resolvedVersion_;
    }

    // The version latest or oldest names in entries, the source's listing. latest is the newest listed version
    // with a manifest for the platform: a listing may end in a directory that holds none (yet), so a few
    // directories from the end are asked for theirs, and the manifest found is kept for the command.
    const VersionEntry& EndVersion(const std::vector<VersionEntry>& entries) const;

    // The manifest of directory at url: the one latest was chosen by when it is that one, else asked of the
    // source. A 404 of a version the listing does not hold either says so and where the listed ones are shown.
    EncodedText Manifest(HttpClient& client, const QString& url, const QString& directory) const;

    // "--no-cache" and "DigestCache=0" both turn the digest cache off.
    std::unique_ptr<DigestCache> DigestCacheToUse() const {
        if (line_.noCache) return nullptr;
        WarnIfCacheRefused();
        return OpenDigestCache(settings_);
    }

    // DigestCacheToUse in two steps, so that the cache's file is read while the caller does something else: the
    // settings are read here, the cache's directory is checked and its file read on a thread of its own.
    std::future<std::unique_ptr<DigestCache>> LoadDigestCacheAside() const {
        if (line_.noCache || !DigestCacheEnabled(settings_))
            return std::async(std::launch::deferred, [] { return std::unique_ptr<DigestCache>(); });
        return std::async(std::launch::async, [] { return OpenSharedDigestCache(); });
    }
    std::unique_ptr<DigestCache> DigestCacheToUse(std::future<std::unique_ptr<DigestCache>> loading) const {
        if (!line_.noCache) WarnIfCacheRefused();
        return loading.get();
    }

    // "--no-cache" and "ImageCacheMiB=0" both bypass the image cache.
    std::unique_ptr<ImageCache> ImageCacheToUse() const {
        if (line_.noCache) return nullptr;
        WarnIfCacheRefused();
        return OpenImageCache(settings_);
    }

    // The transfer limits and the proxy of Kelvane.ini, then --limit-rate over "MaxRate".
    void ApplyTransferLimits(HttpClient& client) const {
        kelvane::ApplyTransferLimits(settings_, client);
        if (line_.limitRate) ApplyRateLimit(*line_.limitRate, client);
    }

    // How many images to fetch at once: --jobs, else "Downloads".
    int Downloads() const { return line_.jobs ? *line_.jobs : DownloadsSetting(settings_); }

    const CommandLine& Line() const { return line_; }
    // install --offline: the manifest kept by fetch and the image cache, and not a single request.
    bool Offline() const { return line_.offline; }
    // --strict and "StrictManifests=1" both refuse a manifest that is not the one first seen for its version.
    bool StrictManifests() const { return line_.strict || StrictManifestsSetting(settings_); }

private:
    // Whether the source's listing holds directory; true when the listing cannot be read (nothing to tell then).
    bool IsListed(const QString& directory) const;

    // A cache directory that is not the user's own is bypassed, which one line says once per run.
    void WarnIfCacheRefused() const {
        static bool warned = false;
        if (warned) return;
        warned = true;
        if (const std::optional<QString> refusal = CacheDirectoryRefusal()) Complain(err_, *refusal);
    }

    const CommandLine& line_;
    const ProgramFiles& files_;
    std::FILE* err_;
    IniFile settings_;
    mutable std::optional<QString> resolvedVersion_;
    mutable std::optional<std::pair<QString, EncodedText>> probedManifest_;  // url and body
};

// One row of the difference list after the comparison.
struct DifferenceRow {
    QString section;
    ManifestRow manifest;
    LocalFileState local;
    bool checked = false;
};

// Called with each row once it has been compared, in list order, on the calling thread, while later rows are still
// being compared: work on a row done here is done while the comparison waits for the installed files anyway.
using ComparedRowSink = std::function<void(const DifferenceRow&)>;

// The rows of both sections of a manifest in list order, each compared with its installed file (see the
// definition). With RowsKept::None only compared sees the rows, and nothing is returned.
enum class RowsKept { All, None };
std::vector<DifferenceRow> CompareManifest(const IniFile& manifest, const QString& platform, const QString& target,
                                           DigestCache* cache, const ComparedRowSink& compared = {},
                                           RowsKept kept = RowsKept::All);

// What "Differenz prüfen" and the comparison do: the manifest (ObtainManifest), kept as Kelvane.tmp, compared with
// every installed file in list order (see the definition).
std::vector<DifferenceRow> CheckDifference(const Choices& choices, const QString& baseUrl, HttpClient& client,
                                           const Environment& environment, bool changeNothing = false,
                                           const ComparedRowSink& compared = {}, RowsKept kept = RowsKept::All,
                                           std::unique_ptr<DigestCache>* keptCache = nullptr);

// The manifest at url for the comparison: from the source through client, or with --offline the one fetch kept
// (a SourceError naming what is missing when there is none). A manifest that is not the one first seen for its
// version is said so on standard error (and as an event with install --json and fetch --json) and refused with
// --strict; fetch keeps the manifest it fetched for install --offline.
EncodedText ObtainManifest(const Choices& choices, const QString& baseUrl, const QString& url, HttpClient& client,
                           const Environment& environment);

// install --offline: the image cache it takes every image from (refused when it is off or not the user's own), and
// before anything is done, a SourceError naming what it lacks.
std::unique_ptr<ImageCache> OfflineImageCache(const Choices& choices);
void RequireCachedImages(const InstallPlan& plan, const std::vector<InstallRow>& rows, const ImageCache& cache);

// The source's listing of version directories as it arrived.
EncodedText FetchListing(const Choices& choices);

// A target that does not exist is a fresh installation: every file counts as missing, which is worth a word.
void WarnIfNoDirectory(const QString& target, const Environment& environment);

// Before anything else is done against a target, an install that a dead process left half renamed is completed,
// and said so on one line.
void CompleteInterruptedInstall(const QString& target, const Environment& environment);

// The files earlier installs created that the rows do not list (see ExtraFiles), named on standard error one per
// line with what they are and what removes them (remedy); nothing is said when quiet.
std::vector<ExtraFile> MentionExtraFiles(const QString& target, const QString& version, DigestCache* cache,
                                         const Environment& environment, const QStringList& listed, bool quiet,
                                         const QString& remedy);

// The installed paths of the rows, in list order.
QStringList InstalledPaths(const std::vector<DifferenceRow>& rows);

// The checked rows as the install takes them.
std::vector<InstallRow> CheckedRows(const std::vector<DifferenceRow>& rows);

// Where a row failed, in the row's own words: its file and its image.
QString RowPlace(const InstallRow& row);

// What moving the target to one version costs, from its manifest alone.
struct VersionCost {
    std::size_t files = 0;           // rows to replace
    std::int64_t downloadBytes = 0;  // their images
    std::int64_t cacheBytes = 0;     // of those, what the image cache holds already
    std::int64_t contentBytes = 0;   // their files unpacked
};
// One manifest request for directory and the comparison, through the digest cache; nothing written.
VersionCost CostOfVersion(const Choices& choices, const QString& baseUrl, const QString& directory,
                          const QString& platform, const QString& target, HttpClient& client, DigestCache* digests,
                          const ImageCache* images);

// The JSON event of a download tried again, the same for install --json and fetch --json.
QJsonObject RetryEvent(const std::vector<InstallRow>& rows, const InstallPlan& plan, const RetryNotice& retry);

// What install and fetch tell of their downloads as they go: each retry named by its row's file, to the terminal
// and as an event, then the progress.
template <typename Progress, typename Events>
auto DownloadObserver(Progress& progress, Events& events, const std::vector<InstallRow>& rows,
                      const InstallPlan& plan) {
    return [&progress, &events, &rows, &plan](const DownloadStatus& status) {
        for (const RetryNotice& retry : status.retries) {
            progress.Retrying(retry, rows[retry.image].relativePath);
            events.Retrying(rows, plan, retry);
        }
        progress.Downloading(status);
    };
}

}  // namespace kelvane::cli
