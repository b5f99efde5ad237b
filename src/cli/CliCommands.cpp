#include "CliCommands.h"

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

// The pieces the commands share (CliShared.h): outside the file's own namespace, so the other command files reach
// them.

void WriteBytes(std::FILE* stream, const QByteArray& bytes) {
    if (std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream) !=
        static_cast<std::size_t>(bytes.size()))
        throw Error(QStringLiteral("Die Ausgabe ließ sich nicht schreiben. %1").arg(FileSystem::ErrorText(errno)));
}

// The one JSON document of versions, diff and hash.
void WriteJson(std::FILE* stream, const QJsonObject& document) {
    WriteBytes(stream, JsonText(document, true));
    Flush(stream);
}

// A failure told again with what was being worked on in front ("Manifest http://…: …"), as a terminal shows no
// window to tell the user which step failed.
Error Framed(const QString& place, const Error& error) {
    return Error(place + QStringLiteral(": ") + error.message(), error.cause());
}

// The version latest or oldest names in a listing read from listingUrl.
const VersionEntry& EndOfListing(const std::vector<VersionEntry>& entries, const QString& name,
                                 const QString& listingUrl) {
    if (entries.empty())
        throw SourceError(
            QStringLiteral("Die Versionsliste %1 nennt keine Version; es gibt kein %2.").arg(listingUrl, name));
    return name == kLatestVersion ? entries.back() : entries.front();
}

// How many directories from the end of a listing latest asks for a manifest before it gives up.
constexpr qsizetype kLatestCandidates = 4;

bool NamesAnEnd(const QString& version) {
    return version == kLatestVersion || version == kOldestVersion;
}

const VersionEntry& Choices::EndVersion(const std::vector<VersionEntry>& entries) const {
    const QString& asked = *line_.version;
    const QString baseUrl = BaseUrl();
    const VersionEntry& last = EndOfListing(entries, asked, baseUrl);
    if (asked != kLatestVersion) {
        resolvedVersion_ = last.directory;
        return last;
    }
    const QString platform = Platform();
    HttpClient client;
    ApplyTransferLimits(client);
    QStringList without;
    for (auto entry = entries.rbegin(); entry != entries.rend() && without.size() < kLatestCandidates; ++entry) {
        const QString url = ManifestUrl(baseUrl, entry->directory, platform);
        try {
            probedManifest_.emplace(url, client.GetEncodedText(url));
            resolvedVersion_ = entry->directory;
            return *entry;
        } catch (const TransferError& error) {
            if (error.HttpStatus() != 404 && error.HttpStatus() != 410)
                throw Framed(QStringLiteral("Manifest %1").arg(url), error);
            without.append(entry->directory);
        }
    }
    throw SourceError(QStringLiteral("Die Versionsliste %1 endet mit Verzeichnissen ohne Manifest für %2 (%3); "
                                     "es gibt kein latest. Bitte eine Version mit --version angeben "
                                     "(\u201ekelvane-cli versions\u201c listet sie).")
                          .arg(baseUrl, platform, without.join(QStringLiteral(", "))));
}

EncodedText Choices::Manifest(HttpClient& client, const QString& url, const QString& directory) const {
    if (probedManifest_ && probedManifest_->first == url) {
        EncodedText body = std::move(probedManifest_->second);
        probedManifest_.reset();
        return body;
    }
    const QString place = QStringLiteral("Manifest %1").arg(url);
    try {
        return client.GetEncodedText(url);
    } catch (const TransferError& error) {
        if (error.HttpStatus() == 404 && line_.version && !NamesAnEnd(*line_.version) && !IsListed(directory))
            throw SourceError(QStringLiteral("%1: %2. %3 ist auf Quelle %4 nicht gelistet; \u201ekelvane-cli "
                                             "versions -s %4\u201c zeigt die gelisteten Versionen.")
                                  .arg(place, error.message(), directory)
                                  .arg(*line_.source));
        throw Framed(place, error);
    } catch (const Error& error) {
        throw Framed(place, error);
    }
}

bool Choices::IsListed(const QString& directory) const {
    try {
        const std::vector<VersionEntry> entries = ReadVersions(*this);
        return std::any_of(entries.begin(), entries.end(),
                           [&](const VersionEntry& entry) { return entry.directory == directory; });
    } catch (const Error&) {
        return true;
    }
}

// The source's listing of version directories as it arrived.
EncodedText FetchListing(const Choices& choices) {
    const QString url = choices.BaseUrl();
    HttpClient client;
    choices.ApplyTransferLimits(client);
    return Where(QStringLiteral("Versionsliste %1").arg(url), [&] { return client.GetEncodedText(url); });
}

