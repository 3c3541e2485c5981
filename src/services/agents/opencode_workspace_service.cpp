/*
 * Ties the workspace rows in the database to the directories they name. Creating and registering
 * run through one shared helper, which looks the path up, makes the directory and only then writes
 * the row. Renaming and removing look the id up first, so an unknown one is told apart from a
 * database failure. No state is kept between calls: each works on the database handed in, and
 * failures come back as a `WorkspaceError` whose kind says which side failed.
 */
#include "services/agents/opencode_workspace_service.hpp"

#include <sys/stat.h>

#include <chrono>
#include <system_error>

#include "core/io_error.hpp"
#include "filelog/log.hpp"
#include "services/agents/agent_paths.hpp"
#include "services/store/database.hpp"
#include "services/vault_crypto/vault_bytes.hpp"

namespace orv {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "orvantix_terminal::services::opencode_workspace_service";
}  // namespace

std::string WorkspaceError::display() const {
    switch (kind) {
        case Kind::Io:
            return "io: " + detail;
        case Kind::Zip:
            return "zip: " + detail;
        case Kind::Db:
            return "db: " + detail;
        case Kind::NotFound:
            return "workspace not found: " + detail;
        case Kind::NotADirectory:
            return "workspace path is not a directory: " + detail;
        case Kind::AlreadyRegistered:
            return "workspace path already registered: " + detail;
        case Kind::StripPrefix:
            return "strip prefix: " + detail;
    }
    // Reached only by a value outside the enumerators, as each named kind returns from the switch.
    return detail;
}

std::int64_t now_millis() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    if (d.count() < 0) return 0;
    // The cast drops the part below a millisecond: 1.9996 s after the epoch gives 1999.
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

WorkspaceResult<fs::path> default_workspace_path() {
    auto home = agent_paths::framework_home_dir();
    if (!home) return std::unexpected(WorkspaceError::io("home_dir unavailable: " + home.error()));
    // Only names the folder; it is made on disk when `ensure_default` registers it.
    return *home / "OrvTerminal/default";
}

