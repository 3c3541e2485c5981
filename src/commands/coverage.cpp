// The `vault_coverage` command family: the account's command coverage as the service and this device see it,
// and the flush of every queued local change.
#include "commands/command.hpp"
#include "commands/families.hpp"
#include "services/sync/coverage_calls.hpp"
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

}  // namespace

void register_coverage_commands(CommandTable& t) {
    t.add_async("vault_coverage_status", {}, vault_coverage_status);
    t.add_async("vault_coverage_flush", {}, vault_coverage_flush);
}

}  // namespace orv::commands
