#include "core/ManifestCopy.h"

#include <algorithm>
#include <future>

#include "base/Error.h"
#include "core/ProgramSettings.h"
#include "platform/FileSystem.h"

namespace kelvane {

namespace {

// The copy's bytes. A body whose bytes are already the UTF-8 of its text (valid UTF-8, or Latin-1 all in ASCII) is
// not decoded only to be encoded again.
QByteArray CopyContentOf(const EncodedText& body) {
    const QByteArrayView bytes(body.bytes);
    const bool isItsUtf8 =
        body.encoding == TextEncoding::Utf8
            ? bytes.isValidUtf8()
            : std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return isItsUtf8 ? FileSystem::TextLinesContentOfUtf8(bytes) : FileSystem::TextLinesContentOf(body.ToString());
}

IniFile WriteCopyContent(const QString& copyPath, const QByteArray& content) {
    // The directory's own failure is the true reason ("Permission denied"), not the missing directory it leaves.
    if (const int error = CreateDirectoryFor(copyPath))
        throw LocalFilesError(FileSystem::CreateFileError(copyPath, FileSystem::ErrorText(error)));
    // Rewritten on every check and read back from memory: the rename keeps it whole, a lost one costs nothing.
    // The write runs beside the parse of the same bytes (a rename over the old copy can cost milliseconds: some file
    // systems start writing the new file's data then); a failed write still fails the check before anything else.
    std::future<void> written =
        std::async(std::launch::async, [&] { FileSystem::WriteFileAtomicallyUnflushed(copyPath, content); });
    IniFile parsed = IniFile::FromContent(copyPath, content);
    written.get();
    return parsed;
}

}  // namespace

IniFile WriteManifestCopy(const QString& copyPath, const QString& body) {
    return WriteCopyContent(copyPath, FileSystem::TextLinesContentOf(body));
}

IniFile WriteManifestCopy(const QString& copyPath, const EncodedText& body) {
    return WriteCopyContent(copyPath, CopyContentOf(body));
}

IniFile ReadManifestWithoutCopy(const QString& name, const EncodedText& body) {
    return IniFile::FromContent(name, CopyContentOf(body));
}

std::vector<ManifestRow> ReadManifestSection(const IniFile& manifest, const QString& section) {
    std::vector<ManifestRow> rows;
    ForEachManifestRow(manifest, section, [&](ManifestRow&& row) { rows.push_back(std::move(row)); });
    return rows;
}

void ForEachManifestRow(const IniFile& manifest, const QString& section,
                        const std::function<void(ManifestRow&&)>& take) {
    manifest.Read().ForEachEntry(section, [&](QStringView key, QStringView value) {
        if (auto row = ManifestRowFromEntry(key, value)) take(std::move(*row));
    });
}

}  // namespace kelvane
