// fetch (a version's images into the image cache ahead of its install), check (whether the source lists a newer
// version than the installed one), the manifests fetch keeps for install --offline and the memory of each version's
// first manifest.

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <algorithm>
#include <optional>

#include "CliCommands.h"
#include "CliOutput.h"
#include "CliShared.h"
#include "InstallProgress.h"
#include "base/ProgressText.h"
#include "base/SizeText.h"
#include "core/install/ImageDownloads.h"
#include "core/install/InstallPlan.h"
#include "core/install/InstallSession.h"
#include "core/records/HistoryView.h"
#include "core/source/FetchedManifests.h"

namespace kelvane::cli {
namespace {

// Each event is flushed as soon as it is written, so a reader of the pipe gets it while the
// command is still running.
void EmitEvent(const Environment& environment, const QJsonObject& event) {
    WriteBytes(environment.out, JsonText(event, false));
    Flush(environment.out);
}

// fetch and check without --source and --version take what the user's timer is set to fetch.
CommandLine WithFetchDefaults(const CommandLine& given, const Environment& environment) {
    CommandLine line = given;
    // Nothing is read from the settings when the source is given and either the version is given
    // or the command is check, which needs no version. For example, "fetch -s X" without -v takes
    // only the version from the settings.
    if (line.source && (line.version || line.command == Command::Check)) return line;
    const IniFile settings(environment.files.settingsFile);
    if (!line.source) line.source = FetchSourceSetting(settings);
    if (!line.version && line.command == Command::Fetch) line.version = FetchVersionSetting(settings);
    return line;
}

// The images of a plan once each: rows that share an image need it once in the cache.
struct DistinctImages {
    // Indexes into plan.images, in plan order.
    std::vector<std::size_t> first;  // the index of each distinct image's first row
    std::int64_t bytes = 0;
};

// Images are told apart by their cache name, made from MD5 and size. For example, with rows 0 and
// 1 sharing a 10 MB image and row 2 holding a 5 MB one, first is {0, 2} and bytes is 15 MB. A row
// whose name cannot be formed is never treated as seen, so each such row counts by itself.
DistinctImages DistinctImagesOf(const InstallPlan& plan) {
    DistinctImages distinct;
    QSet<QString> seen;
    for (std::size_t i = 0; i < plan.images.size(); ++i) {
        const PlannedImage& image = plan.images[i];
        const QString name = ImageCache::NameFor(image.imageMd5, image.imageSize).value_or(QString());
        if (!name.isEmpty() && seen.contains(name)) continue;
        seen.insert(name);
        distinct.first.push_back(i);
        distinct.bytes += image.imageSize;
    }
    return distinct;
}

// The image cache fetch and install --offline rely on; refused with why when there is none to rely on.
std::unique_ptr<ImageCache> CacheToRelyOn(const Choices& choices, const QString& command) {
    // A cache switched off in the settings is refused as a plain Error, while a cache that cannot
    // be used is refused as a LocalFilesError.
    if (ImageCacheSetting(choices.Settings()) == 0)
        throw Error(QStringLiteral("Der Abbild-Cache ist mit \u201eImageCacheMiB=0\u201c in %1 ausgeschaltet; %2 "
                                   "braucht ihn.")
                        .arg(choices.SettingsPath(), command));
    std::unique_ptr<ImageCache> cache = choices.ImageCacheToUse();
    // Both a missing cache and a temporary one are refused.
    if (!cache || cache->IsTemporary())
        throw LocalFilesError(QStringLiteral("Der Abbild-Cache %1 lässt sich nicht verwenden; %2 braucht ihn.")
                                  .arg(FileSystem::FullPath(ImageCacheDirectory()), command));
    return cache;
}

QString FetchCommandFor(const Choices& choices) {
    // line.source is dereferenced here, so this is called only once a source is set.
    return QStringLiteral("kelvane-cli fetch -s %1 -v %2").arg(*choices.Line().source).arg(choices.Version());
}

// What fetch --json prints: one line per event, as install --json.
class FetchEvents {
public:
    // When enabled is false, every method of this class prints nothing.
    FetchEvents(const Environment& environment, bool enabled) : environment_(environment), enabled_(enabled) {}

