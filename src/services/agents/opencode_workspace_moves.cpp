// The moves of a restore between its staging folder and its target.
#include "services/agents/opencode_workspace_moves.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

namespace orv::opencode_workspace_service::restore_detail {

namespace {

// The folder of the staging folder's old tree for `f`, made where it is missing.
WorkspaceResult<Fd> open_old_tree(int staging, const RestorePlan::File& f) {
    const auto old = under(kOldTree, f.parts);
    if (auto made = make_folders(staging, old, old.size() - 1, 0700); !made) return std::unexpected(made.error());
    Fd aside = open_parent(staging, old);
    if (!aside.ok()) return at_entry(errno, joined(f.parts));
    return aside;
}

// Where the file system cannot exchange two names: the file the copy replaces is moved into the staging
// folder's old tree, then the copy moved in (put back when that fails).
Unit replace_by_moves(int to, int from, int staging, const RestorePlan::File& f) {
    const auto& name = f.parts.back();
    auto aside = open_old_tree(staging, f);
    if (!aside) return std::unexpected(aside.error());
    if (int err = move_new(to, aside->get(), name); err != 0) return at_entry(err, joined(f.parts));
    if (int err = move_new(from, to, name); err != 0) {
        move_new(aside->get(), to, name);
        return at_entry(err, joined(f.parts));
    }
    return {};
}

}  // namespace

// Makes one folder beneath `root` whose parent is there; one already there is fine.
Unit make_folder(int root, const RelPath& parts, mode_t mode) {
    auto parent = open_parent(root, parts);
    if (!parent.ok()) return at_entry(errno, joined(parts));
    if (::mkdirat(parent.get(), parts.back().c_str(), mode) == 0) return {};
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::fstatat(parent.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode))
        return {};
    return at_entry(err == EEXIST ? ENOTDIR : err, joined(parts));
}

// Makes the folders of `parts[0..n)` beneath `root`, each in the one before.
Unit make_folders(int root, const RelPath& parts, std::size_t n, mode_t mode) {
    for (std::size_t i = 1; i <= n; ++i) {
        RelPath prefix(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(i));
        if (auto made = make_folder(root, prefix, mode); !made) return made;
    }
    return {};
}

// Moves the entry `name` of one folder to the same name in another where nothing holds it, without replacing
// anything where the file system can promise that; 0 or the error number.
int move_new(int from, int to, const std::string& name) {
    if (::renameat2(from, name.c_str(), to, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    // Without the flag: a link and an unlink, which never replace either.
    if (::linkat(from, name.c_str(), to, name.c_str(), 0) == 0) {
        ::unlinkat(from, name.c_str(), 0);
        return 0;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS && errno != EMLINK) return errno;
    // Without links either: looked for first, then renamed.
    struct stat st {};
    if (::fstatat(to, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    return ::renameat(from, name.c_str(), to, name.c_str()) == 0 ? 0 : errno;
}

// Puts one staged file in place. Done already when the target holds the staged copy; a file it replaces
// ends up in the staging folder, exchanged with the copy (or moved into its old tree).
Unit put_in_place(int target, int staging, const RestorePlan::File& f) {
    const auto rel = joined(f.parts);
    const auto& name = f.parts.back();
    auto to = open_parent(target, f.parts);
    if (!to.ok()) return at_entry(errno, rel);
    // Twice, when something takes the name between the look and the move.
    for (int attempt = 0; attempt < 2; ++attempt) {
        struct stat there {};
        const bool present = ::fstatat(to.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
        if (present && there.st_ino == f.staged) return {};
        auto from = open_parent(staging, under(kNewTree, f.parts));
        struct stat copy {};
        if (!from.ok() || ::fstatat(from.get(), name.c_str(), &copy, AT_SYMLINK_NOFOLLOW) != 0 ||
            copy.st_ino != f.staged)
            return at_entry(ENOENT, rel);
        if (!present) {
            const int err = move_new(from.get(), to.get(), name);
            if (err == 0) return {};
            if (err == EEXIST) continue;
            return at_entry(err, rel);
        }
        if (S_ISDIR(there.st_mode)) return at_entry(EISDIR, rel);
        if (S_ISLNK(there.st_mode)) return at_entry(ELOOP, rel);
        if (::renameat2(from.get(), name.c_str(), to.get(), name.c_str(), RENAME_EXCHANGE) == 0) return {};
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return at_entry(errno, rel);
        return replace_by_moves(to.get(), from.get(), staging, f);
    }
    return at_entry(EEXIST, rel);
}

Unit place(int target, int staging, ParentCache& to, ParentCache& from, const RestorePlan::File& f) {
    const auto& name = f.parts.back();
    const int into = to.parent_of(f.parts);
    const int out = into < 0 ? -1 : from.parent_of(f.parts);
    if (out >= 0 && !f.replaces && ::renameat2(out, name.c_str(), into, name.c_str(), RENAME_NOREPLACE) == 0) return {};
    struct stat there {};
    if (out >= 0 && f.replaces && ::fstatat(into, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(there.st_mode) && there.st_ino != f.staged &&
        ::renameat2(out, name.c_str(), into, name.c_str(), RENAME_EXCHANGE) == 0)
        return {};
    return put_in_place(target, staging, f);
}

// Undoes `put_in_place`: where the target holds the staged copy, the file it replaced goes back over it (or,
// when it replaced none, the copy is removed); where a kill left the name empty between the two moves, the
// file set aside goes back. False when that fails.
bool take_back(int target, int staging, const RestorePlan::File& f) {
    const auto& name = f.parts.back();
    auto to = open_parent(target, f.parts);
    if (!to.ok()) return true;
    struct stat there {};
    struct stat st {};
    const bool present = ::fstatat(to.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
    const auto old = under(kOldTree, f.parts);
    if (!present || there.st_ino != f.staged) {
        if (present || !stat_entry(staging, old, st)) return true;
        auto from = open_parent(staging, old);
        return from.ok() && move_new(from.get(), to.get(), name) == 0;
    }
    for (const auto& kept : {old, under(kNewTree, f.parts)}) {
        if (!stat_entry(staging, kept, st)) continue;
        auto from = open_parent(staging, kept);
        return from.ok() && ::renameat(from.get(), name.c_str(), to.get(), name.c_str()) == 0;
    }
    return ::unlinkat(to.get(), name.c_str(), 0) == 0;
}

// Removes a folder the restore made, when nothing was put in it meanwhile.
void remove_made_folder(int target, const RelPath& parts) {
    auto parent = open_parent(target, parts);
    if (parent.ok()) ::unlinkat(parent.get(), parts.back().c_str(), AT_REMOVEDIR);
}

}  // namespace orv::opencode_workspace_service::restore_detail
