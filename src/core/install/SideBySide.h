#pragma once

#include <QString>
#include <cstdint>
#include <vector>

// A second installation beside the first: the files both versions list alike are taken from the first installation
// (cloned where the file system shares blocks, copied otherwise, or hard-linked when asked), then the version is
// installed into it as into any target. It is built under a passing name beside its place and renamed there only
// once complete, so that a half-made one never stands where an installation is expected.
namespace kelvane {

// Where a second installation goes, checked.
struct SideBySidePlace {
    QString target;     // the installation the shared files come from, as the system resolves it
    QString directory;  // where the second installation ends up (it may not exist yet)
    QString staging;    // where it is built: beside directory, named so that it reads as unfinished
    bool directoryExists = false;  // an empty directory that the finished one replaces
    unsigned directoryMode = 0755;  // the permission bits the finished directory gets
};

// The suffix of the passing name: "<DIR>.kelvane-unfertig".
inline constexpr char kUnfinishedSuffix[] = ".kelvane-unfertig";

// Refuses, with a German message (ErrorCause::Unknown: the command line), a target that is no directory, a
// directory that is the target, lies inside it or holds it, one that exists and is not an empty directory, and one
// whose parent does not exist. Looks at nothing but names and directory entries.
SideBySidePlace PlaceSideBySide(const QString& target, const QString& directory);

// A file of the target that the version lists with the same size and MD5 (the comparison says which).
struct SharedFile {
    QString relativePath;  // "/" between parts, as the manifest lists it
    std::int64_t size = 0;
};

// What the target really holds of the shared files: only a plain file of the listed size is taken; a link, a
// directory or a file that changed size is left to the install, which downloads it.
struct SeedPlan {
    std::vector<SharedFile> files;       // to clone, copy or link
    std::vector<std::size_t> left;       // indices into the shared files that the install has to fetch
    std::int64_t bytes = 0;              // of files
    bool sameFileSystem = false;         // target and the new directory's parent
    bool clonesLikely = false;           // and that file system shares blocks between files (XFS, Btrfs)
};
SeedPlan PlanSeed(const SideBySidePlace& place, const std::vector<SharedFile>& shared);

enum class ShareMode { CloneOrCopy, HardLink };

struct SeedResult {
    std::size_t cloned = 0;
    std::size_t copied = 0;
    std::size_t linked = 0;
    std::size_t skipped = 0;  // changed since the plan: the install fetches them
    std::int64_t clonedBytes = 0;
    std::int64_t copiedBytes = 0;
    std::int64_t linkedBytes = 0;
};

// Whether a leftover of an earlier attempt stands at place.staging and was removed. Only a directory of the
// effective user with the mode a build gives it (0700) is taken for one; anything else there is refused.
bool RemoveUnfinished(const SideBySidePlace& place);

// Makes place.staging (0700, so nobody else can put anything into it while it is built) and puts the planned files
// into it: every file reached through directory descriptors, a link on the way only where an installation may
// have one (own or root's), the file itself never through a link. Copies and clones keep the permission bits
// (rwx for owner, group and others; never set-user-ID and the like) and the modification time. A failure fails
// with a German message (ErrorCause::LocalFiles); --link on two file systems is refused (ErrorCause::Unknown).
SeedResult SeedSideBySide(const SideBySidePlace& place, const SeedPlan& plan, ShareMode mode);

// Gives the finished build its permission bits and renames it to place.directory (never over anything but the
// empty directory that was there). Fails with a German message naming where the finished build lies.
void FinishSideBySide(const SideBySidePlace& place);

// Removes place.staging and everything in it, never following a link; for a failed build. Quiet: a failure here
// must not hide the one that caused it.
void AbandonSideBySide(const SideBySidePlace& place) noexcept;

}  // namespace kelvane
