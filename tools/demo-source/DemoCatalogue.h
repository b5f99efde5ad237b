#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "DemoGzipMember.h"

namespace kelvane::demo {

// What the generated catalogue looks like; the same options always give the same bytes.
struct DemoOptions {
    int files = 40;                        // files per version and platform, both sections together
    std::int64_t averageSize = 64 * 1024;  // typical size of an installed file in bytes
    std::uint64_t seed = 1;
    int versions = 4;
};

// The two places an update source keeps its catalogue below.
enum class DemoBase { Mirror, UpdateHost };

QString DemoBasePath(DemoBase base);  // "/pub/hosted/client/updater-images/client/" or "/updater-images/client/"
const QStringList& DemoPlatforms();   // "linux_amd64", "linux_x86", "macosx", "win32", "win64"

// One entry of a manifest: which image to fetch and where its content is installed.
struct DemoFile {
    QString section;        // "common_client" or "bin_" + platform
    QString key;            // the manifest key as written; some use "\" between their parts
    QString imagePath;      // the key with "/" between its parts, as it appears in the image URL
    QString installedPath;  // relative to the installation, "/" between its parts
    int blob = -1;          // the content behind it; equal blobs mean equal content and image

    friend bool operator==(const DemoFile&, const DemoFile&) = default;
};

// The digests and sizes a manifest line states for one file.
struct DemoFileFacts {
    QString imageMd5;
    std::int64_t imageSize = 0;
    QString contentMd5;
    std::int64_t contentSize = 0;
};

// A deterministic catalogue of client versions. Planning happens at construction and is cheap; contents are
// generated on demand and images compressed once and kept. Every const member may be called from any thread.
class DemoCatalogue {
public:
    static constexpr int kMinimumFiles = 16;
    static constexpr int kMaximumVersions = 1000;
    static constexpr int kFirstVersion = 1000;

    // Throws kelvane::Error when the options are out of range.
    explicit DemoCatalogue(DemoOptions options = {});
    ~DemoCatalogue();
    DemoCatalogue(const DemoCatalogue&) = delete;
    DemoCatalogue& operator=(const DemoCatalogue&) = delete;

    const DemoOptions& options() const { return options_; }

    // Version directory names, oldest first ("1000", "1001", ...).
    QStringList versions() const;
    bool hasVersion(const QString& version) const;

    // The entries of both sections for one platform, "common_client" first, in manifest order.
    // Throws kelvane::Error for an unknown version or platform.
    QList<DemoFile> files(const QString& version, const QString& platform) const;

    // The file that a section and an image path (with "/") name in a version, if any.
    std::optional<DemoFile> findImage(const QString& version, const QString& section, const QString& imagePath) const;

    QByteArray content(const DemoFile& file) const;  // the installed file's bytes
    QByteArray image(const DemoFile& file) const;    // one gzip member holding content(file)
    DemoFileFacts facts(const DemoFile& file) const;

    // client_<platform>.ini as served: an "[update]" section, then "common_client", then "bin_<platform>".
    QByteArray manifest(const QString& version, const QString& platform) const;

    // The root directory index of a base path and the content type it is served with.
    QByteArray listing(DemoBase base) const;
    static QByteArray listingContentType(DemoBase base);

    // The small text files the listing links beside the version directories; empty names are not served.
    std::optional<QByteArray> rootFile(const QString& name) const;

    // Lays out the installation of a version for a platform below directory: every file of both sections at its
    // installed path with its installed content; scripts and ELF programs become executable. Other files in the
    // directory stay as they are. Throws kelvane::Error (German message) when a directory or file cannot be written.
    // Returns the number of files written.
    int writeInstallation(const QString& directory, const QString& version, const QString& platform) const;

    // Compresses every image of a version and platform ahead of time, on all cores.
    void prepare(const QString& version, const QString& platform) const;

private:
    struct Blob;
    struct BlobData;
    struct Version;
    class SectionPlanner;

    const BlobData& blobData(int blob) const;
    const Version& version(const QString& name) const;
    void ensureBlobs(const std::vector<int>& blobs) const;

    DemoOptions options_;
    std::vector<Blob> blobs_;
    std::vector<Version> versions_;
    mutable std::unique_ptr<std::once_flag[]> blobOnce_;
    mutable std::vector<std::unique_ptr<BlobData>> blobData_;
};

}  // namespace kelvane::demo
