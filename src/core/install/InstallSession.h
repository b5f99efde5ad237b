#pragma once

#include <QString>
#include <QStringList>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/install/InstallPlan.h"
#include "platform/FileSystem.h"
#include "platform/HttpClient.h"

namespace kelvane {

// Where downloaded images wait for their unpacking: $XDG_CACHE_HOME/kelvane (~/.cache/kelvane), created when
// missing. Spool files there are unnamed, so they never outlive the process.
QString SpoolDirectory();

// Refuses, with a German message naming the path, a directory that cannot take the installed files: a file in its
// place, a read-only directory or mount. A directory that does not exist yet is judged by the nearest one above it,
// where it would be created.
void CheckInstallDirectory(const QString& dir);

// What an install checks before its first request, and nothing else (a dry run stops here): the target and every
// destination directory can take files (CheckInstallDirectory), and the spool and the installation have room.
void PreflightInstall(const InstallPlan& plan, const QString& spoolDirectory);

// One install's work behind its downloads, shared by the window and kelvane-cli. Each downloaded image waits in a
// spool file (on disk, not in memory) until an unpacker thread takes it, in list order, and unpacks it into a pending
// file beside its destination, checking trailer, size and MD5 on the way; the spool file goes as soon as its image
// is unpacked. Up to kUnpackers images (one per core) are unpacked at once, each taken only once every image
// before it has arrived, so the directories made are those of a one-by-one install. Nothing reaches the
// installation before Commit, which comes only once every download has succeeded, and commits in list order.
// Memory stays bounded whatever the size of the update: each unpacker holds one piece of one image at a time.
class InstallSession {
public:
    // Spooled images not yet unpacked may hold this much disk, and FileSystem::SpoolFileBudget() descriptors, before
    // a new download waits for the unpacker. Images are unpacked in list order, so the files spooled behind one that
    // is still arriving must not run short: a few hundred small images arrive while a large one does.
    static constexpr std::int64_t kSpoolBudget = std::int64_t{256} << 20;
    // Images unpacked at once, at most; fewer where there are fewer cores.
    static constexpr unsigned kUnpackers = 4;

    // Before anything is downloaded or written: refuses, with a German message, a plan whose target or destination
    // directories cannot take files (CheckInstallDirectory) or for which the file systems of the spool and the
    // installation have too little free space, completes an install that a dead process left half renamed
    // (RecoverInterruptedInstall; callers that report it call that first), and removes the pending files that an
    // earlier install left beside the destinations after a crash. Then starts the unpacker.
    InstallSession(const InstallPlan& plan, const QString& spoolDirectory);
    // Without a Commit nothing is installed: the unpacker stops, and every spool and pending file goes.
    ~InstallSession();

    InstallSession(const InstallSession&) = delete;
    InstallSession& operator=(const InstallSession&) = delete;

    // An empty spool file for the next download. Waits while the spool holds more than its budget and the unpacker has
    // an image to work on; while an AntiFreeze exists the window's events are processed meanwhile.
    FileSystem::SpoolFile NewSpoolFile();

    // Hands image i, completely downloaded, to the unpacker. Any thread, any order. size: the image's length, when
    // the caller knows it.
    void Downloaded(std::size_t i, FileSystem::SpoolFile image);
    void Downloaded(std::size_t i, FileSystem::SpoolFile image, qint64 size);

    // The bytes of content the unpacker has written so far (into pending files), for the unpack bar. Any thread.
    std::int64_t UnpackedBytes() const { return unpackedBytes_.load(); }

    // Once every image has been handed in: waits for the unpackers, then commits the rows before the first one that
    // failed to unpack (one flush, then the renames in list order, journalled and recorded in the target's history
    // with bytesDownloaded; see CommitInstall) and raises that row's failure.
    void Commit(std::int64_t bytesDownloaded = 0);

private:
    void Unpack();
    bool UnpackerHasWork() const;  // with mutex_ held

    const InstallPlan& plan_;
    const QString spoolDirectory_;
    QStringList createdDirectories_;  // what the install will have created, for undo
    std::mutex mutex_;
    std::condition_variable changed_;
    struct Arrived {
        FileSystem::SpoolFile image;
        qint64 size = 0;
    };
    std::vector<std::optional<Arrived>> arrived_;  // handed in, not yet taken by an unpacker
    std::size_t nextToUnpack_ = 0;                 // the next image an unpacker takes, in list order
    std::size_t unpacked_ = 0;                     // images the unpackers are done with
    std::int64_t spooledBytes_ = 0;
    std::size_t spooledFiles_ = 0;
    const std::size_t spoolFiles_ = FileSystem::SpoolFileBudget();
    bool stopping_ = false;
    std::atomic<std::int64_t> unpackedBytes_{0};
    // Each image's pending file once unpacked; the first row that failed, and its failure.
    std::vector<std::optional<FileSystem::PendingFile>> unpackedFiles_;
    std::size_t firstFailed_ = 0;  // meaningful with failure_
    std::exception_ptr failure_;

    std::mutex directoriesMutex_;
    DestinationDirectories directories_;  // the unpackers', under directoriesMutex_

    // Filled by Commit once the unpackers have ended: the pending files of the rows before the first failure.
    std::vector<FileSystem::PendingFile> pending_;
    std::vector<std::thread> unpackers_;
};

}  // namespace kelvane
