#pragma once

#include <QString>
#include <future>
#include <vector>

#include "base/EncodedText.h"
#include "core/source/Manifest.h"
#include "platform/IniFile.h"

namespace kelvane {

// The fetched manifest is kept as Kelvane.tmp (beside the executable, or in the cache directory of an installed
// program) and read through the INI rules, so what the difference list shows is what that file says.

// Replaces the copy with the body split into lines, each ended by CR LF, creating its directory when missing;
// fails naming the file. Returns the copy as this process wrote it: another process (a second window, a script)
// may replace Kelvane.tmp before it is read, and must never change what this one compares and installs.
IniFile WriteManifestCopy(const QString& copyPath, const QString& body);
// The same for the body as it arrived; what is written and read is exactly that of its text.
IniFile WriteManifestCopy(const QString& copyPath, const EncodedText& body);

// WriteManifestCopy with the write running beside the caller's next steps: Manifest() is there at once (read from
// the bytes being written), the file once Finish() has returned, which fails as WriteManifestCopy fails. A rename
// over the old copy can take milliseconds (some file systems start writing the new file's data then), time the
// reading of the rows can use. A copy not finished is still waited for when this goes, never left half done.
class PendingManifestCopy {
public:
    PendingManifestCopy(QString copyPath, const EncodedText& body);
    PendingManifestCopy(const PendingManifestCopy&) = delete;
    PendingManifestCopy& operator=(const PendingManifestCopy&) = delete;

    const IniFile& Manifest() const { return manifest_; }
    void Finish();

private:
    QString path_;
    QByteArray content_;
    IniFile manifest_;
    std::future<void> written_;  // last: it is waited for before the path and the bytes it writes go
};

// The manifest read exactly as its copy would be, without writing the copy: for a look at many versions that
// installs none of them. name stands for the file in messages.
IniFile ReadManifestWithoutCopy(const QString& name, const EncodedText& body);

// The rows of one section of the copy, in the order of its keys; entries with fewer than five fields add none,
// and an absent section gives none.
std::vector<ManifestRow> ReadManifestSection(const IniFile& manifest, const QString& section);

}  // namespace kelvane
