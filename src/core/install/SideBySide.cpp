/*
 * Builds a second installation beside an existing one. PlaceSideBySide checks and resolves the
 * target and the new directory and derives the staging name. PlanSeed reopens each shared file to
 * see which can be taken, and guesses whether cloning will work. RemoveUnfinished clears an
 * earlier leftover. SeedSideBySide makes the 0700 staging directory and fills it by clone, copy or
 * hard link, reaching every file through directory descriptors. FinishSideBySide renames the build
 * into place; AbandonSideBySide deletes it after a failure. All of them share only the
 * SideBySidePlace passed along.
 */
#include "core/install/SideBySide.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "base/Error.h"
#include "core/source/TargetPaths.h"
#include "platform/DirectoryWalk.h"
#include "platform/FileSystem.h"

namespace kelvane {
namespace {

using FileSystem::Descriptor;
using FileSystem::EncodeName;
using FileSystem::ErrorText;

// Turns encoded path bytes back into text for messages and for the fields of SideBySidePlace.
QString Shown(const QByteArray& path) {
    return FileSystem::DecodeName(path);
}

// The path as the system resolves it (links the user named followed), or nothing with errno.
std::optional<QByteArray> Resolved(const QByteArray& path) {
    // With a null buffer realpath allocates the result with malloc, which is freed below. It fails
    // when any part of the path does not exist.
    char* resolved = ::realpath(path.constData(), nullptr);
    if (!resolved) return std::nullopt;
    QByteArray result(resolved);
    std::free(resolved);
    return result;
}

bool Holds(const QByteArray& outer, const QByteArray& inner) {
    // The slash keeps "/a/b" from holding "/a/bc". A path equal to outer does not count as held;
    // callers test equality on their own.
    const QByteArray prefix = outer.endsWith('/') ? outer : outer + '/';
    return inner.startsWith(prefix);
}

// *error is 0 on success, so a caller can tell a directory that is not empty from one that cannot
// be read.
bool IsEmptyDirectory(const QByteArray& path, int* error) {
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    // Once fdopendir succeeds the stream owns fd and closedir closes it. Only on failure is fd
    // closed by hand.
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        *error = errno;
        ::close(fd);
        return false;
    }
    bool empty = true;
    // Stops at the first name other than "." and "..".
    while (const dirent* entry = ::readdir(listing)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..") continue;
        empty = false;
        break;
    }
    ::closedir(listing);
    *error = 0;
    return empty;
}

// The parent directory and last name of an absolute, resolved path.
std::pair<QByteArray, QByteArray> Split(const QByteArray& path) {
    const qsizetype slash = path.lastIndexOf('/');
    // Example: "/a/b" gives ("/a", "b") and "/b" gives ("/", "b"). This needs an absolute path
    // with at least one slash.
    return {slash == 0 ? QByteArray("/") : path.left(slash), path.mid(slash + 1)};
}

Descriptor OpenParent(const QByteArray& path) {
    const QByteArray parent = Split(path).first;
    int error = 0;
    Descriptor fd = FileSystem::OpenDirectory(parent, &error);
    if (!fd.IsOpen())
        throw LocalFilesError(QStringLiteral("Das Verzeichnis %1 lässt sich nicht öffnen: %2")
                                  .arg(Shown(parent), ErrorText(error)));
    return fd;
}

// Removes name below parent and all it holds; links are removed, never followed. False when something stayed.
bool RemoveTreeAt(int parent, const QByteArray& name) {
    // O_NOFOLLOW makes openat fail on a link as well as on a plain file, so both are unlinked as
    // names. ENOENT counts as already gone.
    const int fd = ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return ::unlinkat(parent, name.constData(), 0) == 0 || errno == ENOENT;
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        ::close(fd);
        return false;
    }
    bool all = true;
    // Names are gathered before anything is removed, because changing a directory while reading it
    // leaves readdir's results unspecified.
    std::vector<QByteArray> names;
    while (const dirent* entry = ::readdir(listing)) {
        const QByteArray child(entry->d_name);
        if (child != "." && child != "..") names.push_back(child);
    }
    for (const QByteArray& child : names) {
        struct stat info {};
        // AT_SYMLINK_NOFOLLOW makes a link read as a link, so it is unlinked, not descended. An
        // entry whose status cannot be read is skipped here; the final rmdir then fails and the
        // result is false.
        if (::fstatat(::dirfd(listing), child.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(info.st_mode))
            all = RemoveTreeAt(::dirfd(listing), child) && all;
        else if (::unlinkat(::dirfd(listing), child.constData(), 0) != 0 && errno != ENOENT)
            all = false;
    }
    ::closedir(listing);
    // The directory itself goes last, once its content is gone.
    return (::unlinkat(parent, name.constData(), AT_REMOVEDIR) == 0 || errno == ENOENT) && all;
}

// Copies length bytes from the start of from to to, both at offset 0.
bool CopyContent(int from, int to, std::int64_t length) {
    // The offsets are passed by pointer, so the kernel advances them and the descriptors' own file
    // positions stay untouched.
    loff_t in = 0;
    loff_t out = 0;
    while (in < length) {
        const ssize_t copied =
            ::copy_file_range(from, &in, to, &out, static_cast<std::size_t>(length - in), 0);
        if (copied > 0) continue;
        if (copied < 0 && errno == EINTR) continue;
        if (copied == 0) return false;  // shorter than its size said
        // These errors mean the call is not available for this pair of files; any other error
        // fails the copy.
        if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) return false;
        // Kernels and file systems without it: an ordinary read and write loop.
        std::vector<char> buffer(1 << 20);
        while (in < length) {
            // Reads 1 MiB at a time with pread, from the offset the copy had reached.
            const ssize_t got = ::pread(from, buffer.data(),
                                        static_cast<std::size_t>(std::min<std::int64_t>(length - in, 1 << 20)), in);
            if (got < 0 && errno == EINTR) continue;
            // Zero bytes before length means the source is shorter than its listed size.
            if (got <= 0 || !FileSystem::WriteAll(to, buffer.data(), got)) return false;
            in += got;
        }
    }
    return true;
}

