// Agent workspaces: opencode_workspace_create, _rename, _delete, _touch, _ensure_default, _backup, _restore,
// opencode_restores_unfinished, opencode_workspaces_list and opencode_workspace_default_path.
#include "commands/families.hpp"
#include "commands/record_commands.hpp"
#include "paths/paths.hpp"
#include "services/agents/opencode_workspace_service.hpp"
#include "services/store/database.hpp"

namespace orv::commands {
namespace {

using Reply = rt::Task<Result<json::Value>>;
constexpr std::string_view kTarget = "orvantix_terminal::commands::opencode_workspace";
namespace ws = opencode_workspace_service;

// Runs a workspace operation on the blocking pool; an exception escaping it is the failed task's error. Callers
// pass a named lambda: GCC 12 destroys a capturing lambda written inside a co_await expression twice.
template <typename T, typename F>
rt::Task<WorkspaceResult<T>> on_pool(F f) {
    auto guarded = [f = std::move(f)]() mutable -> WorkspaceResult<T> {
        try {
            return f();
        } catch (const std::exception& e) {
            return std::unexpected(WorkspaceError::io(std::string("blocking task failed: ") + e.what()));
        }
    };
    co_return co_await rt::spawn_blocking(std::move(guarded));
}

Result<json::Value> answer(const WorkspaceResult<void>& r) {
    if (!r) return fail(r.error().display());
    return json::Value(nullptr);
}

Result<json::Value> answer(const WorkspaceResult<OpencodeWorkspace>& r) {
    if (!r) return fail(r.error().display());
    return json::in_order(workspace_json(*r));
}

// A backup's answer: the entries it left out, each with what it is, and the files whose size changed while
// they were read.
Result<json::Value> answer(const WorkspaceResult<ws::BackupReport>& r) {
    if (!r) return fail(r.error().display());
    json::Value skipped = json::Value::array();
    for (const auto& s : r->skipped) skipped.push_back({{"name", s.name}, {"kind", s.kind}});
    json::Value changed = json::Value::array();
    for (const auto& name : r->size_changed) changed.push_back(name);
    return json::Value{{"skipped", std::move(skipped)}, {"sizeChanged", std::move(changed)}};
}

Reply create(App& app, const Args& a) {
    ORV_CO_TRY(label, a.get<std::string>("label"));
    ORV_CO_TRY(path, a.get<std::string>("path"));
    log::at(log::Level::Info, kTarget, "[OpencodeWorkspace] create label:{} path:{}", label, path);
    auto db = app.state->db;
    auto work = [db, path, label] { return ws::create(*db, path, label); };
    auto done = co_await on_pool<OpencodeWorkspace>(std::move(work));
    co_return answer(done);
}

Reply rename(App& app, const Args& a) {
    ORV_CO_TRY(id, a.get<std::string>("id"));
    ORV_CO_TRY(label, a.get<std::string>("label"));
    auto db = app.state->db;
    auto work = [db, id, label] { return ws::rename(*db, id, label); };
    auto done = co_await on_pool<void>(std::move(work));
    co_return answer(done);
}

Reply remove(App& app, const Args& a) {
    ORV_CO_TRY(id, a.get<std::string>("id"));
    ORV_CO_TRY(delete_files, a.get<bool>("deleteFiles"));
    log::at(log::Level::Info, kTarget, "[OpencodeWorkspace] delete id:{} delete_files:{}", id, delete_files);
    auto db = app.state->db;
    auto work = [db, id, delete_files] { return ws::remove(*db, id, delete_files); };
    auto done = co_await on_pool<void>(std::move(work));
    co_return answer(done);
}

Reply touch(App& app, const Args& a) {
    ORV_CO_TRY(id, a.get<std::string>("id"));
    auto db = app.state->db;
    auto work = [db, id] { return ws::touch(*db, id); };
    auto done = co_await on_pool<void>(std::move(work));
    co_return answer(done);
}

Reply ensure_default(App& app, const Args&) {
    auto db = app.state->db;
    auto work = [db] { return ws::ensure_default(*db); };
    auto done = co_await on_pool<OpencodeWorkspace>(std::move(work));
    co_return answer(done);
}

Result<json::Value> list(App& app, const Args&) {
    auto rows = app.state->db->list_workspaces();
    if (!rows) return fail(std::move(rows.error()));
    json::Ordered out = json::Ordered::array();
    for (const auto& w : *rows) out.push_back(workspace_json(w));
    return json::in_order(out);
}

Result<json::Value> default_path(App&, const Args&) {
    auto path = default_workspace_path();
    if (!path) return fail(path.error().display());
    return json::Value(path->string());
}

Reply backup(App& app, const Args& a) {
    ORV_CO_TRY(id, a.get<std::string>("id"));
    ORV_CO_TRY(dest, a.get<std::string>("destPath"));
    log::at(log::Level::Info, kTarget, "[OpencodeWorkspace] backup id:{} dest:{}", id, dest);
    auto row = app.state->db->get_workspace(id);
    if (!row) co_return fail(std::move(row.error()));
    if (!*row) co_return fail("workspace not found: " + id);
    auto source = (*row)->path;
    auto work = [source, dest] { return ws::backup(source, dest); };
    auto done = co_await on_pool<ws::BackupReport>(std::move(work));
    co_return answer(done);
}

Reply restore(App& app, const Args& a) {
    ORV_CO_TRY(target, a.get<std::string>("targetPath"));
    ORV_CO_TRY(zip, a.get<std::string>("zipPath"));
    log::at(log::Level::Info, kTarget, "[OpencodeWorkspace] restore target:{} zip:{}", target, zip);
    const auto journal =
        app.state->paths ? ws::restore_journal_dir(app.state->paths->data_dir()) : std::filesystem::path{};
    auto work = [target, zip, journal] { return ws::restore(target, zip, journal); };
    auto done = co_await on_pool<void>(std::move(work));
    co_return answer(done);
}

// The restores cut short that the last start could not finish safely: where each one's staging folder is
// kept, with the earlier copies of the files it replaced.
Reply unfinished_restores(App& app, const Args&) {
    if (!app.state->paths) co_return json::Value(json::Value::array());
    const auto journals = ws::restore_journal_dir(app.state->paths->data_dir());
    auto work = [journals] {
        return WorkspaceResult<std::vector<ws::UnfinishedRestore>>(ws::unfinished_restores(journals));
    };
    auto done = co_await on_pool<std::vector<ws::UnfinishedRestore>>(std::move(work));
    if (!done) co_return fail(done.error().display());
    json::Value out = json::Value::array();
    for (const auto& u : *done)
        out.push_back({{"target", u.target.string()},
                       {"staging", u.staging},
                       {"journal", u.journal.string()},
                       {"reason", u.reason}});
    co_return out;
}

}  // namespace

void register_opencode_workspace_commands(CommandTable& t) {
    t.add_async("opencode_workspace_create", {"label", "path"}, create);
    t.add_async("opencode_workspace_rename", {"id", "label"}, rename);
    t.add_async("opencode_workspace_delete", {"id", "deleteFiles"}, remove);
    t.add_async("opencode_workspace_touch", {"id"}, touch);
    t.add_async("opencode_workspace_ensure_default", {}, ensure_default);
    t.add_sync("opencode_workspaces_list", {}, list);
    t.add_sync("opencode_workspace_default_path", {}, default_path);
    t.add_async("opencode_workspace_backup", {"id", "destPath"}, backup);
    t.add_async("opencode_workspace_restore", {"targetPath", "zipPath"}, restore);
    t.add_async("opencode_restores_unfinished", {}, unfinished_restores);
}

}  // namespace orv::commands