// The version directories of the source, in the listing's order.
std::vector<VersionEntry> ReadVersions(const Choices& choices) {
    const VersionNames versions(choices.Files().versionsFiles);
    return ReadVersionCatalogue(FetchListing(choices), versions);
}

// A target that does not exist is a fresh installation: every file counts as missing, which is worth a word.
void WarnIfNoDirectory(const QString& target, const Environment& environment) {
    const QFileInfo info(target);
    if (info.isDir()) return;
    Complain(environment.err,
             info.exists()
                 ? QStringLiteral("\u201e%1\u201c ist kein Verzeichnis; alle Dateien gelten als fehlend.").arg(target)
                 : QStringLiteral("Das Ziel-Verzeichnis \u201e%1\u201c existiert nicht; alle Dateien gelten als "
                                  "fehlend.")
                       .arg(target));
}

// Before anything else is done against a target, an install that a dead process left half renamed is completed,
// and said so on one line.
void CompleteInterruptedInstall(const QString& target, const Environment& environment) {
    const int completed = RecoverInterruptedInstall(target);
    if (completed > 0) Complain(environment.err, RecoveredInstallMessage(target, completed));
}

// The rows of both sections of a manifest in list order, each compared with its installed file. The walk starts from
// the three fields it reads of each row, strings of their own made first (a long list in two halves at once); the
// rest of each row is made on the calling thread when the row's result comes, while the workers walk on. compared
// sees each row once it is whole. The manifest must outlive the call only. With RowsKept::None only compared sees the
// rows: each is made in the same place and let go after, and nothing is returned.
std::vector<DifferenceRow> CompareManifest(const IniFile& manifest, const QString& platform, const QString& target,
                                           DigestCache* cache, const ComparedRowSink& compared, RowsKept kept) {
    constexpr std::size_t kRowsWorthASecondThread = 2000;
    const QString sections[] = {kCommonSection, PlatformSection(platform)};
    struct Entry {
        QStringView key;
        QStringView value;
        int section;
    };
    const IniContent content = manifest.Read();  // the entries view it
    std::vector<Entry> entries;
    entries.reserve(content.EntryCount(sections[0]) + content.EntryCount(sections[1]));
    for (int section = 0; section < 2; ++section) {
        content.ForEachEntry(sections[section], [&](QStringView key, QStringView value) {
            entries.push_back({key, value, section});
        });
    }
    std::vector<ComparisonRow> walked(entries.size());
    // Returns how many of the entries give a row.
    const auto make = [&](std::size_t from, std::size_t to) {
        std::size_t rowCount = 0;
        for (std::size_t i = from; i < to; ++i) {
            const std::optional<ManifestFields> fields = ManifestFieldsOf(entries[i].key, entries[i].value);
            if (!fields) continue;
            walked[i] = {fields->installedPath.toString(), fields->targetSize.toString(), fields->targetMd5.toString()};
            ++rowCount;
        }
        return rowCount;
    };
    std::size_t rowCount = 0;
    if (entries.size() < kRowsWorthASecondThread) {
        rowCount = make(0, entries.size());
    } else {
        const std::size_t half = entries.size() / 2;
        std::size_t secondCount = 0;
        {
            const std::jthread other([&] { secondCount = make(half, entries.size()); });
            rowCount = make(0, half);
        }
        rowCount += secondCount;
    }
    // Entries with fewer than five fields give no row.
    if (rowCount < entries.size()) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (!ManifestFieldsOf(entries[i].key, entries[i].value)) continue;
            entries[kept] = entries[i];
            walked[kept++] = std::move(walked[i]);
        }
        entries.resize(kept);
        walked.resize(kept);
    }

    std::vector<DifferenceRow> rows;
    if (kept == RowsKept::All) rows.reserve(entries.size());
    DifferenceRow passing;  // the one row of RowsKept::None
    // Results come in list order, so each row goes to the end. No worker looks at a row again once its result has
    // come, so the row takes the strings the walk read.
    const auto apply = [&](std::size_t index, const RowComparison& result) {
        // The fields are cut out of the entry again rather than kept for every row meanwhile.
        const ManifestFields fields = *ManifestFieldsOf(entries[index].key, entries[index].value);
        ComparisonRow& read = walked[index];
        DifferenceRow& row = kept == RowsKept::All ? rows.emplace_back() : passing;
        row.section = sections[entries[index].section];
        row.manifest = {std::move(read.caption),     std::move(read.targetSize), std::move(read.targetMd5),
                        fields.imageSize.toString(), fields.imageMd5.toString(), ImagePathOf(fields.key)};
        row.local = result.local;
        row.checked = result.differs;
        if (compared) compared(row);
    };
    CompareInstallation(target, walked, apply, {.cache = cache});
    return rows;
}