// The shared file opened for reading, never through a link, and its status; nothing when it is not a plain file of
// the listed size (the install fetches it then).
struct OpenShared {
    Descriptor fd;
    struct stat info {};
    FileSystem::Place place;
};
std::optional<OpenShared> OpenSharedFile(FileSystem::PlaceResolver& target, const SharedFile& file) {
    // Paths that fail IsSafeRelativePath or match IsRecordPath are never taken from the target;
    // the install handles them.
    if (!IsSafeRelativePath(file.relativePath) || IsRecordPath(file.relativePath)) return std::nullopt;
    FileSystem::WalkFailure failure;
    std::optional<FileSystem::Place> place = target.Resolve(EncodeName(file.relativePath), &failure);
    if (!place) return std::nullopt;
    // Not blocking: a pipe put where a file was must not hold the run.
    OpenShared shared{Descriptor(::openat(place->directory, place->name.constData(),
                                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)),
                      {},
                      std::move(*place)};
    // fstat on the open descriptor describes the very file that will be read, not whatever the
    // name points to by then.
    if (!shared.fd.IsOpen() || ::fstat(shared.fd.Get(), &shared.info) != 0 || !S_ISREG(shared.info.st_mode) ||
        shared.info.st_size != file.size)
        return std::nullopt;
    return shared;
}

Descriptor OpenTarget(const SideBySidePlace& place) {
    int error = 0;
    Descriptor fd = FileSystem::OpenDirectory(EncodeName(place.target), &error);
    if (!fd.IsOpen())
        throw LocalFilesError(QStringLiteral("Das Ziel-Verzeichnis %1 lässt sich nicht öffnen: %2")
                                  .arg(place.target, ErrorText(error)));
    return fd;
}

}  // namespace

