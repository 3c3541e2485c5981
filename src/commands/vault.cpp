// The `vault` command family: status, set-up, lock, the unlocks (by password, against the account's cloud
// metadata, by a legacy sample), publishing the metadata and the remembered password.
#include <fmt/format.h>

#include "commands/command.hpp"
#include "commands/families.hpp"
#include "commands/logged_call.hpp"
#include "filelog/log.hpp"
#include "flows/vault_flows.hpp"
#include "flows/vault_rotation_flow.hpp"
#include "services/auth/auth_service.hpp"
#include "services/store/database.hpp"
#include "services/sync/cloud_unlock.hpp"
#include "services/sync/cloud_vault.hpp"
#include "services/sync/coverage_guards.hpp"
#include "services/vault/keychain_service.hpp"
#include "services/vault/vault_service.hpp"
#include "services/vault_crypto/vault_key_material.hpp"

namespace orv::commands {

namespace {

using Reply = Result<json::Value>;

// The handlers check whether a vault operation may start, run it through the vault flows or as a
// job on a blocking thread, and turn the outcome into a reply. Passwords are put under a wipe
// guard in the handler, and a job that takes one over guards its own copy too. The cloud state's
// requires_password flag, shared through the sync service, steers the remembered password: one
// keychain unlock declines when it is set, the other when it is not. In the keychain unlocks a
// false reply means that no unlock was tried, while a failed try is an error.
rt::Task<Reply> vault_status(App& app, const Args&) {
    auto text = vault_status_text(app.state->vault->status());
    log::info("[Vault] vault_status status:{}", text);
    co_return json::Value(std::string(text));
}

// Reports both formats as 1, 2 or null. Null means that there is nothing to judge: no cloud
// metadata in the snapshot, or no key held locally.
rt::Task<Reply> vault_crypto_status(App& app, const Args&) {
    auto meta = vault_rotation::cloud_state_snapshot(*app.state->sync).cloud_vault_meta;
    json::Value cloud = nullptr;
    // Either field at 2 or above is enough: format 1 with verifier_v 2 reports 2, and so would
    // format 3. Only when both are below 2 is the answer 1.
    if (meta) cloud = (meta->format >= 2 || meta->verifier_v >= 2) ? 2 : 1;
    json::Value local = nullptr;
    if (auto key = app.state->vault->held_key()) local = key->format() >= 2 ? 2 : 1;
    // Sorted keys happen to be the reply's member order.
    co_return json::Value{{"cloud_format", cloud}, {"local_format", local}};
}

rt::Task<Reply> vault_create(App& app, const Args& args) {
    ORV_CO_TRY(password, args.get<std::string>("password"));
    ORV_CO_TRY(timeout, args.get<std::uint32_t>("timeoutMinutes"));
    // The password lives in two strings in turn. This guard covers the handler's own string, also
    // when a check below returns early, and wipe_copy covers the one moved into the job.
    vault::WipeOnExit wipe_password(password);
    auto state = app.state;
    // Sign-in and the pending transition are both checked before the job is built, so a refused
    // create never reaches the vault.
    auto guard = co_await auth_service::require_authenticated(state->auth);
    if (!guard) co_return fail(guard.error());
    if (auto st = vault_flow::ensure_no_pending_transition(*state); !st) co_return fail(st.error());
    const CallLines lines{fmt::format("[Vault] vault_create timeout_minutes:{}", timeout),
                          "[Vault] vault_create failed", "[Vault] vault_create ok"};
    auto vault = state->vault;
    // The job runs on another thread and so owns what it uses. It must be mutable: otherwise the
    // captured password would be const and could be neither moved out nor wiped.
    auto job = [vault, pw = std::move(password), timeout]() mutable {
        vault::WipeOnExit wipe_copy(pw);
        return vault->create(std::move(pw), timeout);
    };
    auto created = co_await logged_await(log::kDefaultTarget, lines, rt::spawn_blocking(std::move(job)));
    if (!created) co_return fail(created.error());
    // Parsed into the ordered form to keep the member order of the serialized text.
    co_return json::in_order(json::Ordered::parse(created->serialize()));
}

rt::Task<Reply> vault_lock(App& app, const Args&) {
    auto state = app.state;
    // An interrupted coverage operation needs the key to be resumed or aborted.
    if (auto st = co_await vault_coverage::ensure_no_resume_required(state->sync); !st) co_return fail(st.error());
    auto& permit = state->sync->coverage_permit();
    // Does not wait: while another operation holds the permit, the command fails at once with
    // COVERAGE_BUSY.
    if (!permit.try_acquire()) co_return fail("COVERAGE_BUSY");
    // Takes charge of the permit acquired above and gives it back on every exit from here, so it
    // must come after the successful try_acquire. Placed earlier, a busy refusal would give back a
    // permit it never held. It lives in the coroutine's frame, so the permit stays held across the
    // await of the lock job.
    rt::SemaphorePermit release{permit};
    if (auto st = vault_flow::ensure_no_pending_transition(*state); !st) co_return fail(st.error());
    log::info("[Vault] vault_lock");
    auto vault = state->vault;
    auto job = [vault] { return vault->lock(); };
    auto locked = co_await rt::spawn_blocking(std::move(job));
    // Past its first step the lock has dropped the key and closed the keyed connection, so the front end
    // hears of the lock even when the database could not be reopened without it.
    if (locked || !vault->key_held()) app.handle.events->emit("vault:locked", nullptr);
    // A failure is still returned after the event, so the front end can receive both vault:locked
    // and an error for the same call.
    if (!locked) {
        log::warn("[Vault] vault_lock failed error:{}", locked.error());
        co_return fail(locked.error());
    }
    log::info("[Vault] vault_lock ok");
    co_return json::Value(nullptr);
}

rt::Task<Reply> vault_unlock(App& app, const Args& args) {
    ORV_CO_TRY(password, args.get<std::string>("password"));
    vault::WipeOnExit wipe_password(password);
    // vault_unlock_with_keychain goes through this same flow, so a change to it affects typed and
    // remembered passwords alike.
    auto done = co_await vault::unlock_with_password(app, std::move(password));
    if (!done) co_return fail(done.error());
    co_return json::Value(nullptr);
}

rt::Task<Reply> vault_get_cloud_state(App& app, const Args&) {
    auto cloud = co_await vault_flow::cloud_state(app.state);
    auto text = vault::cloud_state_to_json(cloud);
    // Turning the state into text can fail too, so the result is checked before it is parsed.
    if (!text) co_return fail(text.error());
    co_return json::in_order(json::Ordered::parse(*text));
}

rt::Task<Reply> vault_unlock_with_cloud_meta(App& app, const Args& args) {
    ORV_CO_TRY(password, args.get<std::string>("password"));
    vault::WipeOnExit wipe_password(password);
    ORV_CO_TRY(raw_meta, args.get<json::Value>("meta"));
    ORV_CO_TRY(timeout, args.get<std::uint32_t>("timeoutMinutes"));
    // The metadata is parsed before the unlock starts, and a malformed one is reported in the
    // wording used for a bad argument.
    auto meta = vault::VaultMeta::from_json(raw_meta);
    if (!meta) co_return fail(fmt::format("invalid args `meta` for command `{}`: {}", args.command(), meta.error()));
    // The password is passed without a move, so wipe_password still covers this string once the
    // await is over.
    auto done = co_await vault::unlock_with_cloud_meta(app, password, std::move(*meta), timeout);
    if (!done) co_return fail(done.error());
    co_return json::Value(nullptr);
}

rt::Task<Reply> vault_unlock_with_sample(App& app, const Args& args) {
    ORV_CO_TRY(password, args.get<std::string>("password"));
    vault::WipeOnExit wipe_password(password);
    ORV_CO_TRY(sample, args.get<std::string>("sampleCiphertext"));
    ORV_CO_TRY(timeout, args.get<std::uint32_t>("timeoutMinutes"));
    auto meta = co_await vault::unlock_with_sample(app, password, std::move(sample), timeout);
    if (!meta) co_return fail(meta.error());
    // Replies with the metadata the unlock produced, where the other unlocks reply null or a
    // boolean.
    co_return json::Value::parse(meta->serialize());
}

rt::Task<Reply> vault_publish_meta(App& app, const Args&) {
    auto meta = co_await vault_flow::publish_meta(app.state);
    if (!meta) co_return fail(meta.error());
    co_return json::Value::parse(meta->serialize());
}

rt::Task<Reply> keychain_set_password(App& app, const Args& args) {
    ORV_CO_TRY(password, args.get<std::string>("password"));
    vault::WipeOnExit wipe_password(password);
    log::info("[Keychain] keychain_set_password");
    auto state = app.state;
    // The captured handles and the password belong to the job, so it does not lean on the
    // handler's locals while it runs on the blocking thread.
    auto job = [vault = state->vault, keychain = state->keychain, pw = std::move(password)]() mutable {
        vault::WipeOnExit wipe_copy(pw);
        return keychain_service::remember_current_password(std::move(pw), *vault, *keychain);
    };
    auto stored = co_await rt::spawn_blocking(std::move(job));
    if (!stored) co_return fail(stored.error());
    co_return json::Value(nullptr);
}

rt::Task<Reply> keychain_delete_password(App& app, const Args&) {
    log::info("[Keychain] keychain_delete_password");
    if (auto st = app.state->keychain->delete_password(); !st) co_return fail(st.error());
    co_return json::Value(nullptr);
}

// The password the keychain remembers; none while a password change is half done (its transition file is
// there) or when nothing is remembered.
rt::Task<Result<std::optional<std::string>>> remembered_outside_transition(const AppState& state) {
    auto path = vault_flow::transition_path(*state.db);
    if (!path) co_return fail(path.error());
    std::error_code ec;
    // An empty optional inside a successful Result means that there is nothing to use. The callers
    // turn it into a false reply, and only an error in the Result fails their command.
    if (std::filesystem::exists(*path, ec)) co_return std::optional<std::string>();
    auto job = [keychain = state.keychain] { return keychain_service::remembered_password(*keychain); };
    co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<Reply> vault_unlock_with_keychain(App& app, const Args&) {
    auto state = app.state;
    // With requires_password set, the command declines before the keychain is read;
    // vault_unlock_rotated_remembered handles that case.
    if (vault_rotation::cloud_state_snapshot(*state->sync).requires_password) co_return json::Value(false);
    auto remembered = co_await remembered_outside_transition(*state);
    if (!remembered) co_return fail(remembered.error());
    if (!*remembered) co_return json::Value(false);
    // The first star opens the Result and the second the optional, so the guard sits on the string
    // itself. Both levels have been checked above.
    vault::WipeOnExit wipe_remembered(**remembered);
    auto done = co_await vault::unlock_with_password(app, std::move(**remembered));
    if (!done) co_return fail(done.error());
    co_return json::Value(true);
}

rt::Task<Reply> vault_unlock_rotated_remembered(App& app, const Args&) {
    auto state = app.state;
    auto guard = co_await auth_service::require_authenticated(state->auth);
    if (!guard) co_return fail(guard.error());
    // The reverse of the test in vault_unlock_with_keychain, so for a given cloud state at most
    // one of the two goes on to the remembered password.
    if (!vault_rotation::cloud_state_snapshot(*state->sync).requires_password) co_return json::Value(false);
    auto remembered = co_await remembered_outside_transition(*state);
    if (!remembered) co_return fail(remembered.error());
    if (!*remembered) co_return json::Value(false);
    vault::WipeOnExit wipe_remembered(**remembered);
    // The one remembered password is offered in both places, where vault_unlock_rotated passes the
    // new and the old password separately. Neither is moved, so the guard above still covers the
    // string. The final true marks this call off from that command, which passes false.
    auto done = co_await vault::unlock_receiver(app, **remembered, **remembered, true);
    if (!done) co_return fail(done.error());
    co_return json::Value(true);
}

rt::Task<Reply> vault_forget_remembered_if_dead(App& app, const Args&) {
    auto state = app.state;
    auto keychain = state->sync->keychain().get();
    if (!keychain) co_return json::Value(false);
    // Asked before the gate: a fetch that fails keeps the password rather than failing the command.
    auto fetched = co_await vault_rotation::fetch_cloud_verifier(state->sync);
    // A failed fetch and a fetch that found no metadata both end up as an empty optional, and the
    // password is then kept below.
    std::optional<vault::VaultMeta> meta = fetched ? std::move(*fetched) : std::nullopt;
    // Held to the end of the command, so that no other holder of the gate can come between the
    // checks below and the deletion.
    auto gate = co_await state->sync->rotation_gate().lock();
    auto unlocked = co_await state->vault->is_not_locked();
    // An open vault gives no ground for dropping the password.
    if (unlocked) co_return json::Value(false);
    // In this state vault_unlock_rotated_remembered can still use the remembered password, so it
    // is kept.
    if (vault_rotation::cloud_state_snapshot(*state->sync).requires_password) co_return json::Value(false);
    if (!meta) {
        log::info("[VaultRotation] Remembered password kept reason:generation_unknown");
        co_return json::Value(false);
    }
    auto job = [m = *meta, keychain] { return forget_dead_remembered_password(m, *keychain); };
    auto forgotten = co_await rt::spawn_blocking(std::move(job));
    if (!forgotten) co_return fail(forgotten.error());
    log::info("[VaultRotation] Remembered password {} after failed startup unlock", *forgotten ? "forgotten" : "kept");
    // True only when the password was deleted; false stands for each case in which it was kept.
    co_return json::Value(*forgotten);
}

}  // namespace

// The keys listed here must match those the handlers read. None is optional, so each is read with
// get and a missing one fails the command.
void register_vault_commands(CommandTable& t) {
    t.add_async("vault_status", {}, vault_status);
    t.add_async("vault_crypto_status", {}, vault_crypto_status);
    t.add_async("vault_create", {"password", "timeoutMinutes"}, vault_create);
    t.add_async("vault_lock", {}, vault_lock);
    t.add_async("vault_unlock", {"password"}, vault_unlock);
    t.add_async("vault_get_cloud_state", {}, vault_get_cloud_state);
    t.add_async("vault_unlock_with_cloud_meta", {"password", "meta", "timeoutMinutes"}, vault_unlock_with_cloud_meta);
    t.add_async("vault_unlock_with_sample", {"password", "sampleCiphertext", "timeoutMinutes"},
                vault_unlock_with_sample);
    t.add_async("vault_publish_meta", {}, vault_publish_meta);
    t.add_async("keychain_set_password", {"password"}, keychain_set_password);
    t.add_async("keychain_delete_password", {}, keychain_delete_password);
    t.add_async("vault_unlock_with_keychain", {}, vault_unlock_with_keychain);
    t.add_async("vault_unlock_rotated_remembered", {}, vault_unlock_rotated_remembered);
    t.add_async("vault_forget_remembered_if_dead", {}, vault_forget_remembered_if_dead);
}

}  // namespace orv::commands
