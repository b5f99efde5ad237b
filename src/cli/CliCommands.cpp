#include "CliCommands.h"

#include <cerrno>
#include <chrono>

#include "InstallProgress.h"
#include "InterruptDeferral.h"
#include "ParallelDownload.h"
#include "base/Error.h"
#include "core/InstallPlan.h"
#include "core/InstallSession.h"
#include "core/InstallSteps.h"
#include "core/LocalComparison.h"
#include "core/ManifestCopy.h"
#include "core/ProgramSettings.h"
#include "core/UpdateUrls.h"
#include "core/VersionCatalogue.h"
#include "digest/md5.h"
#include "platform/FileSystem.h"
#include "platform/HttpClient.h"
#include "platform/IniFile.h"

namespace kelvane::cli {
namespace {

constexpr std::chrono::milliseconds kProgressInterval{100};

// The choices the window's controls would hold, from the options or else from Kelvane.ini.
class Choices {
public:
    Choices(const CommandLine& line, const Environment& environment)
        : line_(line), files_(environment.files), settings_(files_.settingsFile) {}

    const IniFile& Settings() const { return settings_; }
    const ProgramFiles& Files() const { return files_; }

    QString BaseUrl() const {
        const int source = *line_.source;
        const std::optional<QString>& host = source == 0 ? line_.mirrorHost : line_.updateHost;
        return SourceBaseUrl(source, host ? *host : StoredHost(settings_, source));
    }

    QString Platform() const {
        if (line_.platform) return *line_.platform;
        const int index = StoredPlatformIndex(settings_);
        if (index < 0)
            throw Error(QStringLiteral("Es ist keine Plattform gewählt (\u201ePlatform\u201c in %1 nennt keine); bitte "
                                       "--platform angeben.")
                            .arg(FileSystem::FullPath(settings_.FileName())));
        return PlatformNames().at(index);
    }

    QString Target() const {
        if (line_.target) return *line_.target;
        return settings_.ReadString(kSettingsSection, QStringLiteral("Client"), QString());
    }

    QString Version() const { return *line_.version; }

private:
    const CommandLine& line_;
    const ProgramFiles& files_;
    IniFile settings_;
};

// One row of the difference list after the comparison.
struct DifferenceRow {
    QString section;
    ManifestRow manifest;
    LocalFileState local;
    bool checked = false;
};

// What "Differenz prüfen" and the comparison do: fetch the manifest, keep it as Kelvane.tmp, read both sections
// from that copy, then compare every row with the installed file in list order.
std::vector<DifferenceRow> CheckDifference(const Choices& choices, const QString& baseUrl, HttpClient& client) {
    const QString platform = choices.Platform();
    const QString url = ManifestUrl(baseUrl, choices.Version(), platform);
    ApplyTransferLimits(choices.Settings(), client);
    const QString body = client.GetText(url);
    const QString& copyPath = choices.Files().manifestCopyFile;
    WriteManifestCopy(copyPath, body);

    std::vector<DifferenceRow> rows;
    const IniFile manifest(copyPath);
    for (const QString& section : {kCommonSection, PlatformSection(platform)}) {
        for (ManifestRow& row : ReadManifestSection(manifest, section)) rows.push_back({section, std::move(row), {}});
    }

    const QString target = choices.Target();
    for (DifferenceRow& row : rows) {
        row.local = InspectLocalFile(target, row.manifest.installedPath);
        row.checked = DiffersFromManifest(row.local, row.manifest.targetSize, row.manifest.targetMd5);
    }
    return rows;
}

}  // namespace

void Write(std::FILE* stream, const QString& text) {
    const QByteArray bytes = text.toUtf8();
    if (std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream) !=
        static_cast<std::size_t>(bytes.size()))
        throw Error(QStringLiteral("Die Ausgabe ließ sich nicht schreiben. %1").arg(FileSystem::ErrorText(errno)));
}

void Flush(std::FILE* stream) {
    if (std::fflush(stream) != 0 || std::ferror(stream))
        throw Error(QStringLiteral("Die Ausgabe ließ sich nicht schreiben. %1").arg(FileSystem::ErrorText(errno)));
}

int RunVersions(const CommandLine& line, const Environment& environment) {
    const Choices choices(line, environment);
    const VersionNames versions(choices.Files().versionsFiles);
    const QString url = choices.BaseUrl();
    HttpClient client;
    ApplyTransferLimits(choices.Settings(), client);
    const QString listing = client.GetText(url);

    QString text;
    for (const VersionEntry& version : ReadVersionCatalogue(listing, versions))
        text += version.directory + u'\t' + version.displayName + u'\n';
    Write(environment.out, text);
    Flush(environment.out);
    return 0;
}

