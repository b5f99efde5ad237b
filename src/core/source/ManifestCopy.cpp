#include "core/source/ManifestCopy.h"

#include <cstdint>
#include <cstring>
#include <future>

#include "base/Error.h"
#include "core/settings/ProgramSettings.h"
#include "platform/FileSystem.h"

namespace kelvane {

namespace {

// Whether every byte is below 0x80; eight at a time, a manifest is megabytes of ASCII.
bool IsAllAscii(QByteArrayView bytes) {
    const char* at = bytes.data();
    const char* const end = at + bytes.size();
    std::uint64_t seen = 0;
    for (; end - at >= 8; at += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, at, sizeof word);
        seen |= word;
    }
    for (; at < end; ++at) seen |= static_cast<unsigned char>(*at);
    return (seen & 0x8080808080808080ull) == 0;
}

// The copy's bytes. A body whose bytes are already the UTF-8 of its text (valid UTF-8, or Latin-1 all in ASCII) is
// not decoded only to be encoded again.
QByteArray CopyContentOf(const EncodedText& body) {
    const QByteArrayView bytes(body.bytes);
    const bool isItsUtf8 = body.encoding == TextEncoding::Utf8 ? bytes.isValidUtf8() : IsAllAscii(bytes);
    return isItsUtf8 ? FileSystem::TextLinesContentOfUtf8(bytes) : FileSystem::TextLinesContentOf(body.ToString());
}

// Creates the copy's directory when missing: its own failure is the true reason ("Permission denied"), not the
// missing directory it leaves.
void PrepareCopyDirectory(const QString& copyPath) {
    if (const int error = CreateDirectoryFor(copyPath))
        throw LocalFilesError(FileSystem::CreateFileError(copyPath, FileSystem::ErrorText(error)));
}

}  // namespace

IniFile WriteManifestCopy(const QString& copyPath, const QString& body) {
    // Qt's UTF-8 of any text is valid UTF-8, which the copy takes as it is.
    return WriteManifestCopy(copyPath, EncodedText{body.toUtf8(), TextEncoding::Utf8});
}

IniFile WriteManifestCopy(const QString& copyPath, const EncodedText& body) {
    PendingManifestCopy copy(copyPath, body);
    copy.Finish();
    return copy.Manifest();
}

PendingManifestCopy::PendingManifestCopy(QString copyPath, const EncodedText& body)
    : path_(std::move(copyPath)), content_(CopyContentOf(body)), manifest_(path_) {
    PrepareCopyDirectory(path_);
    // Rewritten on every check and read back from memory: the rename keeps it whole, a lost one costs nothing.
    written_ = std::async(std::launch::async, [this] { FileSystem::WriteFileAtomicallyUnflushed(path_, content_); });
    manifest_ = IniFile::FromContent(path_, content_);
}

void PendingManifestCopy::Finish() {
    if (written_.valid()) written_.get();
    // The manifest was parsed into its own text, so the copy's bytes are no longer needed once they are written.
    content_ = QByteArray();
}

IniFile ReadManifestWithoutCopy(const QString& name, const EncodedText& body) {
    return IniFile::FromContent(name, CopyContentOf(body));
}

std::vector<ManifestRow> ReadManifestSection(const IniFile& manifest, const QString& section) {
    std::vector<ManifestRow> rows;
    manifest.Read().ForEachEntry(section, [&](QStringView key, QStringView value) {
        if (auto row = ManifestRowFromEntry(key, value)) rows.push_back(std::move(*row));
    });
    return rows;
}

}  // namespace kelvane
