// hash and cache: the digest of files as the comparison takes it, and the caches the commands keep.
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

// Each path is hashed by itself, and a failing one does not stop the rest. The status is that of
// the first failure, or 0 if none failed, and the digest cache is saved once after every path.
int RunHash(const CommandLine& line, const Environment& environment) {
    // The digest cache may be null; HashLocalFile gets the raw pointer and Save is skipped.
    const std::unique_ptr<DigestCache> cache = Choices(line, environment).DigestCacheToUse();
    int status = 0;
    QJsonArray files;
    for (const QString& path : line.files) {
        try {
            // Size and digest as the comparison takes them from an installed file.
            const LocalFileState file = HashLocalFile(path, cache.get());
            // toLongLong yields 0 for text that is not a number.
            const std::int64_t size = file.sizeText.toLongLong();
            const QString& md5 = file.md5Text;
            if (line.json)
                files.append(QJsonObject{{QStringLiteral("path"), path},
                                         {QStringLiteral("size"), static_cast<qint64>(size)},
                                         {QStringLiteral("md5"), md5}});
            else
                Write(environment.out, QStringLiteral("%1\t%2\t%3\n").arg(size).arg(md5, Printable(path)));
        } catch (const Error& error) {
            // In JSON, a failed path still gets an entry, with its error in place of size and MD5.
            if (line.json)
                files.append(QJsonObject{{QStringLiteral("path"), path}, {QStringLiteral("error"), error.message()}});
            // Standard output is flushed before the complaint, so the message follows the lines
            // printed for earlier paths.
            Flush(environment.out);
            Complain(environment.err, error.message());
            if (status == 0) status = ExitStatusOf(error);  // the first failure tells the status
        }
    }
    if (cache) cache->Save();
    // The JSON document is written once, after all paths, so it holds every path, failed ones
    // included.
    if (line.json) WriteJson(environment.out, {{QStringLiteral("files"), files}});
    Flush(environment.out);
    return status;
}

// Clearing returns the usage that was removed; measuring returns what the directory holds now. The
// limit setting is read either way, for display only.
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
    // A limit of 0 is shown as the cache being switched off rather than as "Grenze 0 MiB".
    const QString bound = limit == 0 ? QStringLiteral("ausgeschaltet mit \u201eImageCacheMiB=0\u201c")
                                     : QStringLiteral("Grenze %1 MiB").arg(limit);
    Write(environment.out, line.clearCache ? QStringLiteral("Abbild-Cache %1 geleert: %2 mit %3 entfernt.\n")
                                                 .arg(Printable(directory), images, SizeText(usage.bytes))
                                           : QStringLiteral("Abbild-Cache %1: %2 mit %3 (%4).\n")
                                                 .arg(Printable(directory), images, SizeText(usage.bytes), bound));
    Flush(environment.out);
    return 0;
}

}  // namespace kelvane::cli
