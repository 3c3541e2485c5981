// A restore's journal and commit record: what they hold, how they are written whole and sealed, and how
// they are read back.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/agents/opencode_workspace_descriptors.hpp"
#include "services/agents/opencode_workspace_staging.hpp"

namespace orv::opencode_workspace_service::restore_detail {

// A journal: its magic, the target and the random tag its staging folder is named with, and its seal, each
// ended by a NUL (which no path holds). Journals written before they were sealed, and those of the earlier
// restore, which swapped whole folders, have their own magic.
inline constexpr std::string_view kJournalMagic = "orv-restore-3";
inline constexpr std::string_view kUnsealedJournalMagic = "orv-restore-2";
inline constexpr std::string_view kSwapJournalMagic = "orv-restore-1";
// The commit record, once the files start moving: the target and the tag, the folders to make ("d", the
// path) and the files to put in place ("f", the path, the staged copy's inode), sealed, written whole
// through a rename beside the journal and again in the staging folder, so that either copy alone tells what
// the staging folder holds; and beside the journal the mark of a restore that was undoing itself.
inline constexpr std::string_view kCommitMagic = "orv-restore-commit-3";
inline constexpr std::string_view kUnsealedCommitMagic = "orv-restore-commit-2";
inline constexpr std::string_view kCommitEnd = "end";
inline constexpr std::string_view kCommitCopy = "commit";
inline constexpr std::string_view kJournalPrefix = "restore-";
inline constexpr std::string_view kCommitSuffix = ".commit";
inline constexpr std::string_view kPartSuffix = ".part";
inline constexpr std::string_view kUndoSuffix = ".undo";
// Beside the journal while the files move, from when the commit record beside it is whole to when both
// copies are dropped: a start that finds it with neither copy readable keeps the staging folder, which may
// hold the earlier copies of the files the restore replaced.
inline constexpr std::string_view kMovingSuffix = ".moving";

// The NUL-ended fields of a text; none when its last field has no NUL.
std::optional<std::vector<std::string>> nul_fields(std::string_view text);

// The staging folder beside the target, and its name inside it.
std::filesystem::path beside_path(const std::filesystem::path& target, const std::string& tag);
std::string inside_name(const std::string& tag);
// A file kept beside the journal: its name with `suffix`.
std::filesystem::path sidecar(const std::filesystem::path& journal, std::string_view suffix);
// The copy of the commit record kept in the staging folder itself.
std::filesystem::path staged_commit(const std::filesystem::path& staging);

// Creates the journal, locked, and writes it out whole before anything it names is made.
WorkspaceResult<std::pair<Fd, std::filesystem::path>> write_journal(const std::filesystem::path& dir,
                                                                    const std::string& tag,
                                                                    const std::filesystem::path& target);
// The commit record of a plan, sealed.
std::string commit_text(const std::filesystem::path& target, const std::string& tag, const RestorePlan& plan);
// Notes the commit record before the first move: whole beside the journal, then the mark that the files
// move, then its copy in the staging folder. At every point up to `forget_commit` a copy is there wherever
// the mark is.
Unit note_commit(const std::filesystem::path& journal, const std::filesystem::path& staging, std::string_view text);
// Notes that a restore undoes its moves, before the first is undone.
void mark_undo(const std::filesystem::path& journal);
// Drops the mark that the files move, then both copies of the commit record, the staging folder's first:
// the moves are all done or all undone.
void forget_commit(const std::filesystem::path& journal, const std::filesystem::path& staging);
void remove_journal(const std::filesystem::path& journal);

struct Journal {
    std::filesystem::path target;
    std::string tag;
    // Written before journals were sealed: nothing shows that it names the folder it was written for.
    bool unsealed = false;
};

// The journal a text holds, when it is whole and was written for the restore tagged `tag`.
std::optional<Journal> read_journal(std::string_view text, const std::string& tag);

// One copy of a commit record: there or not, and whether it is whole and written for this restore.
struct CommitCopy {
    bool present = false;
    std::optional<RestorePlan> plan;
    std::string text;
};
CommitCopy read_commit(const std::filesystem::path& path, const Journal& j);

// The target and tag a sealed commit record names, for a journal that cannot be read.
std::optional<Journal> journal_from_commit(const std::filesystem::path& path, const std::string& tag);

}  // namespace orv::opencode_workspace_service::restore_detail
