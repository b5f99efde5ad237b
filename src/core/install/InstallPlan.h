#pragma once

#include <QByteArray>
#include <QSet>
#include <QString>
#include <cstdint>
#include <exception>
#include <vector>

#include "base/Error.h"
#include "core/install/InstallSteps.h"
#include "core/compare/LocalComparison.h"

namespace kelvane {

// A checked row of the difference list, as the install reads it.
struct InstallRow {
    QString relativePath;    // the caption, "/" between parts
    QString section;         // the header of the row's group
    QString imagePath;       // "LZMA-Pfad"
    QString imageSizeText;   // "LZMA-Größe", integer text
    QString targetSizeText;  // "Ziel-Größe", decimal
    QString targetMd5Text;   // "Ziel-MD5"
    QString imageMd5Text{};  // "LZMA-MD5": names the image in the image cache
};

// One image to fetch and the file it becomes.
struct PlannedImage {
    QString destination;
    QString url;
    std::int32_t imageSize = 0;
    ExpectedContent content;  // what the unpacked image must be
    QString imageMd5{};       // as listed; the image cache checks it, nothing else does
};

struct InstallPlan {
    std::vector<PlannedImage> images;  // in list order
    std::int64_t totalSize = 0;        // summed in 64 bits
    std::int64_t contentSize = 0;      // the listed sizes of the unpacked files, summed

    // Where the install goes and what the history records of it. Without a target (a plan put together by hand)
    // the commit keeps no journal, no backups and no history.
    QString target;
    QString sourceUrl;
    QString versionDirectory;
    QString platform;  // set by the caller, which knows it
    int undoKeep = 3;  // "UndoKeep": installs whose backups are kept, 0 for none
    // A second installation built under a passing name beside its place (install --into): the history names the
    // place it ends up at and the installation its shared files came from. Both empty for an ordinary install.
    QString recordedTarget;
    QString madeFrom;

    // Every row the comparison looked at, as it found it, and the digest cache it used (which answers for the
    // files it read): the commit checks them again under the target's lock. None: no check (a plan put together by
    // hand).
    std::vector<ComparedFile> compared;
    DigestCache* comparisonCache = nullptr;

    // Where the commit puts the numbers of the installs whose backups it pruned for UndoKeep, so that the caller
    // can say so; none: not told.
    std::vector<int>* prunedBackups = nullptr;
};

// Everything that can be refused is refused here, before anything is downloaded or created: a size that is not
// integer text, a negative total, an empty target directory, a path that leaves it and a "Ziel-Größe" that is no
// decimal number. A refused row fails as a RowFailure.
InstallPlan PlanInstall(const std::vector<InstallRow>& rows, const QString& targetDirectory, const QString& baseUrl,
                        const QString& versionDirectory);

// Creates the missing directories of destinations, each directory once: one already made or found for an earlier
// image is not looked at again. A failure shows later, when its file is written. For one thread.
class DestinationDirectories {
public:
    void Prepare(const PlannedImage& image);

private:
    QSet<QString> ready_;  // exist as directories
};

// Unpacks and writes every image held in memory in list order; the first failure stops the rest, and the files of
// the images before it are installed all the same. Each image's memory is released once its content is in a
// pending file; the pending files are flushed to the disk together and then committed in list order
// (CommitInListOrder), so no file is ever half-written and the flush is paid once, not once per file. A failing
// image (unpack, write or commit) fails as a RowFailure; the images before it are then installed.
void UnpackAndWriteAll(const InstallPlan& plan, std::vector<QByteArray>& images);

// The end of every install: flushes the pending files of the rows before a failure together, commits them in list
// order, then raises the failure (if any). A failed flush or commit stops there; the files not yet committed leave
// nothing behind.
void CommitInListOrder(std::vector<FileSystem::PendingFile>& pending, const std::exception_ptr& failure);

}  // namespace kelvane
