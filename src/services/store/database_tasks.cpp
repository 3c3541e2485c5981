/*
 * Turns single database operations into awaitable tasks by handing them, as closures, to
 * run_blocking. The functions here are not coroutines themselves: they pack their arguments into
 * the closure and return the task. Strings and lists are moved in by value, so the work does not
 * depend on the caller's variables once it runs on a pool thread.
 */
#include "services/store/database_tasks.hpp"

namespace orv::database {

rt::Task<Result<std::map<std::string, std::string>>> user_settings_unit(std::shared_ptr<Database> db) {
    return run_blocking(std::move(db), [](Database& d) { return d.list_user_settings(); });
}

rt::Task<Result<bool>> coverage_clean_unit(std::shared_ptr<Database> db) {
    return run_blocking(std::move(db), [](Database& d) { return d.coverage_is_clean(); });
}

rt::Task<Status> coverage_recovery_unit(std::shared_ptr<Database> db, std::vector<json::Value> actions,
                                        std::string expected_epoch) {
    // The closure owns the plan and the epoch; a capture by reference would dangle, as this
    // function returns before the work has run.
    return run_blocking(std::move(db), [actions = std::move(actions), epoch = std::move(expected_epoch)](Database& d) {
        return d.apply_recovery_plan(actions, epoch);
    });
}

rt::Task<Result<std::vector<OpencodeWorkspace>>> workspace_list_unit(std::shared_ptr<Database> db) {
    return run_blocking(std::move(db), [](Database& d) { return d.list_workspaces(); });
}

rt::Task<Result<MeshHostExtras>> mesh_host_keys_unit(std::shared_ptr<Database> db, std::string owner) {
    return run_blocking(std::move(db),
                        [owner = std::move(owner)](Database& d) { return d.list_mesh_host_extras(owner); });
}

namespace {

// Tells an unknown workspace from a failed query: found is an error when the lookup itself fails
// and holds an empty value when the id is unknown. Both calls run inside one pool job.
Result<WorkspaceRename> rename_if_present(Database& d, const std::string& id, const std::string& label) {
    auto found = d.get_workspace(id);
    if (!found) return fail(std::move(found.error()));
    if (!*found) return WorkspaceRename::NotFound;
    if (auto st = d.rename_workspace(id, label); !st) return fail(std::move(st.error()));
    return WorkspaceRename::Renamed;
}

}  // namespace

rt::Task<Result<WorkspaceRename>> workspace_rename_unit(std::shared_ptr<Database> db, std::string id,
                                                        std::string label) {
    return run_blocking(std::move(db), [id = std::move(id), label = std::move(label)](Database& d) {
        return rename_if_present(d, id, label);
    });
}

}  // namespace orv::database
