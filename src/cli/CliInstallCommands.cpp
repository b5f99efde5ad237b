// diff and install (with --dry-run): the difference check and the install of the windowed program.
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <thread>
#include <variant>

#include "CliCommands.h"
#include "CliOutput.h"
#include "CliShared.h"
#include "InstallProgress.h"
#include "InterruptDeferral.h"
#include "base/Error.h"
#include "base/ProgressText.h"
#include "base/SizeText.h"
#include "core/compare/DigestCache.h"
#include "core/compare/LocalComparison.h"
#include "core/install/ExtraFiles.h"
#include "core/install/ImageCache.h"
#include "core/install/ImageDownloads.h"
#include "core/install/InstallPlan.h"
#include "core/install/InstallRecord.h"
#include "core/install/InstallSession.h"
#include "core/install/InstallSteps.h"
#include "core/install/SideBySide.h"
#include "core/records/HistoryView.h"
#include "core/records/InstallHistory.h"
#include "core/records/InstallJournal.h"
#include "core/settings/ProgramSettings.h"
#include "core/source/ManifestCopy.h"
#include "core/source/UpdateUrls.h"
#include "core/source/VersionCatalogue.h"
#include "platform/FileSystem.h"
#include "platform/HeldOutput.h"
#include "platform/HttpClient.h"
#include "platform/IniFile.h"

namespace kelvane::cli {

namespace {

// The fields every JSON row of a text size carries: the number and the text as it stands.
void PutSize(QJsonObject& object, const QString& name, const QString& text) {
    object.insert(name, NumberOf(text));
    object.insert(name + QStringLiteral("Text"), text);
}

QJsonObject DifferenceRowJson(const DifferenceRow& row) {
    const ManifestRow& m = row.manifest;
    QJsonObject object{{QStringLiteral("checked"), row.checked},        {QStringLiteral("section"), row.section},
                       {QStringLiteral("file"), m.installedPath},       {QStringLiteral("exists"), row.local.exists},
                       {QStringLiteral("localMd5"), row.local.md5Text}, {QStringLiteral("targetMd5"), m.targetMd5},
                       {QStringLiteral("imageMd5"), m.imageMd5},        {QStringLiteral("imagePath"), m.imagePath}};
    PutSize(object, QStringLiteral("localSize"), row.local.sizeText);
    PutSize(object, QStringLiteral("targetSize"), m.targetSize);
    PutSize(object, QStringLiteral("imageSize"), m.imageSize);
    return object;
}

// What install --json prints: one line of JSON per event, each flushed at once so a reader sees it as it happens.
class InstallEvents {
public:
    InstallEvents(const Environment& environment, bool enabled) : out_(environment.out), enabled_(enabled) {}

    // The events of a run without --json are not even put together: at 15,000 rows that is measurable.
    void Plan(const std::vector<InstallRow>& rows, const InstallPlan& plan, const QString& target) {
        if (!enabled_) return;
        QJsonArray list;
        for (std::size_t i = 0; i < rows.size(); ++i)
            list.append(QJsonObject{{QStringLiteral("index"), static_cast<qint64>(i)},
                                    {QStringLiteral("file"), rows[i].relativePath},
                                    {QStringLiteral("section"), rows[i].section},
                                    {QStringLiteral("imagePath"), rows[i].imagePath},
                                    {QStringLiteral("imageSize"), plan.images[i].imageSize},
                                    {QStringLiteral("url"), plan.images[i].url},
                                    {QStringLiteral("destination"), plan.images[i].destination}});
        Emit({{QStringLiteral("event"), QStringLiteral("plan")},
              {QStringLiteral("target"), target},
              {QStringLiteral("count"), static_cast<qint64>(rows.size())},
              {QStringLiteral("bytes"), static_cast<qint64>(plan.totalSize)},
              {QStringLiteral("rows"), list}});
    }

