#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <vector>

#include "base/Error.h"

namespace kelvane {

// A checked row of the difference list, as the install reads it.
struct InstallRow {
    QString relativePath;   // the caption, "/" between parts
    QString section;        // the header of the row's group
    QString imagePath;      // "LZMA-Pfad"
    QString imageSizeText;  // "LZMA-Größe", integer text
};

// One image to fetch and the file it becomes.
struct PlannedImage {
    QString destination;
    QString url;
    std::int32_t imageSize = 0;
};

struct InstallPlan {
    std::vector<PlannedImage> images;  // in list order
    std::int64_t totalSize = 0;        // summed in 64 bits
};

// A failure that belongs to one image of a plan: the same message, and which image it was, so that a caller
// that shows no list can say which row failed.
class RowFailure : public Error {
public:
    RowFailure(const Error& error, std::size_t index) : Error(error.message()), index_(index) {}
    std::size_t Index() const { return index_; }

private:
    std::size_t index_;
};

// Everything that can be refused is refused here, before anything is downloaded or created: a size that is not
// integer text, a negative total, an empty target directory and a path that leaves it. A refused row fails as a
// RowFailure.
InstallPlan PlanInstall(const std::vector<InstallRow>& rows, const QString& targetDirectory, const QString& baseUrl,
                        const QString& versionDirectory);

// Creates the missing directories of one destination; a failure shows later, when its file is written.
void PrepareDestination(const PlannedImage& image);

// Unpacks and writes every downloaded image in list order; the first failure stops the rest, and the files of
// the images before it are installed all the same. Each image's memory is released once its content is in a
// temporary file; the temporary files are flushed to the disk together and then renamed over their destinations
// in list order, so no file is ever half-written and the flush is paid once, not once per file. A failing image
// (unpack, write or rename) fails as a RowFailure; the images before it are then installed.
void UnpackAndWriteAll(const InstallPlan& plan, std::vector<QByteArray>& images);

}  // namespace kelvane