SideBySidePlace PlaceSideBySide(const QString& target, const QString& directory) {
    // An empty --into value is refused before any path is looked at.
    if (directory.isEmpty()) throw Error(QStringLiteral("--into erwartet ein Verzeichnis."));
    FileSystem::RequireTextName(directory);
    const std::optional<QByteArray> resolvedTarget = Resolved(EncodeName(target));
    struct stat info {};
    if (!resolvedTarget || ::stat(resolvedTarget->constData(), &info) != 0 || !S_ISDIR(info.st_mode))
        throw Error(QStringLiteral("Das Ziel-Verzeichnis \u201e%1\u201c gibt es nicht; --into braucht eine "
                                   "Installation, aus der es die gemeinsamen Dateien nimmt.")
                        .arg(target));
    SideBySidePlace place;
    place.target = Shown(*resolvedTarget);
    // This is the mode for a new directory; an existing one overrides it below.
    place.directoryMode = info.st_mode & 0777;

    const QByteArray asked = EncodeName(directory);
    QByteArray resolved;
    struct stat existing {};
    // lstat sees the name itself, so a dangling link counts as present. realpath then fails and
    // the "not a directory" error is raised.
    if (::lstat(asked.constData(), &existing) == 0) {
        const std::optional<QByteArray> found = Resolved(asked);
        struct stat followed {};
        if (!found || ::stat(found->constData(), &followed) != 0 || !S_ISDIR(followed.st_mode))
            throw Error(QStringLiteral("\u201e%1\u201c gibt es schon und es ist kein Verzeichnis; --into braucht ein "
                                       "leeres oder noch nicht vorhandenes Verzeichnis.")
                            .arg(directory));
        int error = 0;
        // A nonzero error means the directory could not be read; zero means it holds something.
        if (!IsEmptyDirectory(*found, &error))
            throw Error(error != 0 ? QStringLiteral("Das Verzeichnis \u201e%1\u201c lässt sich nicht lesen: %2")
                                         .arg(directory, ErrorText(error))
                                   : QStringLiteral("Das Verzeichnis \u201e%1\u201c ist nicht leer; --into legt die "
                                                    "zweite Installation nur in ein leeres oder noch nicht "
                                                    "vorhandenes Verzeichnis.")
                                         .arg(directory));
        resolved = *found;
        place.directoryExists = true;
        place.directoryMode = followed.st_mode & 0777;
    } else {
        // Not there yet: its parent must be, and is resolved; the last name stays as given.
        QByteArray trimmed = asked;
        while (trimmed.size() > 1 && trimmed.endsWith('/')) trimmed.chop(1);
        const qsizetype slash = trimmed.lastIndexOf('/');
        // Example: "out/new/" is trimmed to "out/new", giving parent "out" and name "new"; "new"
        // alone has parent ".". "/" keeps its single slash, leaves an empty name and is refused.
        const QByteArray parent = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : trimmed.left(slash);
        const QByteArray name = trimmed.mid(slash + 1);
        const std::optional<QByteArray> resolvedParent = Resolved(parent);
        struct stat parentInfo {};
        if (name.isEmpty() || name == "." || name == ".." || !resolvedParent ||
            ::stat(resolvedParent->constData(), &parentInfo) != 0 || !S_ISDIR(parentInfo.st_mode))
            throw Error(QStringLiteral("Das Verzeichnis über \u201e%1\u201c gibt es nicht; --into legt nur das "
                                       "letzte Verzeichnis selbst an.")
                            .arg(directory));
        // The parent is resolved but the last name is kept as given, because it does not exist
        // yet.
        resolved = (resolvedParent->endsWith('/') ? *resolvedParent : *resolvedParent + '/') + name;
    }

    // The staging name differs from the final one only by the suffix, so both share one parent
    // directory.
    const QByteArray staging = resolved + kUnfinishedSuffix;
    for (const QByteArray& made : {resolved, staging}) {
        // Both the final path and the staging path are checked against the target, each way round.
        if (made == *resolvedTarget || Holds(*resolvedTarget, made) || Holds(made, *resolvedTarget))
            throw Error(QStringLiteral("\u201e%1\u201c ist das Ziel-Verzeichnis %2 selbst, liegt darin oder enthält "
                                       "es; die zweite Installation muss daneben liegen.")
                            .arg(directory, place.target));
    }
    place.directory = Shown(resolved);
    place.staging = Shown(staging);
    return place;
}

SeedPlan PlanSeed(const SideBySidePlace& place, const std::vector<SharedFile>& shared) {
    SeedPlan plan;
    const Descriptor target = OpenTarget(place);
    // The same link rule as the build's source resolver, so the plan and the build judge each file
    // alike.
    FileSystem::PlaceResolver resolver(target.Get(), FileSystem::LinkRule::OwnOrRootLinks);
    for (std::size_t i = 0; i < shared.size(); ++i) {
        // The opened descriptor is dropped at once; only whether the file qualifies counts here.
        // left holds indices into shared.
        if (OpenSharedFile(resolver, shared[i])) {
            plan.files.push_back(shared[i]);
            plan.bytes += shared[i].size;
        } else {
            plan.left.push_back(i);
        }
    }
    struct stat targetInfo {};
    struct stat parentInfo {};
    struct statfs kind {};
    // The device compared is that of the staging parent, where the new installation will lie.
    const Descriptor parent = OpenParent(EncodeName(place.staging));
    plan.sameFileSystem = ::fstat(target.Get(), &targetInfo) == 0 && ::fstat(parent.Get(), &parentInfo) == 0 &&
                          targetInfo.st_dev == parentInfo.st_dev;
    // Only a guess from the kind of file system (an XFS made without reflink cannot clone); the build tries and
    // copies where it fails.
    plan.clonesLikely = plan.sameFileSystem && ::fstatfs(target.Get(), &kind) == 0 &&
                        (kind.f_type == XFS_SUPER_MAGIC || kind.f_type == BTRFS_SUPER_MAGIC);
    return plan;
}

