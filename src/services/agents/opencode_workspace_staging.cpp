// A restore staged beside its target and moved in file by file under a journal.
#include "services/agents/opencode_workspace_staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>

#include "filelog/log.hpp"
#include "ids/ids.hpp"
#include "services/agents/opencode_workspace_journal.hpp"
#include "services/agents/opencode_workspace_moves.hpp"

namespace orv::opencode_workspace_service {

namespace fs = std::filesystem;

using namespace restore_detail;

namespace {

// How many threads remove a staging folder, which holds the earlier copies of every file a restore replaced.
constexpr unsigned kCleanupThreads = 4;

// Whether the plan puts a folder or a file under this name at the top of the target.
bool takes(const RestorePlan& plan, const std::string& name) {
    auto top = [&](const RelPath& p) { return p.front() == name; };
    return std::any_of(plan.folders.begin(), plan.folders.end(), top) ||
           std::any_of(plan.files.begin(), plan.files.end(), [&](const auto& f) { return top(f.parts); });
}

// The folders the target lacked that were moved in whole from the new tree, each with every folder and file
// of the plan below it: one rename instead of one for each file.
class MovedFolders {
public:
    // Moves the staged folder in where nothing took its name meanwhile; false when it stays to be made.
    bool move_in(int tree, int target, const RelPath& folder) {
        Fd from = open_parent(tree, folder), to = open_parent(target, folder);
        const auto& name = folder.back();
        if (!from.ok() || !to.ok() ||
            ::renameat2(from.get(), name.c_str(), to.get(), name.c_str(), RENAME_NOREPLACE) != 0)
            return false;
        moved_.insert(joined(folder));
        last_.clear();
        return true;
    }
    // Whether the first `n` components of `parts` lie in a folder moved in.
    bool holds(const RelPath& parts, std::size_t n) {
        if (moved_.empty() || n == 0) return false;
        const auto end = parts.begin() + static_cast<std::ptrdiff_t>(n);
        if (std::equal(parts.begin(), end, last_.begin(), last_.end())) return last_holds_;
        last_.assign(parts.begin(), end);
        last_holds_ = false;
        for (std::size_t i = 1; i <= n && !last_holds_; ++i) last_holds_ = moved_.contains(joined(parts, i));
        return last_holds_;
    }

private:
    std::set<std::string> moved_;
    // The folder asked about last: files come folder by folder.
    RelPath last_;
    bool last_holds_ = false;
};

}  // namespace

Unit inspect_target(int root, dev_t dev, RestorePlan& plan) {
    std::set<std::string> missing;
    plan.missing.clear();
    for (const auto& folder : plan.folders) {
        const auto rel = joined(folder);
        if (folder.size() > 1 && missing.contains(joined(folder, folder.size() - 1))) {
            missing.insert(rel);
            plan.missing.push_back(folder);
            continue;
        }
        Fd dir(open_beneath(root, rel, O_PATH | O_DIRECTORY));
        struct stat st {};
        if (dir.ok()) {
            if (::fstat(dir.get(), &st) != 0) return at_entry(errno, rel);
            // Files are renamed in from the staging folder, which lies on the target's own file system.
            if (st.st_dev != dev) return at_entry(EXDEV, rel);
            continue;
        }
        if (errno != ENOENT) return at_entry(errno, rel);
        // Nothing there, or a link that leads nowhere.
        if (stat_entry(root, folder, st)) return at_entry(S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR, rel);
        missing.insert(rel);
        plan.missing.push_back(folder);
    }
    ParentCache parents(root);
    for (auto& f : plan.files) {
        if (f.parts.size() > 1 && missing.contains(joined(f.parts, f.parts.size() - 1))) continue;
        const int parent = parents.parent_of(f.parts);
        if (parent < 0) return at_entry(errno, f.name);
        struct stat st {};
        if (::fstatat(parent, f.parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return at_entry(errno, f.name);
        }
        if (S_ISDIR(st.st_mode)) return at_entry(EISDIR, f.name);
        if (S_ISLNK(st.st_mode)) return at_entry(ELOOP, f.name);
        f.replaces = true;
        f.mode = st.st_mode & 07777;
    }
    return {};
}

WorkspaceResult<RestoreStage> RestoreStage::begin(const fs::path& target, const fs::path& journal_dir,
                                                  const RestorePlan& plan) {
    RestoreStage s;
    s.target_ = target;
    s.target_fd_ = Fd(::open(target.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    struct stat parent {};
    if (!s.target_fd_.ok() || ::fstat(s.target_fd_.get(), &st) != 0) return std::unexpected(io_errno(errno));
    // A tag whose folder inside the target no entry of the archive takes.
    auto tag = ids::random_base36(8);
    while (takes(plan, inside_name(tag))) tag = ids::random_base36(8);
    s.tag_ = tag;
    // Noted before anything is made.
    if (!journal_dir.empty()) {
        auto journal = write_journal(journal_dir, tag, target);
        if (!journal) return std::unexpected(journal.error());
        s.journal_fd_ = std::move(journal->first);
        s.journal_ = std::move(journal->second);
    }
    // Beside the target, where it has a parent on its own file system that takes a new folder (not the root
    // folder, not a mount point); inside it otherwise.
    const bool has_parent = target.has_filename() && target.parent_path() != target &&
                            ::stat(target.parent_path().c_str(), &parent) == 0 && parent.st_dev == st.st_dev;
    const auto beside = beside_path(target, tag);
    if (has_parent && ::mkdir(beside.c_str(), 0700) == 0) {
        s.staging_ = beside;
    } else {
        if (has_parent && errno != EACCES && errno != EPERM && errno != EROFS) return std::unexpected(io_errno(errno));
        s.inside_name_ = inside_name(tag);
        if (::mkdirat(s.target_fd_.get(), s.inside_name_.c_str(), 0700) != 0) return std::unexpected(io_errno(errno));
        s.staging_ = target / s.inside_name_;
    }
    s.staging_fd_ = Fd(::open(s.staging_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!s.staging_fd_.ok() || ::mkdirat(s.staging_fd_.get(), std::string(kNewTree).c_str(), 0700) != 0)
        return std::unexpected(io_errno(errno));
    s.new_fd_ = Fd(
        ::openat(s.staging_fd_.get(), std::string(kNewTree).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!s.new_fd_.ok()) return std::unexpected(io_errno(errno));
    // Every folder the files need, once, parents first. Those the target lacks take the mode they will have
    // there, as they may be moved in whole; the staging folder itself keeps them private meanwhile.
    auto missing = plan.missing.begin();
    for (const auto& folder : plan.folders) {
        const bool lacked = missing != plan.missing.end() && *missing == folder;
        if (lacked) ++missing;
        if (auto made = make_folder(s.new_fd_.get(), folder, lacked ? 0755 : 0700); !made)
            return std::unexpected(made.error());
    }
    s.staged_parents_ = ParentCache(s.new_fd_.get());
    return s;
}

WorkspaceResult<Fd> RestoreStage::create(RestorePlan::File& f) {
    const int parent = staged_parents_.parent_of(f.parts);
    if (parent < 0) return at_entry(errno, f.name);
    return create_in(parent, f);
}

WorkspaceResult<std::shared_ptr<const Fd>> RestoreStage::folder_of(const RestorePlan::File& f) {
    if (staged_parents_.parent_of(f.parts) < 0) return at_entry(errno, f.name);
    return staged_parents_.held();
}

WorkspaceResult<Fd> RestoreStage::create_in(int parent, RestorePlan::File& f) {
    Fd out(::openat(parent, f.parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    struct stat st {};
    if (!out.ok() || ::fstat(out.get(), &st) != 0) return at_entry(errno, f.name);
    // A replaced file's mode, where the new one does not have it already.
    if (f.replaces && (st.st_mode & 07777) != f.mode && ::fchmod(out.get(), f.mode) != 0)
        return at_entry(errno, f.name);
    f.staged = st.st_ino;
    return out;
}

RestoreStage::RestoreStage(RestoreStage&& o) noexcept
    : target_(std::move(o.target_)),
      staging_(std::move(o.staging_)),
      journal_(std::move(o.journal_)),
      tag_(std::move(o.tag_)),
      inside_name_(std::move(o.inside_name_)),
      journal_fd_(std::move(o.journal_fd_)),
      target_fd_(std::move(o.target_fd_)),
      staging_fd_(std::move(o.staging_fd_)),
      new_fd_(std::move(o.new_fd_)),
      staged_parents_(std::move(o.staged_parents_)),
      released_(std::exchange(o.released_, true)) {}

RestoreStage::~RestoreStage() {
    if (released_) return;
    staged_parents_ = ParentCache();
    new_fd_ = Fd();
    staging_fd_ = Fd();
    if (!staging_.empty() && !remove_tree_side_by_side(staging_, kCleanupThreads))
        log::at(log::Level::Warn, kTarget, "[OpencodeWorkspace] restore staging cleanup failed path:{}",
                staging_.string());
    if (!journal_.empty()) remove_journal(journal_);
}

Unit RestoreStage::commit(const RestorePlan& plan) {
    if (!journal_.empty()) {
        if (auto noted = note_commit(journal_, staging_, commit_text(target_, tag_, plan)); !noted) return noted;
    }
    const int target = target_fd_.get(), staging = staging_fd_.get();
    Unit ok;
    // The folders made or moved in, and the files tried (the one that failed is taken back too, as far as it
    // went).
    std::size_t folders = 0, files = 0;
    MovedFolders moved;
    while (ok && folders < plan.missing.size()) {
        const auto& folder = plan.missing[folders];
        if (!moved.holds(folder, folder.size() - 1) && !moved.move_in(new_fd_.get(), target, folder))
            ok = make_folder(target, folder, 0755);
        if (ok) ++folders;
    }
    ParentCache into(target), from(new_fd_.get());
    while (ok && files < plan.files.size()) {
        const auto& f = plan.files[files++];
        if (!moved.holds(f.parts, f.parts.size() - 1)) ok = place(target, staging, into, from, f);
    }
    if (ok) {
        // Every file is in place: the journal is done with, and the staging folder holds what was replaced.
        if (!journal_.empty()) forget_commit(journal_, staging_);
        return {};
    }
    // Undone from the file that failed back to the first; a kill meanwhile is undone at the next start.
    if (!journal_.empty()) mark_undo(journal_);
    bool whole = true;
    for (std::size_t i = files; i-- > 0;) whole = take_back(target, staging, plan.files[i]) && whole;
    for (std::size_t i = folders; i-- > 0;) remove_made_folder(target, plan.missing[i]);
    if (!whole) {
        // The staging folder may hold a file the workspace had: kept, with the journal for the next start.
        released_ = true;
        log::at(log::Level::Warn, kTarget,
                "[OpencodeWorkspace] restore could not put every file back target:{} staging kept:{}", target_.string(),
                staging_.string());
        // The answer says so: the target is no longer as it was.
        return std::unexpected(
            WorkspaceError{ok.error().kind, ok.error().detail + std::string(kUndoFailed) + staging_.string()});
    }
    if (!journal_.empty()) forget_commit(journal_, staging_);
    return ok;
}

}  // namespace orv::opencode_workspace_service
