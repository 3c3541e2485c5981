// The `vault_coverage` command family: the account's command coverage as the service and this device see it,
// the flush of every queued local change, the move into coverage, the recovery of edits parked when coverage
// moved, and the restore of a command body from its last good copy.
#include "commands/command.hpp"
#include "commands/families.hpp"
#include "flows/coverage_migration.hpp"
#include "services/sync/coverage_calls.hpp"
#include "services/sync/coverage_recovery.hpp"
#include "services/sync/coverage_restore.hpp"
#include "services/sync/sync_service.hpp"

namespace orv::commands {
namespace {

using Reply = rt::Task<Result<json::Value>>;

Reply vault_coverage_status(App& app, const Args&) { co_return co_await vault_coverage::status(app.state->sync); }

Reply vault_coverage_flush(App& app, const Args&) {
    auto flushed = co_await vault_coverage::flush(app.state->sync);
    if (!flushed) co_return fail(std::move(flushed.error()));
    co_return json::Value(nullptr);
}

Reply vault_coverage_migrate(App& app, const Args& a) {
    ORV_CO_TRY(action, a.get<std::string>("action"));
    ORV_CO_TRY(confirm_scalar, a.get<bool>("confirmScalar"));
    co_return co_await vault_coverage::migrate(app.state, std::move(action), confirm_scalar);
}

Reply vault_coverage_resolve(App& app, const Args& a) {
    ORV_CO_TRY(keep_mine, a.get<bool>("keepMine"));
    ORV_CO_TRY(keep_both, a.opt<bool>("keepBoth"));
    const bool both = keep_both.value_or(false);
    auto resolved = co_await vault_coverage::recovery_replay(app.state->sync, keep_mine && !both, both);
    if (!resolved) co_return fail(std::move(resolved.error()));
    co_return json::Value(nullptr);
}

Reply vault_coverage_restore(App& app, const Args& a) {
    ORV_CO_TRY(store, a.get<std::string>("store"));
    ORV_CO_TRY(id, a.get<std::string>("id"));
    auto restored = co_await vault_coverage::restore(app.state->sync, std::move(store), std::move(id));
    if (!restored) co_return fail(std::move(restored.error()));
    co_return json::Value(nullptr);
}

}  // namespace

void register_coverage_commands(CommandTable& t) {
    t.add_async("vault_coverage_status", {}, vault_coverage_status);
    t.add_async("vault_coverage_flush", {}, vault_coverage_flush);
    t.add_async("vault_coverage_migrate", {"action", "confirmScalar"}, vault_coverage_migrate);
    t.add_async("vault_coverage_resolve", {"keepMine", "keepBoth?"}, vault_coverage_resolve);
    t.add_async("vault_coverage_restore", {"store", "id"}, vault_coverage_restore);
}

}  // namespace orv::commands
