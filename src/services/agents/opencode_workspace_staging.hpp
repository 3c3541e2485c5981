// A restore's staging: the whole workspace is built in a hidden folder beside the target and swapped in with
// renames, so that a restore killed at any moment leaves either the earlier workspace or the restored one
// whole. Before anything is staged, the folders involved are noted in a journal file under the data
// directory, held locked while the restore runs; the next start reads the journals that no live restore
// holds and removes what a kill left (putting the earlier workspace back where only it is left).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "services/agents/opencode_workspace_service.hpp"

namespace orv::opencode_workspace_service {

// The start of the hidden names of a restore's folders: "<mark><random>-<target's name>" for the staging
// folder, "<mark>old-<random>-<target's name>" for the earlier workspace while it is set aside.
inline constexpr std::string_view kRestoreMark = ".orv-restore-";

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

class RestoreStage {
public:
    // Builds the staging folder beside `target` (an existing folder, its real path): the target's tree with
    // every entry but a folder a hard link of the target's (a copy where linking is refused), so that the
    // files the archive does not hold stay as they are. No value when the target cannot be staged beside
    // (the root folder, a mount point, a parent folder this user cannot write into, another file system
    // mounted inside): the caller then unpacks in place. `journal_dir` empty: no journal is kept.
    static WorkspaceResult<std::optional<RestoreStage>> begin(const std::filesystem::path& target,
                                                              const std::filesystem::path& journal_dir);

    RestoreStage(RestoreStage&& o) noexcept;
    RestoreStage& operator=(RestoreStage&&) = delete;
    // A stage never swapped in is removed, and the target stays as it was.
    ~RestoreStage();

    // The staging folder, for the *at calls.
    int root() const { return root_fd_.get(); }

    // Puts the staging folder in the target's place (one exchange of the two names where the file system
    // offers it; else the target is renamed aside and the staging folder renamed in its place), then removes
    // the earlier workspace and the journal.
    WorkspaceResult<void> swap_in();

private:
    RestoreStage() = default;

    std::filesystem::path target_, staging_, aside_, journal_;
    Fd journal_fd_;
    Fd root_fd_;
    bool done_ = false;
};

// Removes a folder tree without following links or entering another file system; folders of this user that
// forbid their own change are opened up first. False when something could not be removed.
bool remove_tree(const std::filesystem::path& path);

}  // namespace orv::opencode_workspace_service
