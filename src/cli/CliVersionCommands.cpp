// versions and versions --sizes: what the source lists and what moving to each version would cost.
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

// versions --sizes: for each version of the listing (or the one of --version) what an install would replace and
// fetch, one manifest request per version in turn and no image; a version that fails says so in its row and the
// others go on.
int ShowVersionSizes(const CommandLine& line, const Environment& environment, const Choices& choices,
                     const QString& baseUrl, std::vector<VersionEntry> entries) {
    // Platform and Target both throw before any request when neither the options nor Kelvane.ini
    // name them, so a missing choice stops the command before the version loop starts.
    const QString platform = choices.Platform();
    const QString target = choices.Target();
    // latest or oldest shrink the list to the one version EndVersion picks from the listing
    // already read, so no second listing request is made.
    if (line.version && NamesAnEnd(*line.version)) {
        entries = {choices.EndVersion(entries)};
    } else if (line.version) {
        const QString& wanted = *line.version;
        const auto found = std::find_if(entries.begin(), entries.end(),
                                        [&](const VersionEntry& entry) { return entry.directory == wanted; });
        // A directory the listing lacks still gets one row, named by itself as both directory and
        // display name; if its manifest cannot be had, that shows as the row's error.
        entries = {found != entries.end() ? *found : VersionEntry{wanted, wanted}};
    }
    // Warned once before the loop, because with no target directory every version counts all of
    // its files as missing.
    WarnIfNoDirectory(target, environment);
    // Both caches are opened once and shared by every version; with --no-cache they are null, and
    // get() passes that null on to CostOfVersion.
    const std::unique_ptr<DigestCache> digests = choices.DigestCacheToUse();
    const std::unique_ptr<ImageCache> images = choices.ImageCacheToUse();
    HttpClient client;
    choices.ApplyTransferLimits(client);

    // Holds either the cost or the failure per directory, so a listing of "a", "b", "a" makes two
    // manifest requests and the third row repeats the first row's result or error.
    std::map<QString, std::variant<VersionCost, Error>> costs;  // a directory listed twice is asked once
    const auto costOf = [&](const QString& directory) -> VersionCost {
        return CostOfVersion(choices, baseUrl, directory, platform, target, client, digests.get(), images.get());
    };

    // Only the first failing version sets the exit status; later failures still get their rows but
    // do not change it.
    int status = kExitSuccess;
    QJsonArray list;
    QString text;
    // On a terminal: a header and sizes a person reads; piped, the fields scripts read.
    std::vector<QStringList> table{{QStringLiteral("Verzeichnis"), QStringLiteral("Name"), QStringLiteral("Dateien"),
                                    QStringLiteral("Download"), QStringLiteral("davon im Cache"),
                                    QStringLiteral("Entpackt"), QStringLiteral("Fehler")}};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const VersionEntry& version = entries[i];
        // The carriage return rewrites one line on standard error, counting versions already done,
        // so the first line reads "0 von N".
        if (environment.errIsTerminal && !line.quiet)
            Write(environment.err,
                  QStringLiteral("\rGrößen ermitteln: %1 von %2 Versionen").arg(i).arg(entries.size()));
        auto known = costs.find(version.directory);
        if (known == costs.end()) {
            // Only Error is caught and stored as the row's result; any other exception ends the
            // whole command.
            try {
                known = costs.emplace(version.directory, costOf(version.directory)).first;
            } catch (const Error& error) {
                known = costs.emplace(version.directory, error).first;
            }
        }
        QJsonObject entry{{QStringLiteral("directory"), version.directory},
                          {QStringLiteral("number"), NumberOf(version.directory)},
                          {QStringLiteral("name"), version.displayName}};
        // Directory and name pass through Printable before they reach the tab-separated text or
        // the table.
        QStringList fields{Printable(version.directory), Printable(version.displayName)};
        if (const auto* cost = std::get_if<VersionCost>(&known->second)) {
            entry.insert(QStringLiteral("files"), static_cast<qint64>(cost->files));
            entry.insert(QStringLiteral("downloadBytes"), static_cast<qint64>(cost->downloadBytes));
            entry.insert(QStringLiteral("cacheBytes"), static_cast<qint64>(cost->cacheBytes));
            entry.insert(QStringLiteral("contentBytes"), static_cast<qint64>(cost->contentBytes));
            // The piped line has six fields (directory, name, files, download bytes, cache bytes
            // and an empty error), while the unpacked size appears only in the table and the JSON.
            fields << QString::number(cost->files) << QString::number(cost->downloadBytes)
                   << QString::number(cost->cacheBytes) << QString();
            table.push_back({fields[0], fields[1], fields[2], SizeText(cost->downloadBytes), SizeText(cost->cacheBytes),
                             SizeText(cost->contentBytes), QString()});
        } else {
            const Error& error = std::get<Error>(known->second);
            if (status == kExitSuccess) status = ExitStatusOf(error);
            entry.insert(QStringLiteral("error"), error.message());
            // Three dashes keep the error message at index 5, which the table row below reuses as
            // its error column.
            fields << QStringLiteral("-") << QStringLiteral("-") << QStringLiteral("-") << Printable(error.message());
            table.push_back({fields[0], fields[1], QStringLiteral("-"), QStringLiteral("-"), QStringLiteral("-"),
                             QStringLiteral("-"), fields[5]});
        }
        list.append(entry);
        text += fields.join(u'\t') + u'\n';
    }
    // The closing progress line ends with a newline, so the table or JSON printed next starts on a
    // fresh line.
    if (environment.errIsTerminal && !line.quiet)
        Write(environment.err, QStringLiteral("\rGrößen ermitteln: %1 von %1 Versionen\n").arg(entries.size()));
    // Progress goes to standard error and results to standard output, so piped JSON or text
    // contains only results.
    if (line.json)
        WriteJson(environment.out, {{QStringLiteral("source"), *line.source},
                                    {QStringLiteral("url"), baseUrl},
                                    {QStringLiteral("platform"), platform},
                                    {QStringLiteral("target"), target},
                                    {QStringLiteral("versions"), list}});
    else
        Write(environment.out, environment.outIsTerminal ? AlignedTable(table) : text);
    Flush(environment.out);
    // Nonzero when any version failed, even though every row was printed.
    return status;
}

}  // namespace

int RunVersions(const CommandLine& line, const Environment& environment) {
    const Choices choices(line, environment);
    // Resolved first, so a source with no host configured fails before any listing or manifest is
    // requested.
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
        // Writes what is left after the last full block; this may be nothing when the listing is
        // empty or ended exactly at a flush.
        WriteBytes(environment.out, text);
        Flush(environment.out);
        return 0;
    }
    // JSON and --sizes need the whole listing at once, so it is read into a vector instead of
    // being streamed.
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
    // The entries are copied into ShowVersionSizes, which may replace them with the single version
    // that --version names.
    return ShowVersionSizes(line, environment, choices, url, entries);
}

}  // namespace kelvane::cli
