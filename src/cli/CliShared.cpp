// What the command files share: the choices, the comparison of a manifest, the output and the exit status.
#include "CliShared.h"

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

QJsonObject RetryEvent(const std::vector<InstallRow>& rows, const InstallPlan& plan, const RetryNotice& retry) {
    return {{QStringLiteral("event"), QStringLiteral("retry")},
            {QStringLiteral("index"), static_cast<qint64>(retry.image)},
            {QStringLiteral("file"), rows[retry.image].relativePath},
            {QStringLiteral("url"), plan.images[retry.image].url},
            {QStringLiteral("attempt"), retry.attempt},
            {QStringLiteral("error"), retry.reason}};
}

}  // namespace kelvane::cli