int RunDiff(const CommandLine& line, const Environment& environment) {
    const Choices choices(line, environment);
    HttpClient client;
    const std::vector<DifferenceRow> rows = CheckDifference(choices, choices.BaseUrl(), client);

    QString text;
    bool anyChecked = false;
    for (const DifferenceRow& row : rows) {
        anyChecked = anyChecked || row.checked;
        const ManifestRow& m = row.manifest;
        text += QStringList{row.checked ? QStringLiteral("x") : QStringLiteral("-"),
                            row.section,
                            m.installedPath,
                            row.local.sizeText,
                            row.local.md5Text,
                            m.targetSize,
                            m.targetMd5,
                            m.imageSize,
                            m.imageMd5,
                            m.imagePath}
                    .join(u'\t') +
                u'\n';
    }
    Write(environment.out, text);
    Flush(environment.out);
    return anyChecked ? 1 : 0;
}

int RunInstall(const CommandLine& line, const Environment& environment) {
    const Choices choices(line, environment);
    const QString baseUrl = choices.BaseUrl();
    HttpClient client;
    const std::vector<DifferenceRow> rows = CheckDifference(choices, baseUrl, client);

    std::vector<InstallRow> checked;
    for (const DifferenceRow& row : rows) {
        if (row.checked)
            checked.push_back({row.manifest.installedPath, row.section, row.manifest.imagePath, row.manifest.imageSize,
                               row.manifest.targetSize, row.manifest.targetMd5});
    }
    // Every refusal (a size that is not integer text, a negative total, no target, a path leaving it) comes here,
    // before anything is fetched or created.
    const InstallPlan plan = PlanInstall(checked, choices.Target(), baseUrl, choices.Version());

    // Refuses a disk too full before anything is fetched; unpacks the images while the others still arrive.
    InstallSession session(plan, SpoolDirectory());
    InstallProgress progress(environment.err, environment.errIsTerminal, plan.images.size(), plan.totalSize);
    progress.Start(DownloadCaption(static_cast<std::int64_t>(plan.images.size()), plan.totalSize));

    // The client that fetched the manifest is the first worker: a server that keeps one thread per open
    // connection then sees exactly as many connections as downloads run at once.
    std::vector<HttpClient> clients;
    clients.push_back(std::move(client));
    const std::size_t workers = std::min<std::size_t>(static_cast<std::size_t>(line.jobs), plan.images.size());
    while (clients.size() < workers) clients.emplace_back();
    for (HttpClient& worker : clients) ApplyTransferLimits(choices.Settings(), worker);

    DownloadResult downloads = DownloadImages(
        plan, session, clients, [&progress](const DownloadStatus& status) { progress.Downloading(status); },
        kProgressInterval);
    clients.clear();

    // A one-by-one install creates each image's directories just before its download, so after a failed download
    // the directories of the images up to the failing one exist; the same ones are made here, in the same order.
    const std::size_t prepared = downloads.failedImage ? *downloads.failedImage + 1 : plan.images.size();
    for (std::size_t i = 0; i < prepared; ++i) PrepareDestination(plan.images[i]);
    if (downloads.failure) {
        progress.Failed();
        std::rethrow_exception(downloads.failure);
    }

    progress.Unpacking();
    try {
        // Like closing the download window during its work: an interrupt takes effect once every file is written.
        const InterruptDeferral deferral;
        session.Commit();
        progress.Finished(downloads.bytesReceived);
    } catch (...) {
        progress.Failed();
        throw;
    }
    return 0;
}

int RunHash(const CommandLine& line, const Environment& environment) {
    int status = 0;
    for (const QString& path : line.files) {
        try {
            // Size first and then the digest, as the comparison reads an installed file.
            const std::int64_t size = LocalFileSize(path);
            const QString md5 = Md5ToHex(FileMd5(path));
            Write(environment.out, QStringLiteral("%1\t%2\t%3\n").arg(size).arg(md5, path));
        } catch (const Error& error) {
            Flush(environment.out);
            Write(environment.err, QStringLiteral("kelvane-cli: %1\n").arg(error.message()));
            Flush(environment.err);
            status = 2;
        }
    }
    Flush(environment.out);
    return status;
}

}  // namespace kelvane::cli
