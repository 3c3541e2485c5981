// Agent workspaces: the user's directories for coding-agent tabs, kept in the account database, and their
// backup into a zip archive and restore from one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "services/records/records.hpp"

namespace orv {

class Database;

struct WorkspaceError {
    enum class Kind { Io, Zip, Db, NotFound, NotADirectory, AlreadyRegistered, StripPrefix };
    Kind kind = Kind::Io;
    std::string detail;
    // "io: {}", "zip: {}", "db: {}", "workspace not found: {}", "workspace path is not a directory: {}",
    // "workspace path already registered: {}", "strip prefix: {}".
    std::string display() const;

    static WorkspaceError io(std::string t) { return {Kind::Io, std::move(t)}; }
    static WorkspaceError zip(std::string t) { return {Kind::Zip, std::move(t)}; }
    static WorkspaceError db(std::string t) { return {Kind::Db, std::move(t)}; }
};

template <typename T>
using WorkspaceResult = std::expected<T, WorkspaceError>;

// Milliseconds since the Unix epoch; 0 for a clock set before it.
std::int64_t now_millis();

// `<home>/OrvTerminal/default`.
WorkspaceResult<std::filesystem::path> default_workspace_path();

namespace opencode_workspace_service {

WorkspaceResult<OpencodeWorkspace> create(Database& db, const std::string& path, const std::string& label);
// Like create, but a registered path gives its workspace.
WorkspaceResult<OpencodeWorkspace> register_path(Database& db, const std::string& path, const std::string& label);
WorkspaceResult<void> rename(Database& db, const std::string& id, const std::string& label);
WorkspaceResult<void> touch(Database& db, const std::string& id);
// With `delete_files`, also removes the directory (links removed as links, never entered). The root folder
// and the user's home are never removed: such a call is refused before anything changes.
WorkspaceResult<void> remove(Database& db, const std::string& id, bool delete_files);
// The most recent workspace, or a "Default" one registered at the default path.
WorkspaceResult<OpencodeWorkspace> ensure_default(Database& db);

WorkspaceResult<void> check_workspace_dir(const std::filesystem::path& path);

// What a backup tells beside the archive: the entries it left out and the files that changed under it, each
// by its name in the archive (relative to the workspace, "/"-separated).
struct BackupReport {
    struct Skipped {
        std::string name;
        std::string kind;  // "named pipe", "socket", "character device", "block device", "folder", "special file"
    };
    // Neither a regular file nor a folder (nor a link, which is left out unnamed): never opened for reading.
    std::vector<Skipped> skipped;
    // Files whose size changed while they were read: each holds what was read, no further than the size the
    // file had when it was opened.
    std::vector<std::string> size_changed;
};
// Writes the directory tree into a zip file (the zip file itself is left out when it lies inside). Only
// regular files and folders are taken; an archive past 4 GiB takes the Zip64 end records its offsets need.
WorkspaceResult<BackupReport> backup(const std::filesystem::path& source, const std::filesystem::path& dest);
// Unpacks a zip file into the target; unsafe names are skipped, and every write stays beneath the target.
// The target folder, its folders and the files the archive lacks stay as they are: the archive is unpacked
// beside the target and each file then renamed into place. An archive whose declared sizes would not fit the
// disk, or whose entries clash with each other or with what the target holds, is refused; an entry is cut at
// its declared size. A restore that fails leaves the target as it was, and makes no folder. With `journal_dir`, the
// moves are noted there first, so that `finish_interrupted_restores` finishes a killed restore at the next start.
WorkspaceResult<void> restore(const std::filesystem::path& target, const std::filesystem::path& zip,
                              const std::filesystem::path& journal_dir = {});
// Where restores note what they stage, under the data directory.
std::filesystem::path restore_journal_dir(const std::filesystem::path& data_dir);
// At start: finishes the restores that were killed while they moved their files into place (or undoes
// those that were undoing their moves), and removes the staging folders killed restores left; gives the
// targets finished and the folders removed. Only what its journal and commit record prove is done: where
// they cannot be read or do not match what is on disk, the journal and the staging folder (which holds the
// earlier copies of the files the restore replaced) are kept, and the log names the folder.
std::vector<std::filesystem::path> finish_interrupted_restores(const std::filesystem::path& journal_dir);

// A restore cut short that the start could not prove finished or undone.
struct UnfinishedRestore {
    std::filesystem::path target;  // empty when nothing readable names it
    std::string staging;           // the staging folder kept, or how it is named where nothing says where
    std::filesystem::path journal;
    std::string reason;
};
// The restores `finish_interrupted_restores` kept (none running now), for the window.
std::vector<UnfinishedRestore> unfinished_restores(const std::filesystem::path& journal_dir);

// Whether an archive entry name may be unpacked: no NUL, no drive or network prefix, no leading separator,
// no ".." above the top ("/" and "\" both separate).
bool is_safe_entry_name(std::string_view name);

}  // namespace opencode_workspace_service

}  // namespace orv