// What "Differenz prüfen" and the comparison do: fetch the manifest, keep it as Kelvane.tmp, read both sections
// from the copy as written, then compare every row with the installed file in list order. Platform and target are
// settled first, so nothing is fetched or written for a command that cannot run.
// A dry run changes nothing in the target, so an interrupted install stays waiting and is only mentioned.
// keptCache, when given, receives the digest cache the comparison used (one in memory only, of this run's own reads,
// where the cache is off), so that the install's commit can check the files again without reading them.
std::vector<DifferenceRow> CheckDifference(const Choices& choices, const QString& baseUrl, HttpClient& client,
                                           const Environment& environment, bool changeNothing,
                                           const ComparedRowSink& compared, RowsKept kept,
                                           std::unique_ptr<DigestCache>* keptCache) {
    const QString platform = choices.Platform();
    const QString target = choices.Target();
    if (!changeNothing)
        CompleteInterruptedInstall(target, environment);
    else if (const std::optional<std::size_t> waiting = WaitingJournalSteps(target))
        Complain(environment.err, QStringLiteral("Eine unterbrochene Installation in %1 wartet (%2 Dateien noch "
                                                 "umzubenennen); der Plan zeigt den Stand davor.")
                                      .arg(FileSystem::FullPath(target))
                                      .arg(*waiting));
    WarnIfNoDirectory(target, environment);
    const QString url = ManifestUrl(baseUrl, choices.Version(), platform);
    choices.ApplyTransferLimits(client);
    // Once the manifest is here, the copy is written and the digests are loaded while it is read; the body is let go
    // before the comparison, the copy's text after it (the rows are made from it as the walk goes).
    // The manifest comes from the source, or from the ones kept by fetch (--offline), and is checked against the
    // one first seen for its version.
    EncodedText body = ObtainManifest(choices, baseUrl, url, client, environment);
    std::future<std::unique_ptr<DigestCache>> digests = choices.LoadDigestCacheAside();
    PendingManifestCopy copy(choices.Files().manifestCopyFile, body);
    body = {};
    std::unique_ptr<DigestCache> cache = choices.DigestCacheToUse(std::move(digests));
    if (keptCache && !cache) cache = std::make_unique<DigestCache>(QString());
    copy.Finish();
    std::vector<DifferenceRow> rows = CompareManifest(copy.Manifest(), platform, target, cache.get(), compared, kept);
    if (keptCache) *keptCache = std::move(cache);
    return rows;
}

// The checked rows as the install takes them.
std::vector<InstallRow> CheckedRows(const std::vector<DifferenceRow>& rows) {
    std::vector<InstallRow> checked;
    for (const DifferenceRow& row : rows) {
        if (row.checked)
            checked.push_back({row.manifest.installedPath, row.section, row.manifest.imagePath, row.manifest.imageSize,
                               row.manifest.targetSize, row.manifest.targetMd5, row.manifest.imageMd5});
    }
    return checked;
}

// The files earlier installs created that the rows do not list (see ExtraFiles), named on standard error one per
// line with what they are and what removes them; a script's view of the rows on standard output is unchanged.
std::vector<ExtraFile> MentionExtraFiles(const QString& target, const QString& version, DigestCache* cache,
                                         const Environment& environment, const QStringList& listed, bool quiet,
                                         const QString& remedy) {
    std::vector<ExtraFile> extra = FindExtraFiles(target, listed, cache);
    if (extra.empty() || quiet) return extra;
    QString text;
    for (const ExtraFile& file : extra)
        text += QStringLiteral("nicht in %1\t%2\t(von Kelvane mit %3 angelegt, unverändert)\n")
                    .arg(Printable(version), Printable(file.path), Printable(file.version));
    text += ExtraFilesText(extra, version) + QStringLiteral("; ") + remedy + u'\n';
    Write(environment.err, text);
    Flush(environment.err);
    return extra;
}

QStringList InstalledPaths(const std::vector<DifferenceRow>& rows) {
    QStringList paths;
    paths.reserve(static_cast<qsizetype>(rows.size()));
    for (const DifferenceRow& row : rows) paths << row.manifest.installedPath;
    return paths;
}

// Where a row failed, in the row's own words: its file and its image.
QString RowPlace(const InstallRow& row) {
    return QStringLiteral("Datei \u201e%1\u201c (LZMA-Pfad \u201e%2\u201c)").arg(row.relativePath, row.imagePath);
}