    // rows and plan.images are read with the same index, so row i must be the row of image i.
    // "cached" tells whether the cache held the image before any download.
    void Plan(const std::vector<InstallRow>& rows, const InstallPlan& plan, const ImageCache& cache,
              const QString& version) {
        if (!enabled_) return;
        QJsonArray list;
        for (std::size_t i = 0; i < rows.size(); ++i)
            list.append(QJsonObject{
                {QStringLiteral("index"), static_cast<qint64>(i)},
                {QStringLiteral("file"), rows[i].relativePath},
                {QStringLiteral("imagePath"), rows[i].imagePath},
                {QStringLiteral("imageSize"), plan.images[i].imageSize},
                {QStringLiteral("url"), plan.images[i].url},
                {QStringLiteral("cached"), cache.Holds(plan.images[i].imageMd5, plan.images[i].imageSize)}});
        Emit({{QStringLiteral("event"), QStringLiteral("plan")},
              {QStringLiteral("version"), version},
              {QStringLiteral("target"), plan.target},
              {QStringLiteral("count"), static_cast<qint64>(rows.size())},
              {QStringLiteral("bytes"), static_cast<qint64>(plan.totalSize)},
              {QStringLiteral("rows"), list}});
    }

    void Retrying(const std::vector<InstallRow>& rows, const InstallPlan& plan, const RetryNotice& retry) {
        Emit(RetryEvent(rows, plan, retry));
    }

    // "received" counts only what came over the network: the bytes served from the cache are taken
    // off bytesReceived.
    void Finished(const QString& version, std::size_t files, const DownloadResult& result, double seconds,
                  const QString& manifest) {
        Emit({{QStringLiteral("event"), QStringLiteral("summary")},
              {QStringLiteral("ok"), true},
              {QStringLiteral("version"), version},
              {QStringLiteral("files"), static_cast<qint64>(files)},
              {QStringLiteral("received"), static_cast<qint64>(result.bytesReceived - result.bytesFromCache)},
              {QStringLiteral("fromCache"), static_cast<qint64>(result.filesFromCache)},
              {QStringLiteral("cacheBytes"), static_cast<qint64>(result.bytesFromCache)},
              {QStringLiteral("manifest"), manifest},
              {QStringLiteral("seconds"), seconds}});
    }

    // This runs from RunFetch's catch while the original error is on its way out. Swallowing a
    // failed write here keeps that original error from being replaced.
    void Failed(const QString& message) noexcept {
        try {
            Emit({{QStringLiteral("event"), QStringLiteral("summary")},
                  {QStringLiteral("ok"), false},
                  {QStringLiteral("error"), message}});
        } catch (const Error&) {
        }
    }

private:
    void Emit(const QJsonObject& event) {
        if (enabled_) EmitEvent(environment_, event);
    }

