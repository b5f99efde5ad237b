/*
 * Walks below a base directory one path part at a time through descriptors with openat, making
 * missing parts on request and following a symbolic link only when the LinkRule accepts its owner.
 * Descriptor owns one fd. PlaceResolver caches walked directories by relative path in shared
 * descriptors that each returned Place also holds, so dropping the cache never closes a directory
 * a Place still uses.
 */
#include "platform/DirectoryWalk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kelvane::FileSystem {

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    // The self-check keeps a self-move from closing the descriptor it would then keep.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

Descriptor::~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
}

// The caller takes over the fd and must close it; this object then closes nothing.
int Descriptor::Release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

bool MayFollowLink(const struct stat& link, LinkRule rule) {
    if (rule == LinkRule::Refuse) return false;
    return link.st_uid == ::geteuid() || link.st_uid == 0;
}

Descriptor OpenDirectory(const QByteArray& path, int* error) {
    Descriptor directory(::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.IsOpen() && error) *error = errno;
    return directory;
}

std::optional<Descriptor> OpenDirectoryBeneath(int base, const QByteArray& relativePath, LinkRule rule,
                                               WalkFailure* failure, bool create, mode_t mode,
                                               CreatedDirectory onCreated, void* context) {
    const auto fail = [&](int error, qsizetype end) -> std::optional<Descriptor> {
        if (failure) *failure = {error, relativePath.left(end)};
        return std::nullopt;
    };
    // Works on a duplicate of base, so replacing current at each step never closes the caller's
    // descriptor.
    Descriptor current(::fcntl(base, F_DUPFD_CLOEXEC, 0));
    if (!current.IsOpen()) return fail(errno, 0);
    qsizetype start = 0;
    while (start < relativePath.size()) {
        qsizetype end = relativePath.indexOf('/', start);
        if (end < 0) end = relativePath.size();
        const QByteArray part = relativePath.mid(start, end - start);
        // A leading or doubled slash gives an empty part. That part and "." or ".." are refused as
        // missing, so the walk never climbs above base.
        if (part.isEmpty() || part == "." || part == "..") return fail(ENOENT, end);
        int fd = ::openat(current.Get(), part.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && create) {
            if (::mkdirat(current.Get(), part.constData(), mode) == 0) {
                fd = ::openat(current.Get(), part.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (fd >= 0 && onCreated) onCreated(fd, context);
            } else if (errno == EEXIST) {
                fd = ::openat(current.Get(), part.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            } else {
                return fail(errno, end);
            }
        }
        if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
            // O_NOFOLLOW refuses any link with ELOOP (ENOTDIR together with O_DIRECTORY on some kernels): look
            // at what stands there and follow it only when the rule trusts its owner.
            struct stat info {};
            if (::fstatat(current.Get(), part.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno, end);
            if (!S_ISLNK(info.st_mode)) return fail(ENOTDIR, end);
            if (!MayFollowLink(info, rule)) return fail(ELOOP, end);
            fd = ::openat(current.Get(), part.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }
        if (fd < 0) return fail(errno, end);
        current = Descriptor(fd);
        start = end + 1;
    }
    return current;
}

std::optional<Place> PlaceResolver::Resolve(const QByteArray& relativePath, WalkFailure* failure, bool create) {
    const qsizetype slash = relativePath.lastIndexOf('/');
    const QByteArray directory = slash < 0 ? QByteArray() : relativePath.left(slash);
    const QByteArray name = relativePath.mid(slash + 1);
    if (name.isEmpty() || name == "." || name == "..") {
        if (failure) *failure = {ENOENT, relativePath};
        return std::nullopt;
    }
    // A bare name lies in base itself, so there is no walk and no holder.
    if (directory.isEmpty()) return Place{base_, name, {}};
    auto it = open_.find(directory);
    if (it == open_.end()) {
        std::optional<Descriptor> opened = OpenDirectoryBeneath(base_, directory, rule_, failure, create);
        if (!opened) return std::nullopt;
        // Past kMaxOpen every cached directory is dropped at once; Places already handed out keep
        // theirs open through their shared holder.
        if (open_.size() >= kMaxOpen) open_.clear();
        it = open_.emplace(directory, std::make_shared<const Descriptor>(std::move(*opened))).first;
    }
    return Place{it->second->Get(), name, it->second};
}

}  // namespace kelvane::FileSystem