VersionCost CostOfVersion(const Choices& choices, const QString& baseUrl, const QString& directory,
                          const QString& platform, const QString& target, HttpClient& client, DigestCache* digests,
                          const ImageCache* images) {
    const QString url = ManifestUrl(baseUrl, directory, platform);
    const EncodedText body = choices.Manifest(client, url, directory);
    const std::vector<InstallRow> checked =
        CheckedRows(CompareManifest(ReadManifestWithoutCopy(url, body), platform, target, digests));
    InstallPlan plan;
    try {
        plan = PlanInstall(checked, target, baseUrl, directory);
    } catch (const RowFailure& failure) {
        throw Framed(RowPlace(checked[failure.Index()]), failure);
    }
    VersionCost cost{checked.size(), plan.totalSize, 0, plan.contentSize};
    for (const PlannedImage& image : plan.images)
        if (images && images->Holds(image.imageMd5, image.imageSize)) cost.cacheBytes += image.imageSize;
    return cost;
}

namespace {

// versions --sizes: for each version of the listing (or the one of --version) what an install would replace and
// fetch, one manifest request per version in turn and no image; a version that fails says so in its row and the
// others go on.
int ShowVersionSizes(const CommandLine& line, const Environment& environment, const Choices& choices,
                     const QString& baseUrl, std::vector<VersionEntry> entries) {
    const QString platform = choices.Platform();
    const QString target = choices.Target();
    if (line.version && NamesAnEnd(*line.version)) {
        entries = {choices.EndVersion(entries)};
    } else if (line.version) {
        const QString& wanted = *line.version;
        const auto found = std::find_if(entries.begin(), entries.end(),
                                        [&](const VersionEntry& entry) { return entry.directory == wanted; });
        entries = {found != entries.end() ? *found : VersionEntry{wanted, wanted}};
    }
    WarnIfNoDirectory(target, environment);
    const std::unique_ptr<DigestCache> digests = choices.DigestCacheToUse();
    const std::unique_ptr<ImageCache> images = choices.ImageCacheToUse();
    HttpClient client;
    choices.ApplyTransferLimits(client);

    std::map<QString, std::variant<VersionCost, Error>> costs;  // a directory listed twice is asked once
    const auto costOf = [&](const QString& directory) -> VersionCost {
        return CostOfVersion(choices, baseUrl, directory, platform, target, client, digests.get(), images.get());
    };

    int status = kExitSuccess;
    QJsonArray list;
    QString text;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const VersionEntry& version = entries[i];
        if (environment.errIsTerminal && !line.quiet)
            Write(environment.err,
                  QStringLiteral("\rGrößen ermitteln: %1 von %2 Versionen").arg(i).arg(entries.size()));
        auto known = costs.find(version.directory);
        if (known == costs.end()) {
            try {
                known = costs.emplace(version.directory, costOf(version.directory)).first;
            } catch (const Error& error) {
                known = costs.emplace(version.directory, error).first;
            }
        }
        QJsonObject entry{{QStringLiteral("directory"), version.directory},
                          {QStringLiteral("number"), NumberOf(version.directory)},
                          {QStringLiteral("name"), version.displayName}};
        QStringList fields{Printable(version.directory), Printable(version.displayName)};
        if (const auto* cost = std::get_if<VersionCost>(&known->second)) {
            entry.insert(QStringLiteral("files"), static_cast<qint64>(cost->files));
            entry.insert(QStringLiteral("downloadBytes"), static_cast<qint64>(cost->downloadBytes));
            entry.insert(QStringLiteral("cacheBytes"), static_cast<qint64>(cost->cacheBytes));
            entry.insert(QStringLiteral("contentBytes"), static_cast<qint64>(cost->contentBytes));
            fields << QString::number(cost->files) << QString::number(cost->downloadBytes)
                   << QString::number(cost->cacheBytes) << QString();
        } else {
            const Error& error = std::get<Error>(known->second);
            if (status == kExitSuccess) status = ExitStatusOf(error);
            entry.insert(QStringLiteral("error"), error.message());
            fields << QStringLiteral("-") << QStringLiteral("-") << QStringLiteral("-") << Printable(error.message());
        }
        list.append(entry);
        text += fields.join(u'\t') + u'\n';
    }
    if (environment.errIsTerminal && !line.quiet)
        Write(environment.err, QStringLiteral("\rGrößen ermitteln: %1 von %1 Versionen\n").arg(entries.size()));
    if (line.json)
        WriteJson(environment.out, {{QStringLiteral("source"), *line.source},
                                    {QStringLiteral("url"), baseUrl},
                                    {QStringLiteral("platform"), platform},
                                    {QStringLiteral("target"), target},
                                    {QStringLiteral("versions"), list}});
    else
        Write(environment.out, text);
    Flush(environment.out);
    return status;
}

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
        Emit({{QStringLiteral("event"), QStringLiteral("retry")},
              {QStringLiteral("index"), static_cast<qint64>(retry.image)},
              {QStringLiteral("file"), rows[retry.image].relativePath},
              {QStringLiteral("url"), plan.images[retry.image].url},
              {QStringLiteral("attempt"), retry.attempt},
              {QStringLiteral("error"), retry.reason}});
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

