// The vault password change commands: create (approval in the browser), stage, commit, abort, the cloud vault
// state, the local changes a change held back, and the unlock after a change made on another device.
#include "commands/command.hpp"
#include "commands/families.hpp"
#include "flows/vault_rotation_flow.hpp"
#include "services/auth/auth_service.hpp"
#include "services/rotation/rotation_service.hpp"
#include "services/store/database.hpp"
#include "services/vault_crypto/vault_bytes.hpp"

namespace orv::commands {

namespace {

using Reply = Result<json::Value>;

// The handlers pass the steps of a password change to the rotation flows, which keep its state;
// nothing is stored here between commands. Create, stage, commit and state return the flow's reply
// unchanged, while abort and the quarantine decision reply null. Each password gets its wipe guard
// right after it is read, so a later argument that fails to parse still leaves the earlier ones
// wiped. An omitted optional argument falls back to a default chosen in the handler.
rt::Task<Reply> vault_rotation_create(App& app, const Args& args) {
    ORV_CO_TRY(current, args.get<std::string>("currentPassword"));
    vault::WipeOnExit wipe_current(current);
    ORV_CO_TRY(next, args.get<std::string>("newPassword"));
    vault::WipeOnExit wipe_next(next);
    ORV_CO_TRY(upgrade, args.opt<bool>("upgrade"));
    co_return co_await vault::rotation_create(app, current, next, upgrade.value_or(false));
}

rt::Task<Reply> vault_rotation_stage(App& app, const Args& args) {
    ORV_CO_TRY(acknowledge, args.opt<bool>("acknowledgeDevices"));
    // Leaving the argument out counts as false, so the acknowledgement has to be given explicitly.
    co_return co_await vault_rotation::stage(app.state->sync, acknowledge.value_or(false));
}

rt::Task<Reply> vault_rotation_commit(App& app, const Args&) { co_return co_await vault::rotation_commit(app); }

rt::Task<Reply> vault_rotation_abort(App& app, const Args&) {
    if (auto st = co_await vault_rotation::abort(app.state->sync); !st) co_return fail(st.error());
    co_return json::Value(nullptr);
}

rt::Task<Reply> vault_rotation_state(App& app, const Args& args) {
    ORV_CO_TRY(refresh, args.opt<bool>("refresh"));
    // Here the default is true: only an explicit false turns the refresh off.
    co_return co_await vault::rotation_state(app, refresh.value_or(true));
}

rt::Task<Reply> vault_rotation_quarantine(App& app, const Args&) {
    // The job holds its own handle to the database, since the query runs on a blocking thread.
    auto job = [db = app.state->db] { return db->pending_summary(); };
    auto rows = co_await rt::spawn_blocking(std::move(job));
    if (!rows) co_return fail(rows.error());
    co_return json::Value(std::move(*rows));
}

rt::Task<Reply> vault_rotation_resolve_quarantine(App& app, const Args& args) {
    // Required, with no default, so the caller must decide what becomes of the held changes.
    ORV_CO_TRY(requeue, args.get<bool>("requeue"));
    if (auto st = co_await vault::resolve_quarantine(app, requeue); !st) co_return fail(st.error());
    co_return json::Value(nullptr);
}

rt::Task<Reply> vault_unlock_rotated(App& app, const Args& args) {
    ORV_CO_TRY(password, args.get<std::string>("password"));
    vault::WipeOnExit wipe_password(password);
    ORV_CO_TRY(old_password, args.opt<std::string>("oldPassword"));
    // The old password may be absent, so this guard checks for a value before it wipes. It refers
    // to old_password and is declared after it, so it is destroyed first, while the string still
    // exists.
    struct WipeOld {
        std::optional<std::string>& pw;
        ~WipeOld() {
            if (pw) vault::wipe(*pw);
        }
    } wipe_old{old_password};
    // Both guards are in place by now, so a refused sign-in wipes the passwords as well.
    auto guard = co_await auth_service::require_authenticated(app.state->auth);
    if (!guard) co_return fail(guard.error());
    if (auto st = co_await vault::unlock_receiver(app, password, old_password, false); !st) co_return fail(st.error());
    co_return json::Value(nullptr);
}

}  // namespace

// A trailing "?" marks an argument the handler reads with opt, as with upgrade; the others are
// read with get. The two must be changed together.
void register_vault_rotation_commands(CommandTable& t) {
    t.add_async("vault_rotation_create", {"currentPassword", "newPassword", "upgrade?"}, vault_rotation_create);
    t.add_async("vault_rotation_stage", {"acknowledgeDevices?"}, vault_rotation_stage);
    t.add_async("vault_rotation_commit", {}, vault_rotation_commit);
    t.add_async("vault_rotation_abort", {}, vault_rotation_abort);
    t.add_async("vault_rotation_state", {"refresh?"}, vault_rotation_state);
    t.add_async("vault_rotation_quarantine", {}, vault_rotation_quarantine);
    t.add_async("vault_rotation_resolve_quarantine", {"requeue"}, vault_rotation_resolve_quarantine);
    t.add_async("vault_unlock_rotated", {"password", "oldPassword?"}, vault_unlock_rotated);
}

}  // namespace orv::commands