namespace opencode_workspace_service {
namespace {

using Unit = WorkspaceResult<void>;

// The path is looked up and stored as spelled by the caller. With `reuse_registered` a row already
// there comes back unchanged: `label` is ignored and the directory is not made again.
WorkspaceResult<OpencodeWorkspace> make(Database& db, const std::string& path, const std::string& label,
                                        bool reuse_registered) {
    auto found = db.get_workspace_by_path(path);
    if (!found) return std::unexpected(WorkspaceError::db(found.error()));
    if (*found) {
        if (reuse_registered) return **found;
        return std::unexpected(WorkspaceError{WorkspaceError::Kind::AlreadyRegistered, path});
    }
    std::error_code ec;
    // A directory that already exists sets no error, so an existing project folder can be
    // registered. An empty path skips this step and leaves `ec` clear. Coming before the insert, a
    // failure here leaves no row behind.
    if (!path.empty()) fs::create_directories(path, ec);
    if (ec) return std::unexpected(WorkspaceError::io(io_error_text(ec)));
    OpencodeWorkspace w{"workspace-" + vault::new_uuid_v4(), label, path, std::nullopt, now_millis(), std::nullopt};
    if (auto st = db.insert_workspace(w); !st) return std::unexpected(WorkspaceError::db(st.error()));
    log::at(log::Level::Info, kTarget, "[OpencodeWorkspace] {} id:{} label:{} path:{}",
            reuse_registered ? "register" : "create", w.id, w.label, w.path);
    return w;
}

// The root folder and the user's home, which a workspace delete never removes.
bool is_protected_dir(const fs::path& path) {
    std::error_code ec;
    // Resolves links and ".." as far as the path exists, so a link to the home folder counts as
    // the home folder. When that fails, the path is tidied by its text alone.
    auto real = fs::weakly_canonical(path, ec);
    if (ec) real = path.lexically_normal();
    if (real == real.root_path()) return true;
    auto home = agent_paths::framework_home_dir();
    if (!home) return false;
    auto real_home = fs::weakly_canonical(*home, ec);
    if (ec) real_home = home->lexically_normal();
    // A trailing slash makes two paths compare unequal, so "/home/u/" is cut to "/home/u" on both
    // sides. The size check keeps "/" from becoming empty.
    auto strip = [](fs::path p) {
        auto s = p.string();
        while (s.size() > 1 && s.back() == '/') s.pop_back();
        return s;
    };
    return strip(real) == strip(real_home);
}

}  // namespace

WorkspaceResult<OpencodeWorkspace> create(Database& db, const std::string& path, const std::string& label) {
    return make(db, path, label, false);
}

WorkspaceResult<OpencodeWorkspace> register_path(Database& db, const std::string& path, const std::string& label) {
    return make(db, path, label, true);
}

Unit rename(Database& db, const std::string& id, const std::string& label) {
    auto found = db.get_workspace(id);
    if (!found) return std::unexpected(WorkspaceError::db(found.error()));
    // The lookup is what yields `NotFound`; `touch` makes none and reports only what the update
    // returns.
    if (!*found) return std::unexpected(WorkspaceError{WorkspaceError::Kind::NotFound, id});
    if (auto st = db.rename_workspace(id, label); !st) return std::unexpected(WorkspaceError::db(st.error()));
    return {};
}

Unit touch(Database& db, const std::string& id) {
    if (auto st = db.touch_workspace(id, now_millis()); !st) return std::unexpected(WorkspaceError::db(st.error()));
    return {};
}

Unit remove(Database& db, const std::string& id, bool delete_files) {
    auto found = db.get_workspace(id);
    if (!found) return std::unexpected(WorkspaceError::db(found.error()));
    if (!*found) return std::unexpected(WorkspaceError{WorkspaceError::Kind::NotFound, id});
    const auto path = (*found)->path;
    // Must stay ahead of the row's deletion, so that a refusal leaves both the row and the files.
    // Without `delete_files` even the home folder can be unregistered.
    if (delete_files && !path.empty() && is_protected_dir(path))
        return std::unexpected(WorkspaceError::io("refusing to delete the files of " + path));
    if (auto st = db.delete_workspace(id); !st) return std::unexpected(WorkspaceError::db(st.error()));
    log::at(log::Level::Info, kTarget, "[OpencodeWorkspace] delete id:{} path:{}", id, path);
    std::error_code ec;
    // The row is gone by now, so a directory that is already missing, or cannot be looked at,
    // still counts as success.
    if (!delete_files || path.empty() || !fs::exists(path, ec)) return {};
    // remove_all removes a link as a link and never enters it.
    fs::remove_all(path, ec);
    // Logged and not returned: the workspace is already unregistered, and a retry with the same id
    // would end in `NotFound`.
    if (ec)
        log::at(log::Level::Warn, kTarget, "[OpencodeWorkspace] delete id:{} files cleanup failed path:{} error:{}", id,
                path, ec.message());
    return {};
}

WorkspaceResult<OpencodeWorkspace> ensure_default(Database& db) {
    auto all = db.list_workspaces();
    if (!all) return std::unexpected(WorkspaceError::db(all.error()));
    // Relies on the order `list_workspaces` gives, with the most recent first.
    if (!all->empty()) return all->front();
    auto path = default_workspace_path();
    if (!path) return std::unexpected(std::move(path.error()));
    return register_path(db, path->string(), "Default");
}

Unit check_workspace_dir(const fs::path& path) {
    struct stat st {};
    // `stat` follows links, so a link to a directory passes. Any failure, a denied lookup
    // included, is reported as `NotFound`.
    if (::stat(path.c_str(), &st) != 0)
        return std::unexpected(WorkspaceError{WorkspaceError::Kind::NotFound, path.string()});
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(WorkspaceError{WorkspaceError::Kind::NotADirectory, path.string()});
    return {};
}

}  // namespace opencode_workspace_service

}  // namespace orv