void Write(std::FILE* stream, const QString& text) {
    WriteBytes(stream, text.toUtf8());
}

void Flush(std::FILE* stream) {
    if (std::fflush(stream) != 0 || std::ferror(stream))
        throw Error(QStringLiteral("Die Ausgabe ließ sich nicht schreiben. %1").arg(FileSystem::ErrorText(errno)));
}

void EndProcess(const Environment& environment, int status) {
    Flush(environment.out);
    Flush(environment.err);
#if defined(__SANITIZE_ADDRESS__)
    std::exit(status);
#else
    std::_Exit(status);
#endif
}

int ExitStatusOf(const Error& error) {
    switch (error.cause()) {
        case ErrorCause::Source:
            return kExitSource;
        case ErrorCause::LocalFiles:
            return kExitLocalFiles;
        case ErrorCause::Content:
            return kExitContent;
        case ErrorCause::Unknown:
            break;
    }
    return kExitRefused;
}

void Complain(std::FILE* stream, const QString& message) {
    std::fflush(stdout);
    const QByteArray text = (QStringLiteral("kelvane-cli: ") + PrintableMessage(message) + u'\n').toUtf8();
    std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), stream);
    std::fflush(stream);
}

int RunVersions(const CommandLine& line, const Environment& environment) {
    const Choices choices(line, environment);
    const QString url = choices.BaseUrl();
    if (!line.sizes && !line.json) {
        // One line per version as the walk meets it, written a block at a time: nothing of a long listing is kept
        // but what the walk still has to read. The walk of a listing that arrived cannot fail.
        constexpr qsizetype kBlock = qsizetype{1} << 20;
        const VersionNames versions(choices.Files().versionsFiles);
        QByteArray text;
        text.reserve(kBlock + 4096);
        ForEachVersion(FetchListing(choices), versions, [&](VersionEntry&& version) {
            AppendPrintable(text, version.directory);
            text += '\t';
            AppendPrintable(text, version.displayName);
            text += '\n';
            if (text.size() >= kBlock) {
                WriteBytes(environment.out, text);
                text.resize(0);
            }
        });
        WriteBytes(environment.out, text);
        Flush(environment.out);
        return 0;
    }
    const std::vector<VersionEntry> entries = ReadVersions(choices);
    if (!line.sizes) {
        QJsonArray list;
        for (const VersionEntry& version : entries)
            list.append(QJsonObject{{QStringLiteral("directory"), version.directory},
                                    {QStringLiteral("number"), NumberOf(version.directory)},
                                    {QStringLiteral("name"), version.displayName}});
        WriteJson(environment.out, {{QStringLiteral("source"), *line.source},
                                    {QStringLiteral("url"), url},
                                    {QStringLiteral("versions"), list}});
        return 0;
    }
    return ShowVersionSizes(line, environment, choices, url, entries);
}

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
    std::vector<int> pruned;
    plan.prunedBackups = &pruned;
    if (made) {
        plan.recordedTarget = made->directory;
        plan.madeFrom = made->target;
    }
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
        plan, session, clients->All(), options,
        [&](const DownloadStatus& status) {
            for (const RetryNotice& retry : status.retries) {
                progress.Retrying(retry, checked[retry.image].relativePath);
                events.Retrying(checked, plan, retry);
            }
            progress.Downloading(status);
        },
        kProgressInterval);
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
    const QString share = line.link ? QStringLiteral("link")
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
        const QString verb = line.link ? QStringLiteral("verknüpfen")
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
                           place.target, FilesText(static_cast<std::int64_t>(seed.files.size())),
                           SizeText(seed.bytes), verb, SizeText(disk)));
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
        const QByteArray notice = QStringLiteral("\nAbgebrochen; das Ziel blieb unverändert, die unfertige zweite "
                                                 "Installation in %1 entfernt der nächste Aufruf mit --into.\n")
                                      .arg(place.staging)
                                      .toUtf8();
        std::optional<InterruptNotice> interruptible(std::in_place, notice.constData());
        const SeedResult seeded =
            SeedSideBySide(place, seed, line.link ? ShareMode::HardLink : ShareMode::CloneOrCopy);
        interruptible.reset();
        events.Seeded(place, seeded);
        if (!line.quiet)
            Write(environment.err,
                  QStringLiteral("Aus %1 übernommen: %2 geklont, %3 kopiert, %4 verknüpft (%5).\n")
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

int RunHash(const CommandLine& line, const Environment& environment) {
    const std::unique_ptr<DigestCache> cache = Choices(line, environment).DigestCacheToUse();
    int status = 0;
    QJsonArray files;
    for (const QString& path : line.files) {
        try {
            // Size and digest as the comparison takes them from an installed file.
            const LocalFileState file = HashLocalFile(path, cache.get());
            const std::int64_t size = file.sizeText.toLongLong();
            const QString& md5 = file.md5Text;
            if (line.json)
                files.append(QJsonObject{{QStringLiteral("path"), path},
                                         {QStringLiteral("size"), static_cast<qint64>(size)},
                                         {QStringLiteral("md5"), md5}});
            else
                Write(environment.out, QStringLiteral("%1\t%2\t%3\n").arg(size).arg(md5, Printable(path)));
        } catch (const Error& error) {
            if (line.json)
                files.append(QJsonObject{{QStringLiteral("path"), path}, {QStringLiteral("error"), error.message()}});
            Flush(environment.out);
            Complain(environment.err, error.message());
            if (status == 0) status = ExitStatusOf(error);  // the first failure tells the status
        }
    }
    if (cache) cache->Save();
    if (line.json) WriteJson(environment.out, {{QStringLiteral("files"), files}});
    Flush(environment.out);
    return status;
}

int RunCache(const CommandLine& line, const Environment& environment) {
    const Choices choices(line, environment);
    const int limit = ImageCacheSetting(choices.Settings());
    const QString directory = ImageCacheDirectory();
    const ImageCache::Usage usage =
        line.clearCache ? ImageCache::ClearDirectory(directory) : ImageCache::MeasureDirectory(directory);
    if (line.json) {
        QJsonObject document{{QStringLiteral("directory"), directory},
                             {QStringLiteral("files"), static_cast<qint64>(usage.files)},
                             {QStringLiteral("bytes"), static_cast<qint64>(usage.bytes)},
                             {QStringLiteral("limitBytes"), static_cast<qint64>(limit) << 20}};
        if (line.clearCache) document.insert(QStringLiteral("cleared"), true);
        WriteJson(environment.out, document);
        return 0;
    }
    const QString images =
        usage.files == 1 ? QStringLiteral("1 Abbild") : QStringLiteral("%1 Abbilder").arg(usage.files);
    const QString bound = limit == 0 ? QStringLiteral("ausgeschaltet mit \u201eImageCacheMiB=0\u201c")
                                     : QStringLiteral("Grenze %1 MiB").arg(limit);
    Write(environment.out, line.clearCache ? QStringLiteral("Abbild-Cache %1 geleert: %2 mit %3 entfernt.\n")
                                                 .arg(Printable(directory), images, SizeText(usage.bytes))
                                           : QStringLiteral("Abbild-Cache %1: %2 mit %3 (%4).\n")
                                                 .arg(Printable(directory), images, SizeText(usage.bytes), bound));
    Flush(environment.out);
    return 0;
}

int RunConfig(const CommandLine& line, const Environment& environment) {
    if (line.setKey) {
        WriteSettingsKey(environment.files.settingsFile, *line.setKey, *line.setValue);
        return 0;
    }
    const IniFile settings(environment.files.settingsFile);
    const QString path = FileSystem::FullPath(environment.files.settingsFile);
    const bool exists = FileSystem::IsRegularFile(environment.files.settingsFile);
    QJsonArray keys;
    QString text = QStringLiteral("Einstellungsdatei: %1%2\n")
                       .arg(Printable(path), exists ? QString() : QStringLiteral(" (gibt es noch nicht)"));
    QStringList refusals;
    const QStringList inFile = settings.ReadSectionKeys(kSettingsSection);
    for (const SettingsKey& key : SettingsKeys()) {
        const bool fromFile = std::any_of(inFile.begin(), inFile.end(), [&](const QString& name) {
            return name.compare(key.name, Qt::CaseInsensitive) == 0;
        });
        const QString stored = fromFile ? settings.ReadString(kSettingsSection, key.name, QString()) : key.defaultText;
        const QString value = key.shown ? key.shown(stored) : stored;
        QJsonObject entry{{QStringLiteral("key"), key.name},
                          {QStringLiteral("value"), value},
                          {QStringLiteral("from"), fromFile ? QStringLiteral("file") : QStringLiteral("default")}};
        if (fromFile && !stored.isEmpty()) {
            try {
                if (key.storedCheck)
                    key.storedCheck(stored, environment.files.settingsFile);
                else
                    key.check(stored, environment.files.settingsFile);
            } catch (const Error& error) {
                entry.insert(QStringLiteral("error"), error.message());
                refusals << error.message();
            }
        }
        keys.append(entry);
        text += Printable(key.name) + u'\t' + Printable(value) + u'\t' +
                (fromFile ? QStringLiteral("Datei") : QStringLiteral("Vorgabe")) + u'\n';
    }
    if (line.json)
        WriteJson(environment.out,
                  {{QStringLiteral("file"), path}, {QStringLiteral("exists"), exists}, {QStringLiteral("keys"), keys}});
    else
        Write(environment.out, text);
    Flush(environment.out);
    for (const QString& refusal : refusals) Complain(environment.err, refusal);
    return 0;
}

int RunHistory(const CommandLine& line, const Environment& environment) {
    const Choices choices(line, environment);
    const QString target = choices.Target();
    const TargetRecords records(target, false);
    // Read from the newest line back and written as it is read: a long history costs no more memory than a short.
    if (line.json) {
        QJsonArray list;
        ForEachRecordNewestFirst(records, [&](QJsonObject record) {
            const int number = record.value(QStringLiteral("number")).toInt();
            const bool kept = HasBackups(records, number);
            record.insert(QStringLiteral("backupsKept"), kept);
            record.insert(QStringLiteral("backupBytes"), kept ? static_cast<qint64>(BackupBytes(records, number)) : 0);
            list.append(record);
            return true;
        });
        WriteJson(environment.out,
                  {{QStringLiteral("target"), FileSystem::FullPath(target)}, {QStringLiteral("records"), list}});
        return 0;
    }
    // Which changes are no longer in effect, and the undo that took each back: the last field.
    const ChangeStacks stacks = StacksOf(ChangeSummaries(target));
    QString oldest;
    ForEachRecordNewestFirst(records, [&](const QJsonObject& record) {
        const int number = record.value(QStringLiteral("number")).toInt();
        const QString kind = record.value(QStringLiteral("kind")).toString();
        const QString version = kind == QLatin1String("undo") || kind == QLatin1String("redo")
                                    ? QStringLiteral("Nr. ") + RecordField(record, "undoes")
                                    : RecordField(record, "version");
        const bool inEffect = std::any_of(stacks.applied.begin(), stacks.applied.end(),
                                          [&](const AppliedChange& a) { return a.record == number; });
        const auto undoneBy = stacks.undoneBy.find(number);
        oldest = RecordField(record, "time");
        QStringList fields{
            QString::number(number),
            RecordField(record, "time"),
            kind,
            version,
            RecordField(record, "platform"),
            EndText(record),
            RecordField(record, "replaced"),
            RecordField(record, "created"),
            RecordField(record, "removed"),
            QString::number(record.value(QStringLiteral("bytesDownloaded")).toInteger()),
            HasBackups(records, number) ? QString::number(BackupBytes(records, number)) : QStringLiteral("-"),
            !inEffect && undoneBy != stacks.undoneBy.end() ? QString::number(undoneBy->second) : QStringLiteral("-")};
        for (QString& field : fields) field = Printable(field);
        Write(environment.out, fields.join(u'\t') + u'\n');
        return true;
    });
    // The origin, the state before the first install, kept on its own: undo --to 0.
    if (HasBackups(records, 0))
        Write(environment.out, QStringList{QStringLiteral("0"), oldest, QStringLiteral("origin"),
                                           QStringLiteral("Ursprung"), QStringLiteral("-"), QStringLiteral("-"),
                                           QStringLiteral("-"), QStringLiteral("-"), QStringLiteral("-"),
                                           QStringLiteral("-"), QString::number(BackupBytes(records, 0)),
                                           QStringLiteral("-")}
                                       .join(u'\t') +
                                   u'\n');
    Flush(environment.out);
    return 0;
}

namespace {

// undo and redo: the same way back, told alike.
int TakeBackCommand(const CommandLine& line, const Environment& environment, bool redo) {
    const Choices choices(line, environment);
    const QString target = choices.Target();
    const int undoKeep = UndoKeepSetting(choices.Settings());
    const std::unique_ptr<DigestCache> cache = choices.DigestCacheToUse();
    CompleteInterruptedInstall(target, environment);
    // Like an install's renames: an interrupt takes effect once the undo is written and recorded.
    const InterruptDeferral deferral;
    const UndoResult result = redo ? RedoChange(target, line.force, undoKeep, cache.get())
                                   : UndoChanges(target, line.undoTo, line.force, undoKeep, cache.get());
    QString text;
    for (std::size_t i = 0; i < result.undone.size(); ++i)
        text += redo                     ? QStringLiteral("Rücknahme Nr. %1 zurückgenommen (als Nr. %2 in der "
                                                          "Historie).\n")
                                               .arg(result.undone[i])
                                               .arg(result.records[i])
                : result.undone[i] == 0 ? QStringLiteral("Zurück zum Ursprung, dem Stand vor der ersten Installation "
                                                          "(als Nr. %1 in der Historie).\n")
                                               .arg(result.records[i])
                                         : QStringLiteral("Nr. %1 zurückgenommen (als Nr. %2 in der Historie).\n")
                                               .arg(result.undone[i])
                                               .arg(result.records[i]);
    text += QStringLiteral("%1 Dateien wiederhergestellt, %2 entfernt.\n").arg(result.restored).arg(result.removed);
    Write(environment.out, text);
    Flush(environment.out);
    return 0;
}

}  // namespace

int RunUndo(const CommandLine& line, const Environment& environment) {
    return TakeBackCommand(line, environment, false);
}

int RunRedo(const CommandLine& line, const Environment& environment) {
    return TakeBackCommand(line, environment, true);
}

int RunStatus(const CommandLine& line, const Environment& environment) {
    const Choices choices(line, environment);
    const QString target = choices.Target();
    const std::unique_ptr<DigestCache> cache = choices.DigestCacheToUse();
    const InstallationStatus status = ReadInstallationStatus(target, cache.get());
    if (line.json) {
        QJsonObject document{{QStringLiteral("target"), FileSystem::FullPath(target)},
                             {QStringLiteral("changed"), QJsonArray::fromStringList(status.changed)}};
        if (status.last) {
            QJsonObject last = *status.last;
            last.remove(QStringLiteral("files"));
            document.insert(QStringLiteral("last"), last);
        } else {
            document.insert(QStringLiteral("last"), QJsonValue::Null);
        }
        document.insert(QStringLiteral("interrupted"),
                        status.waiting ? QJsonValue(static_cast<qint64>(*status.waiting)) : QJsonValue::Null);
        document.insert(QStringLiteral("deadJournalDraft"), status.deadJournalDraft);
        WriteJson(environment.out, document);
        return status.changed.isEmpty() ? 0 : 1;
    }
    QString text;
    if (!status.last) {
        text +=
            QStringLiteral("Für %1 ist keine Installation verzeichnet.\n").arg(Printable(FileSystem::FullPath(target)));
    } else {
        const QJsonObject& last = *status.last;
        if (last.value(QStringLiteral("kind")).toString() == QLatin1String("undo"))
            text += QStringLiteral("Zuletzt: Nr. %1 am %2, Rücknahme von Nr. %3.\n")
                        .arg(RecordField(last, "number"), RecordField(last, "time"), RecordField(last, "undoes"));
        else
            text += QStringLiteral("Zuletzt installiert: Version %1 (%2, %3) als Nr. %4 am %5, Ende: %6.\n")
                        .arg(Printable(RecordField(last, "version")), Printable(RecordField(last, "platform")),
                             Printable(RecordField(last, "source")), RecordField(last, "number"),
                             RecordField(last, "time"), Printable(EndText(last)));
        if (status.changed.isEmpty()) text += QStringLiteral("Alle Dateien sind so, wie sie geschrieben wurden.\n");
        for (const QString& path : status.changed) text += QStringLiteral("geändert\t%1\n").arg(Printable(path));
    }
    if (status.waiting)
        text += QStringLiteral(
                    "Eine unterbrochene Installation wartet: %1 Dateien noch umzubenennen (der nächste "
                    "Aufruf von diff, install oder undo schließt sie ab).\n")
                    .arg(*status.waiting);
    if (status.deadJournalDraft)
        text += QStringLiteral(
            "Ein abgebrochener Entwurf des Protokolls (journal.new) liegt noch dort; an der Installation wurde "
            "dadurch nichts geändert, der nächste Aufruf von diff, install oder undo entfernt ihn.\n");
    Write(environment.out, text);
    Flush(environment.out);
    // As diff: 1 says there is something to look at, files changed since the last change.
    return status.changed.isEmpty() ? 0 : 1;
}

}  // namespace kelvane::cli