    // The first count rows of the plan are installed.
    void Installed(const std::vector<InstallRow>& rows, const std::vector<std::int64_t>& received, std::size_t count) {
        if (!enabled_) {
            installed_ = count;
            return;
        }
        for (std::size_t i = 0; i < count; ++i)
            Emit({{QStringLiteral("event"), QStringLiteral("file")},
                  {QStringLiteral("index"), static_cast<qint64>(i)},
                  {QStringLiteral("file"), rows[i].relativePath},
                  {QStringLiteral("received"), static_cast<qint64>(received[i])}});
        installed_ = count;
    }

    void Finished(std::size_t files, std::int64_t received, std::size_t fromCache, double seconds) {
        Emit({{QStringLiteral("event"), QStringLiteral("summary")},
              {QStringLiteral("ok"), true},
              {QStringLiteral("files"), static_cast<qint64>(files)},
              {QStringLiteral("installed"), static_cast<qint64>(installed_)},
              {QStringLiteral("received"), static_cast<qint64>(received)},
              {QStringLiteral("fromCache"), static_cast<qint64>(fromCache)},
              {QStringLiteral("seconds"), seconds}});
    }

    void DryRun(std::size_t files, std::int64_t downloadBytes, std::size_t fromCache, std::int64_t cacheBytes,
                std::int64_t contentBytes) {
        Emit({{QStringLiteral("event"), QStringLiteral("summary")},
              {QStringLiteral("ok"), true},
              {QStringLiteral("dryRun"), true},
              {QStringLiteral("files"), static_cast<qint64>(files)},
              {QStringLiteral("installed"), 0},
              {QStringLiteral("downloadBytes"), static_cast<qint64>(downloadBytes)},
              {QStringLiteral("fromCache"), static_cast<qint64>(fromCache)},
              {QStringLiteral("cacheBytes"), static_cast<qint64>(cacheBytes)},
              {QStringLiteral("contentBytes"), static_cast<qint64>(contentBytes)}});
    }

    // install --into: the dry run's figures, and what a build took from the target.
    void IntoDryRun(const SideBySidePlace& place, std::size_t files, std::int64_t downloadBytes,
                    std::int64_t cacheBytes, std::int64_t contentBytes, std::size_t sharedFiles,
                    std::int64_t sharedBytes, const QString& share, std::int64_t diskBytes) {
        Emit({{QStringLiteral("event"), QStringLiteral("summary")},
              {QStringLiteral("ok"), true},
              {QStringLiteral("dryRun"), true},
              {QStringLiteral("into"), place.directory},
              {QStringLiteral("from"), place.target},
              {QStringLiteral("files"), static_cast<qint64>(files)},
              {QStringLiteral("downloadBytes"), static_cast<qint64>(downloadBytes)},
              {QStringLiteral("cacheBytes"), static_cast<qint64>(cacheBytes)},
              {QStringLiteral("contentBytes"), static_cast<qint64>(contentBytes)},
              {QStringLiteral("sharedFiles"), static_cast<qint64>(sharedFiles)},
              {QStringLiteral("sharedBytes"), static_cast<qint64>(sharedBytes)},
              {QStringLiteral("share"), share},
              {QStringLiteral("diskBytes"), static_cast<qint64>(diskBytes)}});
    }
    void Seeded(const SideBySidePlace& place, const SeedResult& seeded) {
        Emit({{QStringLiteral("event"), QStringLiteral("into")},
              {QStringLiteral("into"), place.directory},
              {QStringLiteral("from"), place.target},
              {QStringLiteral("cloned"), static_cast<qint64>(seeded.cloned)},
              {QStringLiteral("copied"), static_cast<qint64>(seeded.copied)},
              {QStringLiteral("linked"), static_cast<qint64>(seeded.linked)},
              {QStringLiteral("clonedBytes"), static_cast<qint64>(seeded.clonedBytes)},
              {QStringLiteral("copiedBytes"), static_cast<qint64>(seeded.copiedBytes)},
              {QStringLiteral("linkedBytes"), static_cast<qint64>(seeded.linkedBytes)}});
    }

