#include "core/ManifestCopy.h"

#include "base/Error.h"
#include "core/ProgramSettings.h"
#include "platform/FileSystem.h"

namespace kelvane {

IniFile WriteManifestCopy(const QString& copyPath, const QString& body) {
    const QByteArray content = FileSystem::TextLinesContentOf(body);
    // The directory's own failure is the true reason ("Permission denied"), not the missing directory it leaves.
    if (const int error = CreateDirectoryFor(copyPath))
        throw LocalFilesError(FileSystem::CreateFileError(copyPath, FileSystem::ErrorText(error)));
    // Rewritten on every check and read back from memory: the rename keeps it whole, a lost one costs nothing.
    FileSystem::WriteFileAtomicallyUnflushed(copyPath, content);
    return IniFile::FromContent(copyPath, content);
}

IniFile ReadManifestWithoutCopy(const QString& name, const QString& body) {
    return IniFile::FromContent(name, FileSystem::TextLinesContentOf(body));
}

std::vector<ManifestRow> ReadManifestSection(const IniFile& manifest, const QString& section) {
    std::vector<ManifestRow> rows;
    manifest.Read().ForEachEntry(section, [&](QStringView key, QStringView value) {
        if (auto row = ManifestRowFromEntry(key, value)) rows.push_back(std::move(*row));
    });
    return rows;
}

}  // namespace kelvane