bool RemoveUnfinished(const SideBySidePlace& place) {
    const QByteArray staging = EncodeName(place.staging);
    const Descriptor parent = OpenParent(staging);
    const QByteArray name = Split(staging).second;
    struct stat info {};
    if (::fstatat(parent.Get(), name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return false;
        throw LocalFilesError(QStringLiteral("%1 lässt sich nicht prüfen: %2").arg(place.staging, ErrorText(errno)));
    }
    // Only what looks like this user's own build is removed: a directory owned by the effective
    // user with exactly 0700 and no special bits.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 07777) != 0700)
        throw Error(QStringLiteral("%1 gibt es schon, und es ist kein abgebrochener Versuch von --into; bitte "
                                   "entfernen oder umbenennen.")
                        .arg(place.staging));
    if (!RemoveTreeAt(parent.Get(), name))
        throw LocalFilesError(
            QStringLiteral("Der abgebrochene Versuch in %1 lässt sich nicht ganz entfernen; bitte von Hand entfernen.")
                .arg(place.staging));
    return true;
}

SeedResult SeedSideBySide(const SideBySidePlace& place, const SeedPlan& plan, ShareMode mode) {
    const QByteArray staging = EncodeName(place.staging);
    const Descriptor parent = OpenParent(staging);
    const QByteArray stagingName = Split(staging).second;
    // mkdirat fails if anything already stands at the staging name, so a leftover has to be
    // cleared first with RemoveUnfinished.
    if (::mkdirat(parent.Get(), stagingName.constData(), 0700) != 0)
        throw LocalFilesError(QStringLiteral("Das Verzeichnis %1 lässt sich nicht anlegen: %2")
                                  .arg(place.staging, ErrorText(errno)));
    // From here on, every entry is reached through this descriptor, not by path.
    const Descriptor built(::openat(parent.Get(), stagingName.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW |
                                                                               O_CLOEXEC));
    if (!built.IsOpen())
        throw LocalFilesError(QStringLiteral("Das Verzeichnis %1 lässt sich nicht öffnen: %2")
                                  .arg(place.staging, ErrorText(errno)));
    // mkdir gives what the umask lets; the build must be closed to others whatever the umask.
    if (::fchmod(built.Get(), 0700) != 0)
        throw LocalFilesError(
            QStringLiteral("%1 lässt sich nicht schützen: %2").arg(place.staging, ErrorText(errno)));

    const Descriptor target = OpenTarget(place);
    FileSystem::PlaceResolver from(target.Get(), FileSystem::LinkRule::OwnOrRootLinks);
    // The build has no links of its own, so its resolver refuses any it meets.
    FileSystem::PlaceResolver to(built.Get(), FileSystem::LinkRule::Refuse);
    SeedResult result;
    bool cloning = true;  // until the file system says it cannot
    for (const SharedFile& file : plan.files) {
        // Each file is opened and checked again, because the target may have changed since the
        // plan; a changed file is skipped for the install to fetch.
        std::optional<OpenShared> source = OpenSharedFile(from, file);
        if (!source) {
            ++result.skipped;
            continue;
        }
        const QString shownDestination = LocalPath(place.staging, file.relativePath);
        const auto failed = [&](int error) {
            return LocalFilesError(QStringLiteral("%1 lässt sich nicht anlegen: %2")
                                       .arg(FileSystem::FullPath(shownDestination), ErrorText(error)));
        };
        FileSystem::WalkFailure failure;
        const std::optional<FileSystem::Place> destination =
            to.Resolve(EncodeName(file.relativePath), &failure, true);
        if (!destination) throw failed(failure.error);

        if (mode == ShareMode::HardLink) {
            // Without AT_SYMLINK_FOLLOW, linkat links the name itself. The open descriptor cannot
            // be linked, so the check below compares the result with it.
            if (::linkat(source->place.directory, source->place.name.constData(), destination->directory,
                         destination->name.constData(), 0) != 0) {
                if (errno == EXDEV)
                    throw Error(QStringLiteral("--link geht nur auf demselben Dateisystem: %1 und %2 liegen auf "
                                               "verschiedenen.")
                                    .arg(place.target, place.directory));
                throw failed(errno);
            }
            // The name was linked, not the file opened: if another file took the name meanwhile, the link is
            // undone and the install fetches the file.
            struct stat linked {};
            // A device and inode that differ from the opened file mean another file took the name
            // in between.
            if (::fstatat(destination->directory, destination->name.constData(), &linked, AT_SYMLINK_NOFOLLOW) != 0 ||
                linked.st_dev != source->info.st_dev || linked.st_ino != source->info.st_ino) {
                ::unlinkat(destination->directory, destination->name.constData(), 0);
                ++result.skipped;
                continue;
            }
            ++result.linked;
            result.linkedBytes += file.size;
            continue;
        }

        // O_EXCL with O_NOFOLLOW fails on anything already at the name. The file stays 0600 until
        // the source's bits are applied after the content.
        const Descriptor out(::openat(destination->directory, destination->name.constData(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out.IsOpen()) throw failed(errno);
        bool cloned = false;
        if (cloning) {
            // FICLONE makes the new file share the source's blocks, so no data is copied.
            if (::ioctl(out.Get(), FICLONE, source->fd.Get()) == 0) {
                cloned = true;
            } else if (errno == EOPNOTSUPP || errno == ENOTTY || errno == EXDEV || errno == EINVAL ||
                       errno == ENOSYS || errno == EPERM) {
                cloning = false;  // the same answer for every file: no need to ask again
            } else {
                throw failed(errno);
            }
        }
        if (!cloned && !CopyContent(source->fd.Get(), out.Get(), file.size)) throw failed(errno);
        // times[0] is the access time and times[1] the modification time, both taken from the
        // source's status.
        const struct timespec times[2] = {source->info.st_atim, source->info.st_mtim};
        // Masking with 0777 drops set-user-ID, set-group-ID and the sticky bit.
        if (::fchmod(out.Get(), source->info.st_mode & 0777) != 0 || ::futimens(out.Get(), times) != 0)
            throw failed(errno);
        (cloned ? result.cloned : result.copied) += 1;
        (cloned ? result.clonedBytes : result.copiedBytes) += file.size;
    }
    return result;
}

void FinishSideBySide(const SideBySidePlace& place) {
    const QByteArray staging = EncodeName(place.staging);
    const QByteArray directory = EncodeName(place.directory);
    const Descriptor parent = OpenParent(staging);
    const QByteArray from = Split(staging).second;
    // Both names live under the same parent, since staging is the directory name plus the suffix.
    const QByteArray to = Split(directory).second;
    const auto failed = [&](int error) {
        return LocalFilesError(QStringLiteral("Die zweite Installation ist fertig, lässt sich aber nicht nach %1 "
                                              "umbenennen (%2); sie liegt in %3.")
                                   .arg(place.directory, ErrorText(error), place.staging));
    };
    const Descriptor built(::openat(parent.Get(), from.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The mode is set while the build still lies at the staging name, so it appears at its final
    // place already with its final bits.
    if (!built.IsOpen() || ::fchmod(built.Get(), place.directoryMode) != 0) throw failed(errno);
    // Over an empty directory only: the system refuses to rename a directory over one that holds anything, and
    // without one there nothing is taken.
    const int renamed = place.directoryExists
                            ? ::renameat(parent.Get(), from.constData(), parent.Get(), to.constData())
                            : ::renameat2(parent.Get(), from.constData(), parent.Get(), to.constData(),
                                          RENAME_NOREPLACE);
    // The finished build keeps its final mode where it lies: a next run takes it for no leftover of its own and
    // leaves it alone.
    if (renamed != 0) throw failed(errno);
}

// Any throw, including one from OpenParent, is swallowed, and the result of RemoveTreeAt is
// ignored.
void AbandonSideBySide(const SideBySidePlace& place) noexcept {
    try {
        const QByteArray staging = EncodeName(place.staging);
        const Descriptor parent = OpenParent(staging);
        RemoveTreeAt(parent.Get(), Split(staging).second);
    } catch (...) {
    }
}

}  // namespace kelvane
