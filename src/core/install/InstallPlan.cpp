/*
 * Turns difference-list rows into an InstallPlan, creates destination directories, and writes
 * in-memory images to disk. PlanInstall parses and checks every row before anything is fetched.
 * UnpackAndWriteAll unpacks each image into a pending file, then hands those files and any failure
 * to CommitInListOrder, which flushes, renames and finally rethrows.
 */
#include "core/install/InstallPlan.h"

#include <QFileInfo>
#include <exception>

#include "base/Error.h"
#include "core/install/InstallSteps.h"
#include "core/source/UpdateUrls.h"
#include "platform/FileSystem.h"

namespace kelvane {

InstallPlan PlanInstall(const std::vector<InstallRow>& rows, const QString& targetDirectory, const QString& baseUrl,
                        const QString& versionDirectory) {
    FileSystem::RequireTextName(targetDirectory);
    InstallPlan plan;
    plan.target = targetDirectory;
    plan.sourceUrl = baseUrl;
    plan.versionDirectory = versionDirectory;
    plan.images.reserve(rows.size());
    // Every image size is read before any path, so a bad size in row 5 is reported ahead of a bad
    // path in row 0; OfRow ties each failure to its row index.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        PlannedImage image;
        image.imageSize = OfRow(i, [&] { return ReadImageSize(rows[i].imageSizeText); });
        // Summed in 64 bits: two images of 2,000,000,000 bytes give 4,000,000,000 without
        // overflow.
        plan.totalSize += image.imageSize;
        plan.images.push_back(std::move(image));
    }
    ProgressScale{plan.totalSize};  // a negative total is refused here, as the bar would refuse it
    for (std::size_t i = 0; i < rows.size(); ++i) {
        plan.images[i].destination =
            OfRow(i, [&] { return InstallDestination(targetDirectory, rows[i].relativePath); });
        plan.images[i].url = ImageUrl(baseUrl, versionDirectory, rows[i].section, rows[i].imagePath);
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ExpectedContent& content = plan.images[i].content;
        content.size = OfRow(i, [&] { return ReadTargetSize(rows[i].targetSizeText, rows[i].relativePath); });
        content.md5 = rows[i].targetMd5Text;
        plan.contentSize += content.size;
        plan.images[i].imageMd5 = rows[i].imageMd5Text;
    }
    return plan;
}

void DestinationDirectories::Prepare(const PlannedImage& image) {
    const QString directory = QFileInfo(image.destination).path();
    // A directory whose creation failed is never added to ready_, so it is tried again for the
    // next image that needs it.
    if (ready_.contains(directory)) return;
    if (FileSystem::CreateDirectoryPath(directory)) ready_.insert(directory);
}

void UnpackAndWriteAll(const InstallPlan& plan, std::vector<QByteArray>& images) {
    std::vector<FileSystem::PendingFile> pending;
    pending.reserve(plan.images.size());
    std::exception_ptr failure;
    try {
        for (std::size_t i = 0; i < plan.images.size(); ++i) {
            pending.push_back(OfRow(
                i, [&] { return UnpackToPendingFile(images[i], plan.images[i].destination, plan.images[i].content); }));
            // Frees each image's bytes once its pending file holds them, so peak memory falls as
            // the loop runs.
            images[i] = QByteArray();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    CommitInListOrder(pending, failure);
}

void CommitInListOrder(std::vector<FileSystem::PendingFile>& pending, const std::exception_ptr& failure) {
    // The images before a failure stay installed, as when every file was flushed and renamed by itself. A failed
    // flush or rename stops here; the pending files not yet renamed leave nothing as they go.
    FileSystem::FlushPendingFiles(pending);
    // Pending files after a failed commit are never renamed.
    for (std::size_t i = 0; i < pending.size(); ++i) OfRow(i, [&] { pending[i].Commit(); });
    if (failure) std::rethrow_exception(failure);
}

}  // namespace kelvane
