// config: the settings in use and where each value comes from; config set writes one key.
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

// With a key to set, only that key is written and nothing is listed. Otherwise every key
// SettingsKeys() yields is listed in that order, with the value in use and whether it came from
// the file or from the default.
int RunConfig(const CommandLine& line, const Environment& environment) {
    // Whenever setKey is set, line.setValue is read without a check of its own.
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
        // A key counts as coming from the file whatever its case there, so "imagecachemib" in the
        // file still matches its key.
        const bool fromFile = std::any_of(inFile.begin(), inFile.end(), [&](const QString& name) {
            return name.compare(key.name, Qt::CaseInsensitive) == 0;
        });
        // A key written in the file with an empty value stays empty; the default is taken only
        // when the file lacks the key.
        const QString stored = fromFile ? settings.ReadString(kSettingsSection, key.name, QString()) : key.defaultText;
        const QString value = key.shown ? key.shown(stored) : stored;
        QJsonObject entry{{QStringLiteral("key"), key.name},
                          {QStringLiteral("value"), value},
                          {QStringLiteral("from"), fromFile ? QStringLiteral("file") : QStringLiteral("default")}};
        // Only non-empty values from the file are checked. storedCheck, where a key has one, takes
        // the place of check.
        if (fromFile && !stored.isEmpty()) {
            try {
                if (key.storedCheck)
                    key.storedCheck(stored, environment.files.settingsFile);
                else
                    key.check(stored, environment.files.settingsFile);
            } catch (const Error& error) {
                // A refused value does not stop the listing: its entry carries the message, and
                // the message is gathered for the error stream.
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
    // The refusals come after the whole listing is flushed, and the status stays 0 even when some
    // were refused.
    for (const QString& refusal : refusals) Complain(environment.err, refusal);
    return 0;
}

}  // namespace kelvane::cli
