// A restore's staging: the archive is unpacked into a hidden folder beside the target (inside it where the
// target cannot have one beside it), and only then is each file renamed into place, under a journal kept in
// the data directory. The target folder itself, the folders it already has and every file the archive does
// not hold stay as they are, so a shell or an agent working there goes on. A file the restore replaces is
// exchanged with its staged copy, so it is kept in the staging folder until the journal is done with. A
// restore that fails puts back what it had moved and leaves the workspace as it was; one killed part way is
// finished at the next start (or undone, when it was already undoing itself).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "services/agents/opencode_workspace_descriptors.hpp"
#include "services/agents/opencode_workspace_service.hpp"

namespace orv::opencode_workspace_service {

// The start of the hidden name of a restore's staging folder: "<mark><random>-<target's name>" beside the
// target, "<mark><random>" inside it.
inline constexpr std::string_view kRestoreMark = ".orv-restore-";

// Behind the error of a restore whose undoing failed too, followed by the staging folder kept: the target
// then holds some of the archive's files, and that folder the earlier copies it could not put back.
inline constexpr std::string_view kUndoFailed = "; the restore could not be undone: its staging folder is kept: ";

// What a restore changes in its target, found before anything is written.
struct RestorePlan {
    struct File {
        RelPath parts;
        // The archive's entry (its index among the archive's entries) whose bytes the file takes: the last
        // of that name.
        std::size_t entry = 0;
        std::string name;  // the entry's name as the archive gives it, for errors
        std::uint64_t size = 0;
        bool sized = false;  // whether the archive declares the size
        // Found in the target: whether a file is replaced, and the mode the new one takes.
        bool replaces = false;
        mode_t mode = 0644;
        // The staged copy, which tells at the next start whether the file was put in place.
        ino_t staged = 0;
    };
    // Every folder the files and folder entries need, parents first; `missing` those the target lacks.
    std::vector<RelPath> folders;
    std::vector<RelPath> missing;
    std::vector<File> files;
};

class RestoreStage {
public:
    // Notes the restore in a journal under `journal_dir` (none when it is empty), then makes the staging
    // folder for `target` (an existing folder, its real path), under a name the plan does not take.
    static WorkspaceResult<RestoreStage> begin(const std::filesystem::path& target,
                                               const std::filesystem::path& journal_dir, const RestorePlan& plan);

    RestoreStage(RestoreStage&& o) noexcept;
    RestoreStage& operator=(RestoreStage&&) = delete;
    // A stage never committed is removed with its journal; the target stays as it was.
    ~RestoreStage();

    // Creates the staged copy of one file of the plan for writing (its folders are made by `begin`); notes
    // its inode.
    WorkspaceResult<Fd> create(RestorePlan::File& f);
    // The staging folder that takes one file of the plan, held open for a writer on another thread.
    WorkspaceResult<std::shared_ptr<const Fd>> folder_of(const RestorePlan::File& f);
    // `create` in the staging folder `parent` gave by `folder_of`: safe on any thread, for distinct files.
    static WorkspaceResult<Fd> create_in(int parent, RestorePlan::File& f);

    // Puts every staged file of the plan in place: the folders the target lacks made, each file renamed in
    // (a replaced file exchanged with its staged copy). Noted in the journal first, so that a kill finishes
    // it at the next start. On a failure, what was moved is moved back and the error answered; where that
    // fails too, the staging folder is kept for the next start and the error ends in `kUndoFailed` and its
    // path.
    WorkspaceResult<void> commit(const RestorePlan& plan);

private:
    RestoreStage() = default;

    std::filesystem::path target_, staging_, journal_;
    std::string tag_, inside_name_;
    Fd journal_fd_, target_fd_, staging_fd_, new_fd_;
    // The folder of the staged file last created, in the new tree.
    restore_detail::ParentCache staged_parents_;
    // Set once the staging folder and the journal may no longer be removed with the stage: after a commit,
    // or when undoing one failed and the next start must try again.
    bool released_ = false;
};

// Holds the plan's folders and files against the target (its folder `root`, on the device `dev`): finds
// which folders are missing, which files are replaced and their modes. A file or a link where a folder is
// needed, a folder or a link where a file goes, or a folder on another file system: the error names the
// entry.
WorkspaceResult<void> inspect_target(int root, dev_t dev, RestorePlan& plan);

}  // namespace orv::opencode_workspace_service