    void Retrying(const std::vector<InstallRow>& rows, const InstallPlan& plan, const RetryNotice& retry) {
        Emit(RetryEvent(rows, plan, retry));
    }

    void Failed(const QString& message) noexcept {
        // Called while the failure is on its way to standard error; an output that fails as well must not replace
        // that message with its own.
        try {
            Emit({{QStringLiteral("event"), QStringLiteral("summary")},
                  {QStringLiteral("ok"), false},
                  {QStringLiteral("installed"), static_cast<qint64>(installed_)},
                  {QStringLiteral("error"), message}});
        } catch (const Error&) {
        }
    }

private:
    void Emit(const QJsonObject& event) {
        if (!enabled_) return;
        WriteBytes(out_, JsonText(event, false));
        Flush(out_);
    }

    std::FILE* out_;
    bool enabled_;
    std::size_t installed_ = 0;
};

}  // namespace

int RunDiff(const CommandLine& line, const Environment& environment) {
    const Choices choices(line, environment);
    HttpClient client;
    // The lines are written as the rows come, and printed only once every row has come: a walk that fails prints
    // nothing but its message.
    HeldOutput held;
    QByteArray& text = held.Text();
    bool anyChecked = false;
    QStringList listed;
    const auto appendLine = [&](const DifferenceRow& row) {
        const ManifestRow& m = row.manifest;
        listed << m.installedPath;
        anyChecked = anyChecked || row.checked;
        text += row.checked ? 'x' : '-';
        for (const QString* field : {&row.section, &m.installedPath, &row.local.sizeText, &row.local.md5Text,
                                     &m.targetSize, &m.targetMd5, &m.imageSize, &m.imageMd5, &m.imagePath}) {
            text += '\t';
            AppendPrintable(text, *field);
        }
        text += '\n';
        held.Settle();
    };
    // The lines need no row once it is written; the JSON document needs every row at the end.
    const std::vector<DifferenceRow> rows =
        line.json ? CheckDifference(choices, choices.BaseUrl(), client, environment)
                  : CheckDifference(choices, choices.BaseUrl(), client, environment, false, appendLine, RowsKept::None);

    if (line.json) {
        anyChecked = std::any_of(rows.begin(), rows.end(), [](const DifferenceRow& row) { return row.checked; });
        QJsonArray list;
        for (const DifferenceRow& row : rows) list.append(DifferenceRowJson(row));
        WriteJson(environment.out, {{QStringLiteral("source"), *line.source},
                                    {QStringLiteral("version"), choices.Version()},
                                    {QStringLiteral("platform"), choices.Platform()},
                                    {QStringLiteral("target"), choices.Target()},
                                    {QStringLiteral("rows"), list}});
    } else {
        held.WriteTo([&](const QByteArray& block) { WriteBytes(environment.out, block); });
    }
    if (line.json) listed = InstalledPaths(rows);
    Flush(environment.out);
    const std::unique_ptr<DigestCache> cache = choices.DigestCacheToUse();
    MentionExtraFiles(choices.Target(), choices.Version(), cache.get(), environment, listed, false,
                      QStringLiteral("\u201einstall --remove-extra\u201c entfernt sie (rückgängig mit undo)."));
    EndProcess(environment, anyChecked ? kExitRowsChecked : kExitSuccess);
}

namespace {

// install --dry-run, once the plan stands: the checks the install makes before its first request, then the plan,
// one line per file and a summary; nothing is fetched, nothing written.
int ShowDryRun(const CommandLine& line, const Environment& environment, InstallEvents& events,
               const std::vector<InstallRow>& checked, const InstallPlan& plan, const std::vector<DifferenceRow>& rows,
               const ImageCache* cache, DigestCache* digests) {
    const std::size_t listed = rows.size();
    PreflightInstall(plan, SpoolDirectory());
    std::int64_t downloadBytes = 0;
    std::int64_t cacheBytes = 0;
    std::size_t fromCache = 0;
    QString text;
    for (std::size_t i = 0; i < checked.size(); ++i) {
        const PlannedImage& image = plan.images[i];
        const bool cached = cache && cache->Holds(image.imageMd5, image.imageSize);
        (cached ? cacheBytes : downloadBytes) += image.imageSize;
        fromCache += cached ? 1 : 0;
        text += QStringLiteral("%1\t%2\t%3\t%4\n")
                    .arg(Printable(checked[i].relativePath))
                    .arg(image.imageSize)
                    .arg(image.content.size)
                    .arg(cached ? QStringLiteral("cache") : QStringLiteral("laden"));
    }
    // Files earlier installs created that this version does not list: with --remove-extra a line each in the plan.
    const std::vector<ExtraFile> extra = MentionExtraFiles(
        plan.target, plan.versionDirectory, digests, environment, InstalledPaths(rows), line.quiet || line.json,
        line.removeExtra ? QStringLiteral("install --remove-extra entfernt sie.")
                         : QStringLiteral("\u201einstall --remove-extra\u201c entfernt sie (rückgängig mit undo)."));
    if (line.removeExtra)
        for (const ExtraFile& file : extra) text += QStringLiteral("%1\t0\t0\tentfernen\n").arg(Printable(file.path));
    if (!line.json) {
        Write(environment.out, text);
        Flush(environment.out);
    }
    events.DryRun(checked.size(), downloadBytes, fromCache, cacheBytes, plan.contentSize);
    if (!line.quiet) {
        const QString summary =
            checked.empty() ? InstallProgress::NothingToDo(listed)
                            : QStringLiteral(
                                  "Probelauf: %1, %2 zu laden, %3 aus dem Abbild-Cache, %4 entpackt; es "
                                  "wurde nichts geladen und nichts geschrieben.")
                                  .arg(FilesText(static_cast<std::int64_t>(checked.size())), SizeText(downloadBytes),
                                       SizeText(cacheBytes), SizeText(plan.contentSize));
        Write(environment.err, summary + u'\n');
        Flush(environment.err);
    }
    return kExitSuccess;
}

// made: the build of install --into, whose history names where it ends up and what it was made from.
int Install(const CommandLine& line, const Environment& environment, InstallEvents& events,
            const SideBySidePlace* made = nullptr) {
    const Choices choices(line, environment);
    // Settings with a typing mistake are refused before anything is fetched.
    UndoKeepSetting(choices.Settings());
    DownloadOptions options;
    options.retries = RetriesSetting(choices.Settings());
    const int downloads = choices.Downloads();
    const std::unique_ptr<ImageCache> cache =
        choices.Offline() ? OfflineImageCache(choices) : choices.ImageCacheToUse();
    options.cache = cache.get();
    options.cacheOnly = choices.Offline();
    const QString baseUrl = choices.BaseUrl();
    // A target that cannot take the files is refused before the manifest is asked for; its directories follow once
    // the manifest has named them, before the first image.
    CheckInstallDirectory(choices.Target());
    auto client = std::make_unique<HttpClient>();
    std::unique_ptr<DigestCache> digests;
    const std::vector<DifferenceRow> rows =
        CheckDifference(choices, baseUrl, *client, environment, line.dryRun, {}, RowsKept::All, &digests);

    const std::vector<InstallRow> checked = CheckedRows(rows);
    // Every refusal (a size that is not integer text, a negative total, a path leaving the target) comes here,
    // before anything is fetched or created.
    const QString target = choices.Target();
    InstallPlan plan;
    try {
        plan = PlanInstall(checked, target, baseUrl, choices.Version());
    } catch (const RowFailure& failure) {
        throw Framed(RowPlace(checked[failure.Index()]), failure);
    }
    // Offline, an image the cache lacks is named before anything is done.
    if (choices.Offline()) RequireCachedImages(plan, checked, *cache);
    events.Plan(checked, plan, target);

    plan.platform = choices.Platform();
    plan.undoKeep = UndoKeepSetting(choices.Settings());
    if (made) {
        plan.recordedTarget = made->directory;
        plan.madeFrom = made->target;
    }
    std::vector<int> pruned;
    plan.prunedBackups = &pruned;
    if (line.dryRun) return ShowDryRun(line, environment, events, checked, plan, rows, cache.get(), digests.get());
    // The commit checks under the target's lock that the installation is still what this comparison saw.
    plan.compared.reserve(rows.size());
    for (const DifferenceRow& row : rows) plan.compared.push_back({row.manifest.installedPath, row.local});
    plan.comparisonCache = digests.get();

    // Refuses a disk too full before anything is fetched; unpacks the images while the others still arrive.
    InstallSession session(plan, SpoolDirectory());
    const auto verbosity = line.quiet     ? InstallProgress::Verbosity::Quiet
                           : line.verbose ? InstallProgress::Verbosity::Verbose
                                          : InstallProgress::Verbosity::Normal;
    InstallProgress progress(environment.err, environment.errIsTerminal, plan.images.size(), plan.totalSize, verbosity);
    progress.Start();
    // Until the commit an interrupt leaves the installation as it was: the downloads only fill spool files.
    std::optional<InterruptNotice> interruptible(
        std::in_place, made ? "\nAbgebrochen; das Ziel blieb unverändert, die unfertige zweite Installation entfernt "
                              "der nächste Aufruf mit --into.\n"
                            : "\nAbgebrochen; an der Installation wurde nichts geändert.\n");

    // The client that fetched the manifest is the first worker.
    std::optional<DownloadClients> clients(std::in_place, *client, downloads, plan.images.size(), choices.Settings());
    const DownloadResult downloaded = DownloadImages(
        plan, session, clients->All(), options, DownloadObserver(progress, events, checked, plan), kProgressInterval);
    // Every connection closes before the unpacking.
    clients.reset();
    client.reset();

    if (downloaded.failure) {
        progress.Failed();
        RecordFailedInstall(plan, downloaded.bytesReceived, FailureMessage(downloaded.failure));
        const std::size_t failed = *downloaded.failedImage;
        Where(QStringLiteral("Abbild %1 für \u201e%2\u201c").arg(plan.images[failed].url, checked[failed].relativePath),
              [&] { std::rethrow_exception(downloaded.failure); });
    }

    interruptible.reset();
    progress.Unpacking();
    try {
        // Like closing the download window during its work: an interrupt now waits for every file to be written,
        // says so, and the program ends by the install's own result (a finished install is not a failure).
        const InterruptDeferral deferral(InterruptDeferral::Afterwards::Forget, "\nWird abgeschlossen \u2026\n");
        session.Commit(downloaded.bytesReceived);
    } catch (const RowFailure& failure) {
        progress.Failed();
        // The images before the failing one are installed all the same.
        for (std::size_t i = 0; i < failure.Index(); ++i) progress.Installed(checked[i].relativePath);
        events.Installed(checked, downloaded.imageSizes, failure.Index());
        throw Framed(RowPlace(checked[failure.Index()]), failure);
    } catch (...) {
        progress.Failed();
        throw;
    }
    for (const InstallRow& row : checked) progress.Installed(row.relativePath);
    events.Installed(checked, downloaded.imageSizes, plan.images.size());
    if (!line.quiet)
        for (const int number : pruned) Write(environment.err, PrunedBackupText(number, plan.undoKeep) + u'\n');
    const double seconds = progress.Finished(downloaded.bytesReceived, rows.size(), downloaded.bytesFromCache);
    events.Finished(plan.images.size(), downloaded.bytesReceived, downloaded.filesFromCache, seconds);
    // Going back by version: what an earlier install created and this version does not list (the comparison's
    // digest cache knows the files it read).
    const std::vector<ExtraFile> extra = MentionExtraFiles(
        target, plan.versionDirectory, digests.get(), environment, InstalledPaths(rows), line.quiet || line.removeExtra,
        QStringLiteral("\u201einstall --remove-extra\u201c entfernt sie (rückgängig mit undo)."));
    if (line.removeExtra && !extra.empty()) {
        const InterruptDeferral deferral(InterruptDeferral::Afterwards::Forget, "\nWird abgeschlossen \u2026\n");
        const int removed =
            RemoveExtraFiles(target, extra, plan.versionDirectory, plan.platform, plan.undoKeep, digests.get());
        if (!line.quiet)
            Write(
                environment.err,
                QStringLiteral("%1 aus früheren Versionen entfernt (rückgängig mit undo).\n").arg(FilesText(removed)));
    }
    return 0;
}

// install --into: DIR becomes a second installation of the version, made from the target, which is only read. The
// files the comparison finds alike in the target are taken over from it; then the version is installed into the
// build as into any target, and the build is renamed to DIR once complete.
int InstallInto(const CommandLine& line, const Environment& environment, InstallEvents& events) {
    const Choices choices(line, environment);
    UndoKeepSetting(choices.Settings());
    const QString baseUrl = choices.BaseUrl();
    const SideBySidePlace place = PlaceSideBySide(choices.Target(), *line.into);
    // An install interrupted in the target stays waiting there, as for a dry run: the target is not touched.
    HttpClient client;
    std::vector<DifferenceRow> rows = CheckDifference(choices, baseUrl, client, environment, true);
    std::vector<SharedFile> shared;
    std::vector<std::size_t> sharedRows;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        bool whole = false;
        const qint64 size = rows[i].local.sizeText.toLongLong(&whole);
        if (rows[i].checked || !rows[i].local.exists || !whole) continue;
        shared.push_back({rows[i].manifest.installedPath, size});
        sharedRows.push_back(i);
    }
    const SeedPlan seed = PlanSeed(place, shared);
    // What the target cannot give as a plain file is fetched like every file that differs.
    for (const std::size_t left : seed.left) rows[sharedRows[left]].checked = true;
    const std::vector<InstallRow> fetched = CheckedRows(rows);
    InstallPlan plan;
    try {
        plan = PlanInstall(fetched, place.directory, baseUrl, choices.Version());
    } catch (const RowFailure& failure) {
        throw Framed(RowPlace(fetched[failure.Index()]), failure);
    }
    const bool sharesBlocks = line.link || seed.clonesLikely;
    const std::int64_t disk = plan.contentSize + (sharesBlocks ? 0 : seed.bytes);
    const QString share = line.link           ? QStringLiteral("link")
                          : seed.clonesLikely ? QStringLiteral("clone")
                                              : QStringLiteral("copy");
    if (line.link && !seed.sameFileSystem)
        throw Error(QStringLiteral("--link geht nur auf demselben Dateisystem: %1 und %2 liegen auf verschiedenen.")
                        .arg(place.target, place.directory));

