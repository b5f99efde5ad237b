#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <QByteArray>
#include <map>
#include <memory>
#include <optional>

// Reaching files below a directory through descriptors, one name at a time, so that a symbolic link planted on the
// way is followed only where we decide to follow it, and a directory renamed meanwhile cannot redirect a step that
// already holds its descriptor.
namespace kelvane::FileSystem {

// An open directory (or any other descriptor), closed with the object.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Descriptor& operator=(Descriptor&& other) noexcept;
    ~Descriptor();
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int Get() const { return fd_; }
    bool IsOpen() const { return fd_ >= 0; }
    int Release() noexcept;

private:
    int fd_ = -1;
};

// Which symbolic links a walk may pass through. Records are ours and never sit behind a link; an installation may
// hold its user's own link to another disk, but root must never be steered by a link another user planted.
enum class LinkRule {
    Refuse,           // no link anywhere on the way
    OwnOrRootLinks,   // a link owned by the effective user or by root is followed, any other is refused
};

// Whether rule lets a walk follow a link with this status (from lstat).
bool MayFollowLink(const struct stat& link, LinkRule rule);

// Opens a directory with the system's own lookup (the user named it): the start of every walk.
Descriptor OpenDirectory(const QByteArray& path, int* error);

// Opens the directory relativePath ("a/b/c", the system's bytes; empty for base itself) below base, one part at a
// time, each part opened as a directory without following a link unless rule allows that link. With create, a
// missing part is made (mode, as the umask lets it) and onCreated is called with its descriptor, so that its owner
// can be set on what was just made. Nothing and the error: ENOENT for a missing part, ENOTDIR where a part is
// something else than a directory, ELOOP for a link the rule refuses; failedAt then says how much of the path was
// walked up to and including the failing part.
struct WalkFailure {
    int error = 0;
    QByteArray failedAt;
};
using CreatedDirectory = void (*)(int fd, void* context);
std::optional<Descriptor> OpenDirectoryBeneath(int base, const QByteArray& relativePath, LinkRule rule,
                                               WalkFailure* failure, bool create = false, mode_t mode = 0777,
                                               CreatedDirectory onCreated = nullptr, void* context = nullptr);

// A place below a base directory: the descriptor of its directory and its last name, for the *at calls, which act
// on the name itself (a link there is renamed, removed or linked, never followed). The place keeps its directory
// open for as long as it lives, even when the resolver that found it has let the directory go meanwhile.
struct Place {
    int directory = -1;
    QByteArray name;
    std::shared_ptr<const Descriptor> holder{};  // empty when directory is the resolver's base
};

// Opens and keeps the directories of many places below one base, each directory walked once, so that a commit of
// thousands of files in a few directories costs a few walks. Keeps at most kMaxOpen directories; beyond that they
// are let go (closed once no place found in them is left) and walked again when needed.
class PlaceResolver {
public:
    static constexpr std::size_t kMaxOpen = 64;
    PlaceResolver(int base, LinkRule rule) : base_(base), rule_(rule) {}

    // The place of relativePath (never empty); nothing and the failure when its directory cannot be walked.
    std::optional<Place> Resolve(const QByteArray& relativePath, WalkFailure* failure, bool create = false);
    // Forgets every open directory (after directories were made or removed).
    void Clear() { open_.clear(); }

private:
    int base_;
    LinkRule rule_;
    std::map<QByteArray, std::shared_ptr<const Descriptor>> open_;
};

}  // namespace kelvane::FileSystem
