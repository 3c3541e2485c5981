// The descriptor helpers of a restore's staging.
#include "services/agents/opencode_workspace_descriptors.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

namespace orv::opencode_workspace_service {

namespace fs = std::filesystem;

namespace restore_detail {

WorkspaceError io_errno(int err) { return WorkspaceError::io(os_error_text(err)); }

// An error of one entry: its path and the system's text.
std::unexpected<WorkspaceError> at_entry(int err, const std::string& name) {
    return std::unexpected(entry_error(err, name));
}

bool exists_here(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// The listing of an open folder, "." and ".." left out; empty when it cannot be read.
std::vector<std::string> names_in(int dir) {
    std::vector<std::string> out;
    int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return out;
    DIR* d = ::fdopendir(copy);
    if (!d) {
        ::close(copy);
        return out;
    }
    while (auto* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") out.emplace_back(n);
    }
    ::closedir(d);
    return out;
}

RelPath under(std::string_view tree, const RelPath& parts) {
    RelPath out{std::string(tree)};
    out.insert(out.end(), parts.begin(), parts.end());
    return out;
}

// The folder that holds `parts` beneath `root`.
Fd open_parent(int root, const RelPath& parts) {
    return Fd(open_beneath(root, joined(parts, parts.size() - 1), O_PATH | O_DIRECTORY));
}

int ParentCache::parent_of(const RelPath& parts) {
    const auto n = parts.size() - 1;
    if (fd_ && folder_.size() == n && std::equal(folder_.begin(), folder_.end(), parts.begin())) return fd_->get();
    fd_.reset();
    folder_.clear();
    Fd fresh = open_parent(root_, parts);
    if (!fresh.ok()) return -1;
    fd_ = std::make_shared<Fd>(std::move(fresh));
    folder_.assign(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(n));
    return fd_->get();
}

// The entry `parts` beneath `root`, not followed; false when there is none (or its folder cannot be opened).
bool stat_entry(int root, const RelPath& parts, struct stat& st) {
    auto parent = open_parent(root, parts);
    return parent.ok() && ::fstatat(parent.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace restore_detail

namespace {

using namespace restore_detail;

// Opens a folder entry for its listing, first letting this user change it when it forbids that.
Fd open_writable_dir(int parent, const std::string& name, const struct stat& st) {
    if ((st.st_mode & 0700) != 0700 && st.st_uid == ::geteuid())
        ::fchmodat(parent, name.c_str(), (st.st_mode & 07777) | 0700, 0);
    return Fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool remove_children(int dir, dev_t dev) {
    bool all = true;
    for (const auto& name : names_in(dir)) {
        // Anything but a folder goes at once; a folder is looked at first.
        if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) continue;
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode)) {
            all = false;
            continue;
        }
        // Another file system mounted inside is never entered.
        if (st.st_dev != dev) {
            all = false;
            continue;
        }
        auto sub = open_writable_dir(dir, name, st);
        if (!sub.ok()) {
            all = false;
            continue;
        }
        all = remove_children(sub.get(), dev) && all;
        all = ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 && all;
    }
    return all;
}

}  // namespace

WorkspaceError entry_error(int err, const std::string& name) {
    return WorkspaceError::io(name + ": " + os_error_text(err));
}

int open_beneath(int root, const std::string& rel, int flags, mode_t mode) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        long r = ::syscall(SYS_openat2, root, rel.empty() ? "." : rel.c_str(), &how, sizeof how);
        if (r >= 0 || errno != EINTR) return static_cast<int>(r);
    }
}

std::string joined(const RelPath& parts, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    return out;
}

bool remove_tree(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0;
    Fd dir = open_writable_dir(AT_FDCWD, path.string(), st);
    if (!dir.ok()) return false;
    const bool children = remove_children(dir.get(), st.st_dev);
    return ::rmdir(path.c_str()) == 0 && children;
}

bool remove_tree_side_by_side(const fs::path& path, unsigned threads) {
    // The folders two levels down: a restore's staging folder holds its trees, and they the target's folders.
    std::vector<fs::path> folders{path};
    for (int level = 0; level < 2; ++level) {
        std::vector<fs::path> below;
        for (const auto& folder : folders) {
            Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat top {};
            if (!dir.ok() || ::fstat(dir.get(), &top) != 0) continue;
            for (const auto& name : names_in(dir.get())) {
                struct stat st {};
                if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
                    st.st_dev == top.st_dev)
                    below.push_back(folder / name);
            }
        }
        folders = std::move(below);
    }
    if (threads > 1 && folders.size() > 1) {
        std::atomic<std::size_t> next{0};
        auto work = [&] {
            for (std::size_t i; (i = next.fetch_add(1)) < folders.size();) (void)remove_tree(folders[i]);
        };
        std::vector<std::jthread> helpers;
        helpers.reserve(threads);
        try {
            for (unsigned t = 1; t < std::min<std::size_t>(threads, folders.size()); ++t) helpers.emplace_back(work);
        } catch (const std::system_error&) {
            // No thread to spare: the ones started and this one share the folders.
        }
        work();
    }
    // What is left, and whatever a helper could not remove, as `remove_tree` reports it.
    return remove_tree(path);
}

}  // namespace orv::opencode_workspace_service