    if (line.dryRun) {
        const std::unique_ptr<ImageCache> cache = choices.ImageCacheToUse();
        std::int64_t downloadBytes = 0;
        std::int64_t cacheBytes = 0;
        QString text;
        for (std::size_t i = 0; i < fetched.size(); ++i) {
            const PlannedImage& image = plan.images[i];
            const bool cached = cache && cache->Holds(image.imageMd5, image.imageSize);
            (cached ? cacheBytes : downloadBytes) += image.imageSize;
            text += QStringLiteral("%1\t%2\t%3\t%4\n")
                        .arg(Printable(fetched[i].relativePath))
                        .arg(image.imageSize)
                        .arg(image.content.size)
                        .arg(cached ? QStringLiteral("cache") : QStringLiteral("laden"));
        }
        const QString verb = line.link           ? QStringLiteral("verknüpfen")
                             : seed.clonesLikely ? QStringLiteral("klonen")
                                                 : QStringLiteral("kopieren");
        for (const SharedFile& file : seed.files)
            text += QStringLiteral("%1\t0\t%2\t%3\n").arg(Printable(file.relativePath)).arg(file.size).arg(verb);
        if (!line.json) {
            Write(environment.out, text);
            Flush(environment.out);
        }
        events.IntoDryRun(place, fetched.size(), downloadBytes, cacheBytes, plan.contentSize, seed.files.size(),
                          seed.bytes, share, disk);
        if (!line.quiet) {
            Write(environment.err,
                  QStringLiteral("Probelauf für %1: %2 zu laden, %3 aus dem Abbild-Cache, %4 entpackt; aus %5 %6 "
                                 "(%7) zu %8; belegt etwa %9 auf der Platte. Es wurde nichts geladen und nichts "
                                 "geschrieben.\n")
                      .arg(place.directory, SizeText(downloadBytes), SizeText(cacheBytes), SizeText(plan.contentSize),
                           place.target, FilesText(static_cast<std::int64_t>(seed.files.size())), SizeText(seed.bytes),
                           verb, SizeText(disk)));
            Flush(environment.err);
        }
        return kExitSuccess;
    }

