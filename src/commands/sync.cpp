// The `sync` command family: the sync state the front end reads and sets, and the pulls and pushes it asks for.
#include "commands/command.hpp"
#include "commands/families.hpp"
#include "filelog/log.hpp"
#include "services/store/database.hpp"
#include "services/sync/credential_upgrade.hpp"
#include "services/sync/sync_pull.hpp"
#include "services/sync/sync_push.hpp"
#include "services/sync/sync_service.hpp"
#include "services/sync/vault_meta_sync.hpp"

namespace orv::commands {
namespace {

using Reply = rt::Task<Result<json::Value>>;
using log::Level;

// The handlers read their arguments, make one call on the shared sync service and turn its outcome
// into a JSON reply or an error text. Arguments are read before anything is logged or sent, so a
// bad one ends the command with no effect on the service. After a successful pull the front end is
// told through events, since the reply itself is only null. The forced commands also record a
// usage event, and they do so after success only. sync_push and sync_force_push share run_push,
// and the registration at the end binds the handlers to their command names.
constexpr std::string_view kTarget = "orvantix_terminal::commands::sync";

Reply sync_get_state(App& app, const Args&) {
    log::at(Level::Info, kTarget, "[Sync] sync_get_state");
    auto state = sync_service::get_state(*app.state->sync);
    // A plain json::Value sorts its keys, so the state travels in its ordered form to keep its own
    // member order in the reply.
    co_return json::in_order(state.to_ordered());
}

Reply sync_set_enabled(App& app, const Args& a) {
    ORV_CO_TRY(enabled, a.get<bool>("enabled"));
    log::at(Level::Info, kTarget, "[Sync] sync_set_enabled enabled:{}", enabled);
    sync_service::set_enabled(*app.state->sync, enabled);
    co_return json::Value(nullptr);
}

Reply sync_set_settings_push_pending(App& app, const Args& a) {
    ORV_CO_TRY(pending, a.get<bool>("pending"));
    log::at(Level::Info, kTarget, "[Sync] sync_set_settings_push_pending pending:{}", pending);
    co_await sync_service::set_settings_push_pending(app.state->sync, pending);
    co_return json::Value(nullptr);
}

// The actions argument: a list of sync actions, each read as the front end sends it.
Result<std::vector<SyncAction>> read_actions(const Args& a) {
    // Taken as raw JSON values first, so that each action is parsed on its own below and a bad one
    // is reported with its own reason.
    auto list = a.get<std::vector<json::Value>>("actions");
    if (!list) return fail(std::move(list.error()));
    std::vector<SyncAction> actions;
    for (const auto& v : *list) {
        // The first action that does not parse fails the whole list, so a batch is never pushed in
        // part. If the second of three actions is malformed, the third is not looked at and
        // run_push returns before it reaches the service. An empty list is no error and gives an
        // empty vector.
        auto action = SyncAction::from_value(v);
        if (!action)
            return fail(fmt::format("invalid args `actions` for command `{}`: {}", a.command(), action.error()));
        actions.push_back(std::move(*action));
    }
    return actions;
}

// The usage event of a forced sync, once the tracker is ready.
rt::Task<void> track_sync(App& app, std::string_view direction) {
    // Not a coroutine itself: it returns the task of track_in, which runs under the caller's
    // co_await. The direction is a view, and the callers pass string literals, which outlive any
    // suspension.
    return tracking::track_in(app.state->tracking, "sync_triggered", {{"direction", direction}});
}

// `sync_push` and `sync_force_push`: the same steps around their own push entry.
rt::Task<Result<json::Value>> run_push(App& app, const Args& a, bool forced) {
    ORV_CO_TRY(actions, read_actions(a));
    ORV_CO_TRY(token, a.get<std::string>("authToken"));
    const std::string_view name = forced ? "sync_force_push" : "sync_push";
    // The count is logged before the push because the actions are moved into it below.
    log::at(Level::Info, kTarget, "[Sync] {} action_count:{}", name, actions.size());
    auto sync = app.state->sync;
    SyncStatus pushed;
    // Only one branch runs, so actions and token are moved from once although both branches name
    // them.
    if (forced)
        pushed = co_await sync_service::force_push(sync, std::move(actions), std::move(token));
    else
        pushed = co_await sync_service::push(sync, std::move(actions), std::move(token));
    if (!pushed) {
        auto text = pushed.error().display();
        // Logged before the return, which moves the text away.
        log::at(Level::Warn, kTarget, "[Sync] {} failed error:{}", name, text);
        co_return fail(std::move(text));
    }
    log::at(Level::Info, kTarget, "[Sync] {} ok", name);
    // Reached only after a successful push; an ordinary push records no event.
    if (forced) co_await track_sync(app, "push");
    co_return json::Value(nullptr);
}

// The user settings as the front end receives them after a pull; nothing when they cannot be read.
bool emit_user_settings(SyncService& sync) {
    // Reads the local store as the pull left it. A read error becomes false instead of an error,
    // because the pull has already succeeded and its reply must not turn into a failure.
    auto settings = sync.db()->list_user_settings();
    if (!settings) return false;
    sync_service::emit_logged(sync, "settings:changed", sync_service::settings_changed_payload(*settings));
    return true;
}

Reply sync_pull(App& app, const Args& a) {
    ORV_CO_TRY(token, a.get<std::string>("authToken"));
    log::at(Level::Info, kTarget, "[Sync] sync_pull");
    auto sync = app.state->sync;
    auto pulled = co_await sync_service::pull(sync, std::move(token));
    if (!pulled) {
        auto text = pulled.error().display();
        // This is SQLite's message for a file it cannot read as a database, which is also what an
        // encrypted database gives when opened without its key. It is logged as a locked vault at
        // Info rather than as a warning, but the front end gets the error text either way.
        if (text.find("file is not a database") != std::string::npos)
            log::at(Level::Info, kTarget, "[Sync] sync_pull deferred reason:vault_locked");
        else
            log::at(Level::Warn, kTarget, "[Sync] sync_pull failed error:{}", text);
        co_return fail(std::move(text));
    }
    log::at(Level::Info, kTarget, "[Sync] sync_pull ok");
    if (emit_user_settings(*sync)) log::at(Level::Info, kTarget, "[Sync] settings:changed emitted after pull");
    // Emitted after settings:changed, so the settings have already been sent out when the
    // completion event follows. It is emitted even when the settings could not be read.
    sync_service::emit_logged(*sync, "sync:pullCompleted", json::Value(nullptr));
    co_return json::Value(nullptr);
}

// Follows sync_pull with a few differences: each failure is logged as a warning, the completion
// event carries a payload, and a usage event is recorded.
Reply sync_force_pull(App& app, const Args& a) {
    ORV_CO_TRY(token, a.get<std::string>("authToken"));
    log::at(Level::Info, kTarget, "[Sync] sync_force_pull");
    auto sync = app.state->sync;
    auto pulled = co_await sync_service::force_pull(sync, std::move(token));
    if (!pulled) {
        auto text = pulled.error().display();
        log::at(Level::Warn, kTarget, "[Sync] sync_force_pull failed error:{}", text);
        co_return fail(std::move(text));
    }
    log::at(Level::Info, kTarget, "[Sync] sync_force_pull ok");
    (void)emit_user_settings(*sync);
    // A listener can tell the two pulls apart by the payload: {"forced": true} here, null after
    // sync_pull.
    json::Value completed = {{"forced", true}};
    sync_service::emit_logged(*sync, "sync:pullCompleted", completed);
    co_await track_sync(app, "pull");
    co_return json::Value(nullptr);
}

Reply sync_upgrade_plaintext_credentials(App& app, const Args& a) {
    ORV_CO_TRY(token, a.get<std::string>("authToken"));
    log::at(Level::Info, kTarget, "[Sync] sync_upgrade_plaintext_credentials");
    auto counts = co_await sync_service::upgrade_plaintext_credentials(app.state->sync, std::move(token));
    if (!counts) {
        auto text = counts.error().display();
        log::at(Level::Warn, kTarget, "[Sync] sync_upgrade_plaintext_credentials failed error:{}", text);
        co_return fail(std::move(text));
    }
    log::at(Level::Info, kTarget, "[Sync] sync_upgrade_plaintext_credentials ok hosts:{} identities:{}", counts->hosts,
            counts->identities);
    // The position carries the meaning: hosts first, identities second. Three hosts and one
    // identity give [3,1].
    co_return json::Value::array({counts->hosts, counts->identities});
}

Reply sync_force_push_all_local(App& app, const Args& a) {
    ORV_CO_TRY(token, a.get<std::string>("authToken"));
    log::at(Level::Info, kTarget, "[Sync] sync_force_push_all_local start");
    auto pushed = co_await sync_service::force_push_all_local(app.state->sync, std::move(token));
    if (!pushed) co_return fail(pushed.error().display());
    log::at(Level::Info, kTarget, "[Sync] sync_force_push_all_local ok pushed:{}", *pushed);
    co_await track_sync(app, "push");
    // Replies with the value the service reported, where sync_push and sync_force_push reply null.
    co_return json::Value(*pushed);
}

Reply sync_push(App& app, const Args& a) { co_return co_await run_push(app, a, false); }
Reply sync_force_push(App& app, const Args& a) { co_return co_await run_push(app, a, true); }

}  // namespace

// The names in braces are the argument keys the handlers read, so a key renamed in one place must
// be renamed in the other. None ends in "?", because each of these arguments is required.
void register_sync_commands(CommandTable& t) {
    t.add_async("sync_get_state", {}, sync_get_state);
    t.add_async("sync_set_enabled", {"enabled"}, sync_set_enabled);
    t.add_async("sync_set_settings_push_pending", {"pending"}, sync_set_settings_push_pending);
    t.add_async("sync_pull", {"authToken"}, sync_pull);
    t.add_async("sync_force_pull", {"authToken"}, sync_force_pull);
    t.add_async("sync_push", {"actions", "authToken"}, sync_push);
    t.add_async("sync_force_push", {"actions", "authToken"}, sync_force_push);
    t.add_async("sync_force_push_all_local", {"authToken"}, sync_force_push_all_local);
    t.add_async("sync_upgrade_plaintext_credentials", {"authToken"}, sync_upgrade_plaintext_credentials);
}

}  // namespace orv::commands
