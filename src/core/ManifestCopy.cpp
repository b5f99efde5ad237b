#include "core/ManifestCopy.h"

#include "core/ProgramSettings.h"
#include "platform/FileSystem.h"

namespace kelvane {

void WriteManifestCopy(const QString& copyPath, const QString& body) {
    CreateDirectoryFor(copyPath);
    FileSystem::WriteTextLines(copyPath, FileSystem::SplitIntoLines(body));
}

std::vector<ManifestRow> ReadManifestSection(const IniFile& manifest, const QString& section) {
    std::vector<ManifestRow> rows;
    for (const QString& key : manifest.ReadSectionKeys(section)) {
        if (auto row = ManifestRowFromEntry(key, manifest.ReadString(section, key, QString()))) rows.push_back(*row);
    }
    return rows;
}

}  // namespace kelvane
