// The descriptor helpers a restore's staging shares: owned descriptors, paths below a folder opened beneath
// it, and the removal of a folder tree.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/agents/opencode_workspace_service.hpp"

namespace orv::opencode_workspace_service {

// An owned descriptor, closed when dropped.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_;
};

// Opens `rel` ("/"-separated, empty for the folder itself) beneath the folder `root`: neither ".." nor a link
// may lead out of it.
int open_beneath(int root, const std::string& rel, int flags, mode_t mode = 0);

// A path below the target as its "/"-joined components (no empty, "." or ".." component).
using RelPath = std::vector<std::string>;
std::string joined(const RelPath& parts, std::size_t n);
inline std::string joined(const RelPath& parts) { return joined(parts, parts.size()); }

// "io: " with the entry's path and the system's text.
WorkspaceError entry_error(int err, const std::string& name);

// Removes a folder tree without following links or entering another file system; folders of this user that
// forbid their own change are opened up first. False when something could not be removed.
bool remove_tree(const std::filesystem::path& path);
// `remove_tree`, the folders two levels down removed on up to `threads` threads side by side (a file system
// removes entries of distinct folders at once), all ended before it returns.
bool remove_tree_side_by_side(const std::filesystem::path& path, unsigned threads);

// What the staging's own files (the moves, the journals, the start's finishing) share.
namespace restore_detail {

inline constexpr std::string_view kTarget = "orvantix_terminal::services::opencode_workspace_service";
using Unit = WorkspaceResult<void>;

WorkspaceError io_errno(int err);
// An error of one entry: its path and the system's text.
std::unexpected<WorkspaceError> at_entry(int err, const std::string& name);
bool exists_here(const std::filesystem::path& p);
// The listing of an open folder, "." and ".." left out; empty when it cannot be read.
std::vector<std::string> names_in(int dir);
// `parts` below the staging folder's tree `tree`.
RelPath under(std::string_view tree, const RelPath& parts);
// The folder that holds `parts` beneath `root`.
Fd open_parent(int root, const RelPath& parts);

// The folder that holds an entry beneath `root`, kept open for the next entry of the same folder: an archive's
// entries come folder by folder, so most files open no folder of their own.
class ParentCache {
public:
    explicit ParentCache(int root = -1) : root_(root) {}
    // The folder's descriptor (owned by the cache), or -1 with errno set.
    int parent_of(const RelPath& parts);
    // The descriptor `parent_of` gave last, held open for as long as the caller keeps it (after the cache has
    // moved on to another folder).
    std::shared_ptr<const Fd> held() const { return fd_; }

private:
    int root_;
    RelPath folder_;
    std::shared_ptr<Fd> fd_;
};
// The entry `parts` beneath `root`, not followed; false when there is none (or its folder cannot be opened).
bool stat_entry(int root, const RelPath& parts, struct stat& st);

}  // namespace restore_detail

}  // namespace orv::opencode_workspace_service