    if (line.link)
        Complain(environment.err, QStringLiteral("Achtung: mit --link teilen sich beide Installationen die "
                                                 "gemeinsamen Dateien; ein Programm, das in eine davon schreibt, "
                                                 "ändert sie in beiden."));
    if (RemoveUnfinished(place) && !line.quiet)
        Complain(environment.err, QStringLiteral("Ein abgebrochener Versuch in %1 wurde entfernt.").arg(place.staging));
    // Copies need their room before the first is made; the install checks its own files' room itself.
    if (const std::optional<qint64> free = FileSystem::FreeBytes(QFileInfo(place.directory).path());
        free && !sharesBlocks && *free < seed.bytes + plan.contentSize)
        throw LocalFilesError(QStringLiteral("Zu wenig freier Speicherplatz für %1: die zweite Installation braucht "
                                             "etwa %2, frei sind nur %3. Es wurde nichts geschrieben.")
                                  .arg(place.directory, SizeText(seed.bytes + plan.contentSize), SizeText(*free)));

    CommandLine build = line;
    build.target = place.staging;
    build.version = choices.Version();  // "latest" once settled, not again
    build.into.reset();
    build.link = false;
    try {
        // An interrupt leaves the build under its unfinished name, which the next run takes away.
        const QByteArray notice = QStringLiteral(
                                      "\nAbgebrochen; das Ziel blieb unverändert, die unfertige zweite "
                                      "Installation in %1 entfernt der nächste Aufruf mit --into.\n")
                                      .arg(place.staging)
                                      .toUtf8();
        std::optional<InterruptNotice> interruptible(std::in_place, notice.constData());
        const SeedResult seeded = SeedSideBySide(place, seed, line.link ? ShareMode::HardLink : ShareMode::CloneOrCopy);
        interruptible.reset();
        events.Seeded(place, seeded);
        if (!line.quiet)
            Write(environment.err, QStringLiteral("Aus %1 übernommen: %2 geklont, %3 kopiert, %4 verknüpft (%5).\n")
                                       .arg(place.target)
                                       .arg(seeded.cloned)
                                       .arg(seeded.copied)
                                       .arg(seeded.linked)
                                       .arg(SizeText(seeded.clonedBytes + seeded.copiedBytes + seeded.linkedBytes)));
        Install(build, environment, events, &place);
    } catch (...) {
        AbandonSideBySide(place);
        throw;
    }
    FinishSideBySide(place);
    if (!line.quiet)
        Write(environment.err,
              QStringLiteral("Zweite Installation fertig: %1 (aus %2).\n").arg(place.directory, place.target));
    return kExitSuccess;
}

}  // namespace

int RunInstall(const CommandLine& line, const Environment& environment) {
    InstallEvents events(environment, line.json);
    try {
        return line.into ? InstallInto(line, environment, events) : Install(line, environment, events);
    } catch (const Error& error) {
        // A script reading the events learns the end from them too; the message still goes to standard error.
        events.Failed(error.message());
        throw;
    }
}

}  // namespace kelvane::cli