    const Environment& environment_;
    bool enabled_;
};

// The command compares, plans, verifies every image can be cached and fits the cache, and emits
// the plan. It then downloads, checks that the cache really kept each distinct image, and reports.
// Every refusal before the download leaves the cache untouched.
int Fetch(const CommandLine& line, const Environment& environment, FetchEvents& events) {
    const Choices choices(line, environment);
    DownloadOptions options;
    options.retries = RetriesSetting(choices.Settings());
    const int downloads = choices.Downloads();
    const std::unique_ptr<ImageCache> cache = CacheToRelyOn(choices, QStringLiteral("fetch"));
    options.cache = cache.get();
    const QString baseUrl = choices.BaseUrl();
    auto client = std::make_unique<HttpClient>();
    // Compared as a dry run compares: nothing in the installation changes, an interrupted install stays waiting.
    const std::vector<DifferenceRow> rows = CheckDifference(choices, baseUrl, *client, environment, true);
    const std::vector<InstallRow> checked = CheckedRows(rows);
    const QString target = choices.Target();
    const QString version = choices.Version();
    InstallPlan plan;
    try {
        plan = PlanInstall(checked, target, baseUrl, version);
    } catch (const RowFailure& failure) {
        // A planning failure names the row it came from, found by the failure's index among the
        // checked rows.
        throw Framed(RowPlace(checked[failure.Index()]), failure);
    }
    // Each image must have a cache name before anything is downloaded. A listing row without a
    // usable LZMA-MD5 is refused as a source fault.
    for (std::size_t i = 0; i < plan.images.size(); ++i)
        if (!ImageCache::NameFor(plan.images[i].imageMd5, plan.images[i].imageSize))
            throw Framed(RowPlace(checked[i]),
                         SourceError(QStringLiteral("Die Liste nennt kein LZMA-MD5, unter dem der Abbild-Cache das "
                                                    "Abbild halten könnte (\u201e%1\u201c).")
                                         .arg(plan.images[i].imageMd5)));
    // The bound is the cache's: a move larger than it would push its own first images out again.
    const DistinctImages distinct = DistinctImagesOf(plan);
    // The message shows the limit in MiB: a limit of 536870912 bytes >> 20 gives 512.
    if (distinct.bytes > cache->LimitBytes())
        throw LocalFilesError(
            QStringLiteral("Der Wechsel zu Version %1 braucht %2 an Abbildern, der Abbild-Cache fasst höchstens %3 "
                           "(\u201eImageCacheMiB=%4\u201c in %5); es wurde nichts geladen. \u201ekelvane-cli config "
                           "set ImageCacheMiB N\u201c erhöht die Grenze.")
                .arg(version, SizeText(distinct.bytes), SizeText(cache->LimitBytes()))
                .arg(cache->LimitBytes() >> 20)
                .arg(choices.SettingsPath()));
    // The plan event comes only after every refusal above has had its chance, so a refused fetch
    // prints just the failed summary.
    events.Plan(checked, plan, *cache, version);

    const auto verbosity = line.quiet ? InstallProgress::Verbosity::Quiet : InstallProgress::Verbosity::Normal;
    InstallProgress progress(environment.err, environment.errIsTerminal, plan.images.size(), plan.totalSize, verbosity);
    progress.Start();
    DownloadResult fetched;
    {
        // The download clients exist only for the duration of FetchImages.
        const DownloadClients clients(*client, downloads, plan.images.size(), choices.Settings());
        fetched = FetchImages(plan, clients.All(), options, DownloadObserver(progress, events, checked, plan),
                              kProgressInterval);
    }
    if (fetched.failure) {
        progress.Failed();
        const std::size_t failed = *fetched.failedImage;
        // The first failure is rethrown inside Where, which frames it with the image's URL and its
        // row's path.
        Where(QStringLiteral("Abbild %1 für \u201e%2\u201c").arg(plan.images[failed].url, checked[failed].relativePath),
              [&] { std::rethrow_exception(fetched.failure); });
    }
    // Only what the cache holds now counts: a disk that filled up meanwhile keeps an image from it.
    std::size_t lost = 0;
    std::optional<std::size_t> firstLost;
    // Each distinct image is checked once, through its first row.
    for (const std::size_t i : distinct.first) {
        if (cache->Holds(plan.images[i].imageMd5, plan.images[i].imageSize)) continue;
        ++lost;
        if (!firstLost) firstLost = i;
    }
    if (firstLost) {
        progress.Failed();
        // The message gives how many images were lost and names the row of the first one.
        throw LocalFilesError(QStringLiteral("%1 ließen sich nicht im Abbild-Cache %2 behalten (zu wenig Platz auf dem "
                                             "Datenträger?), zum Beispiel das für \u201e%3\u201c.")
                                  .arg(lost == 1 ? QStringLiteral("1 Abbild") : QStringLiteral("%1 Abbilder").arg(lost),
                                       FileSystem::FullPath(cache->Directory()), checked[*firstLost].relativePath));
    }
    // Only the path is asked for here: ObtainManifest already kept the manifest when the command
    // is fetch. The summary reports that path.
    const QString manifest = FetchedManifests().KeptFile({baseUrl, version, choices.Platform()});
    const std::int64_t downloaded = fetched.bytesReceived - fetched.bytesFromCache;
    // With no images to fetch, the run still succeeds and says the manifest is kept.
    const double seconds = progress.FinishedWith(
        plan.images.empty()
            ? InstallProgress::NothingToDo(rows.size()) +
                  QStringLiteral("; das Manifest von Version %1 ist aufbewahrt.").arg(version)
            : QStringLiteral("Version %1 geholt: %2 im Abbild-Cache, %3 geladen, %4 waren schon da; "
                             "\u201ekelvane-cli install --offline -s %5 -v %1\u201c installiert sie ohne Netz.")
                  .arg(version, FilesText(static_cast<std::int64_t>(plan.images.size())), SizeText(downloaded),
                       SizeText(fetched.bytesFromCache))
                  .arg(*line.source));
    events.Finished(version, plan.images.size(), fetched, seconds, manifest);
    return kExitSuccess;
}

}  // namespace

// Offline, the manifest comes only from the ones fetch kept; otherwise it is downloaded through
// choices. Either way, it is then compared with the first manifest remembered for the same source,
// version and platform. Only fetch keeps the body for later offline installs.
EncodedText ObtainManifest(const Choices& choices, const QString& baseUrl, const QString& url, HttpClient& client,
                           const Environment& environment) {
    const ManifestKey key{baseUrl, choices.Version(), choices.Platform()};
    FetchedManifests store;
    EncodedText body;
    if (choices.Offline()) {
        std::optional<EncodedText> kept = store.ReadKept(key);
        if (!kept)
            throw SourceError(QStringLiteral("Für Version %1 (%2) ist kein Manifest aufbewahrt (%3); ohne Netz lässt "
                                             "es sich nicht holen. \u201e%4\u201c holt die Version vorab.")
                                  .arg(key.version, key.platform, FileSystem::FullPath(store.KeptFile(key)),
                                       FetchCommandFor(choices)));
        body = std::move(*kept);
    } else {
        body = choices.Manifest(client, url, key.version);
    }
    // Remember yields a change only when this body differs from the first one remembered for the
    // key.
    if (const std::optional<ManifestChange> change = store.Remember(key, body.bytes)) {
        const CommandLine& line = choices.Line();
        // The event goes out, for install and fetch with --json only, before any strict refusal,
        // so a JSON reader learns of the change even when the command then stops.
        if (line.json && (line.command == Command::Install || line.command == Command::Fetch))
            EmitEvent(environment, {{QStringLiteral("event"), QStringLiteral("manifestChanged")},
                                    {QStringLiteral("url"), url},
                                    {QStringLiteral("version"), key.version},
                                    {QStringLiteral("platform"), key.platform},
                                    {QStringLiteral("firstSha256"), change->firstSha256},
                                    {QStringLiteral("sha256"), change->nowSha256},
                                    {QStringLiteral("record"), change->recordFile},
                                    {QStringLiteral("refused"), choices.StrictManifests()}});
        // The refusal is thrown before Keep, so a changed manifest is never kept under strict
        // checking.
        if (choices.StrictManifests())
            throw SourceError(ManifestChangeText(key, *change) +
                              QStringLiteral(" Mit --strict (oder \u201eStrictManifests=1\u201c) wird es abgewiesen; "
                                             "es wurde nichts geladen und nichts geschrieben."));
        Complain(environment.err, QStringLiteral("Warnung: ") + ManifestChangeText(key, *change));
    }
    if (choices.Line().command == Command::Fetch) store.Keep(key, body);
    return body;
}

// Every missing image is counted and its size added, but at most five rows are named. For example,
// with 7 missing the message says 7 and names the first 5.
void RequireCachedImages(const InstallPlan& plan, const std::vector<InstallRow>& rows, const ImageCache& cache) {
    std::size_t missing = 0;
    std::int64_t missingBytes = 0;
    QStringList named;
    constexpr qsizetype kNamed = 5;
    for (std::size_t i = 0; i < plan.images.size(); ++i) {
        const PlannedImage& image = plan.images[i];
        if (cache.Holds(image.imageMd5, image.imageSize)) continue;
        ++missing;
        missingBytes += image.imageSize;
        if (named.size() < kNamed) named << QStringLiteral("\u201e%1\u201c").arg(rows[i].relativePath);
    }
    if (missing == 0) return;
    throw SourceError(QStringLiteral("Ohne Netz fehlen %1 Abbilder (%2) im Abbild-Cache, etwa für %3; es wurde nichts "
                                     "installiert. \u201ekelvane-cli fetch -s N -v %4\u201c holt sie vorab.")
                          .arg(missing)
                          .arg(SizeText(missingBytes), named.join(QStringLiteral(", ")), plan.versionDirectory));
}

std::unique_ptr<ImageCache> OfflineImageCache(const Choices& choices) {
    return CacheToRelyOn(choices, QStringLiteral("install --offline"));
}

int RunFetch(const CommandLine& given, const Environment& environment) {
    // The defaults are filled in before Choices is built, so the settings' source and version
    // apply from the start.
    const CommandLine line = WithFetchDefaults(given, environment);
    FetchEvents events(environment, line.json);
    try {
        return Fetch(line, environment, events);
    } catch (const Error& error) {
        // The failed summary is printed for --json, then the same error is rethrown to set the
        // exit status.
        events.Failed(error.message());
        throw;
    }
}

// The exit status is 1 (kExitRowsChecked) when a newer version is listed, and 0 when none is.
int RunCheck(const CommandLine& given, const Environment& environment) {
    const CommandLine line = WithFetchDefaults(given, environment);
    const Choices choices(line, environment);
    const QString target = choices.Target();
    const QString platform = choices.Platform();
    const QString baseUrl = choices.BaseUrl();
    const std::vector<VersionEntry> entries = ReadVersions(choices);
    const std::optional<AppliedInstall> installed = InstalledNow(target);
    const QString installedVersion = installed ? RecordField(installed->original, "version") : QString();

    // The newest is the listing's last; it is newer when the installed version comes before it in the listing.
    std::optional<VersionEntry> newer;
    QString note;
    if (!entries.empty()) {
        // The search runs from the end, so if the installed version appears more than once, its
        // last place in the listing counts.
        const auto at = std::find_if(entries.rbegin(), entries.rend(),
                                     [&](const VersionEntry& entry) { return entry.directory == installedVersion; });
        // Take a listing a, b, c. Installed b: at points to b, which is not the last entry, so c
        // is newer. Installed c: at is rbegin, so nothing is newer. Nothing installed, or an
        // installed x that is not listed: c is taken as newer, and a note says why.
        if (installedVersion.isEmpty()) {
            newer = entries.back();
            note = QStringLiteral(
                       "Im Verlauf von %1 ist keine installierte Version verzeichnet; die letzte der Liste "
                       "gilt als neuer.")
                       .arg(FileSystem::FullPath(target));
        } else if (at == entries.rend()) {
            newer = entries.back();
            note = QStringLiteral(
                       "Die installierte Version %1 steht nicht in der Liste der Quelle; die letzte der "
                       "Liste gilt als neuer.")
                       .arg(installedVersion);
        } else if (at != entries.rbegin()) {
            newer = entries.back();
        }
    }

    QJsonObject document{
        {QStringLiteral("source"), *line.source},
        {QStringLiteral("url"), baseUrl},
        {QStringLiteral("platform"), platform},
        {QStringLiteral("target"), target},
        {QStringLiteral("installed"), installedVersion.isEmpty() ? QJsonValue() : QJsonValue(installedVersion)}};
    // The note goes to the error stream in both the JSON and the text form.
    if (!note.isEmpty()) Complain(environment.err, note);
    if (!newer) {
        // In JSON, "newer" is null when there is nothing to move to.
        document.insert(QStringLiteral("newer"), QJsonValue());
        if (line.json)
            WriteJson(environment.out, document);
        else
            Complain(environment.err, QStringLiteral("Keine neuere Version: installiert ist %1, die letzte der Liste.")
                                          .arg(installedVersion));
        return kExitSuccess;
    }
    // Either cache may be null; CostOfVersion gets the raw pointers as they are.
    const std::unique_ptr<DigestCache> digests = choices.DigestCacheToUse();
    const std::unique_ptr<ImageCache> images = choices.ImageCacheToUse();
    HttpClient client;
    choices.ApplyTransferLimits(client);
    const VersionCost cost =
        CostOfVersion(choices, baseUrl, newer->directory, platform, target, client, digests.get(), images.get());
    // Fetched: every image in the cache and the manifest kept, so that install --offline can do it.
    const bool fetched = cost.cacheBytes == cost.downloadBytes &&
                         FetchedManifests().ReadKept({baseUrl, newer->directory, platform}).has_value();
    if (line.json) {
        document.insert(QStringLiteral("newer"),
                        QJsonObject{{QStringLiteral("directory"), newer->directory},
                                    {QStringLiteral("number"), NumberOf(newer->directory)},
                                    {QStringLiteral("name"), newer->displayName},
                                    {QStringLiteral("files"), static_cast<qint64>(cost.files)},
                                    {QStringLiteral("downloadBytes"), static_cast<qint64>(cost.downloadBytes)},
                                    {QStringLiteral("cacheBytes"), static_cast<qint64>(cost.cacheBytes)},
                                    {QStringLiteral("contentBytes"), static_cast<qint64>(cost.contentBytes)},
                                    {QStringLiteral("fetched"), fetched}});
        WriteJson(environment.out, document);
    } else {
        // Tab-separated: directory, display name, file count, download bytes, bytes already in the
        // cache, and whether the version is fetched.
        Write(environment.out, QStringLiteral("%1\t%2\t%3\t%4\t%5\t%6\n")
                                   .arg(Printable(newer->directory), Printable(newer->displayName))
                                   .arg(cost.files)
                                   .arg(cost.downloadBytes)
                                   .arg(cost.cacheBytes)
                                   .arg(fetched ? QStringLiteral("geholt") : QStringLiteral("nicht geholt")));
        Flush(environment.out);
    }
    return kExitRowsChecked;
}

}  // namespace kelvane::cli
