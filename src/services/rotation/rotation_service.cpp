/*
 * Carries a vault password change through its steps: create prepares the new keys and asks for
 * approval, stage waits for the approval, begins the rotation and re-encrypts the server's
 * inventory, and commit switches the server and then the local database. The change between these
 * steps is a Transition, kept in SyncService and in a file; steps that alter it write the file
 * first. From create until the change ends, the database stays query-only. Up to the commit the
 * change can be aborted; once its committing flag is saved, it is finished by repeating the
 * commit.
 */
#include "services/rotation/rotation_service.hpp"

#include <fmt/format.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>

#include "core/utf8.hpp"
#include "core/vault_text.hpp"
#include "filelog/log.hpp"
#include "services/auth/auth_service.hpp"
#include "services/coverage/coverage_policy.hpp"
#include "services/rotation/rotation_channel.hpp"
#include "services/rotation/rotation_detail.hpp"
#include "services/store/database.hpp"
#include "services/sync/cloud_unlock.hpp"
#include "services/sync/cloud_vault.hpp"
#include "services/sync/coverage_calls.hpp"
#include "services/sync/device_label.hpp"
#include "services/sync/sync_gate.hpp"
#include "services/sync/sync_request.hpp"
#include "services/sync/sync_service.hpp"
#include "services/vault/password_policy.hpp"
#include "services/vault/vault_service.hpp"
#include "services/vault_crypto/vault_key_material.hpp"

namespace orv::vault_rotation {

using namespace detail;

namespace detail {

// The caller supplies the error text, since recovery and installation word the same mismatch
// differently.
Status same_account(const std::optional<std::string>& recorded, const SyncService& sync, std::string_view text) {
    if (recorded != sync.auth()->tarsel_id()) return fail(std::string(text));
    return {};
}

// The rotation id is sent as null before "begin" has supplied one; the secret identifies this
// device as the one that asked.
json::Value base_body(const Transition& t) {
    return json::Value{{"rotation_id", t.rotation_id ? json::Value(*t.rotation_id) : json::Value(nullptr)},
                       {"secret", t.secret}};
}

// The database's query-only switch, on the blocking pool.
rt::Task<Status> set_query_only(std::shared_ptr<Database> db, bool on) {
    auto job = [db, on] { return db->set_query_only(on); };
    co_return co_await rt::spawn_blocking(std::move(job));
}

// Covers values that are no object as well, so callers can test an answer of any shape before
// reading the key.
bool is_text(const json::Value& v, std::string_view key) {
    return v.is_object() && v.contains(key) && v[key].is_string();
}

}  // namespace detail

namespace {

constexpr std::string_view kPendingChange = "Finish or cancel the vault password change first";

// Releases a semaphore permit taken with try_acquire.
struct PermitRelease {
    rt::Semaphore& permit;
    ~PermitRelease() { permit.release(); }
};

// Returns whether the policy could be read, not whether commands are covered: on false, out holds
// the error; on true, it holds the answer. Callers must look at the return value first.
bool commands_covered_now(Database& db, Result<bool>& out) {
    auto policy = vault_coverage::read_vault_coverage_file(db);
    if (!policy) {
        out = fail(std::move(policy.error()));
        return false;
    }
    out = vault_coverage::commands_covered(*policy);
    return true;
}

// ---- create ----

rt::Task<Status> refuse_pending_coverage(std::shared_ptr<SyncService> sync) {
    // An unfinished coverage operation must be resumed before the keys change. A setting that
    // cannot be read refuses too, since its state is then unknown.
    auto job = [db = sync->db()]() -> Status {
        auto op = db->get_setting("coverage_operation_v1");
        if (!op) return fail(std::move(op.error()));
        auto recovery = db->get_setting("coverage_recovery_required");
        if (!recovery) return fail(std::move(recovery.error()));
        // Any stored operation blocks, whatever its text, while the recovery setting blocks only
        // when it is exactly "true".
        if (op->has_value() || *recovery == "true") return fail("COVERAGE_RESUME_REQUIRED");
        return {};
    };
    co_return co_await rt::spawn_blocking(std::move(job));
}

// Runs under sync_lock in create. Local changes the server has not yet received have to go out
// first, because the database is about to become query-only.
rt::Task<Status> refuse_pending_sync(std::shared_ptr<SyncService> sync) {
    auto job = [db = sync->db()]() -> Status {
        auto hosts = db->get_pending_hosts();
        if (!hosts) return fail(std::move(hosts.error()));
        auto notes = db->pending_command_notes();
        if (!notes) return fail(std::move(notes.error()));
        if (!hosts->empty() || !notes->empty()) return fail("Sync pending changes before changing the vault password");
        return {};
    };
    if (auto st = co_await rt::spawn_blocking(std::move(job)); !st) co_return st;
    // The pending settings push is a flag in memory, so it is read here and not in the database
    // job.
    if (sync->state().pending_settings_push) co_return fail("Sync pending changes before changing the vault password");
    co_return Status{};
}

// The change as the server will be asked for it: keys proven and prepared on the blocking pool.
rt::Task<Result<Transition>> prepare(std::shared_ptr<SyncService> sync, vault::VaultMeta cloud_meta,
                                     std::string current_password, std::string new_password, vault::VaultKey key,
                                     bool format2, bool remembered) {
    vault::WipeOnExit wipe_current(current_password);
    vault::WipeOnExit wipe_new(new_password);
    auto db = sync->db();
    auto job = [db, cloud_meta = std::move(cloud_meta), cur = std::move(current_password), pw = std::move(new_password),
                key = std::move(key), format2, remembered]() mutable -> Result<TransitionKeys> {
        // The job owns moved copies of both passwords and wipes them on its own thread when it
        // ends, on failure too.
        vault::WipeOnExit wipe_cur(cur);
        vault::WipeOnExit wipe_pw(pw);
        // Handed to prepare_transition_keys, so that the stored texts can be tried with both keys
        // before the server hears of the change. The inner lambda refers to the keys by reference
        // and is valid only during this call.
        ResealCheck check = [db](const vault::VaultKey& old_key, const vault::VaultKey& new_key) -> Status {
            VaultTextTransform transform = [&](std::string_view text, const vault::FieldContext& ctx) {
                return vault_service::transform_text(old_key, new_key, text, ctx);
            };
            return db->transform_vault_texts(transform, true);
        };
        return prepare_transition_keys(std::move(cloud_meta), std::move(cur), std::move(pw), std::move(key), format2,
                                       remembered, check);
    };
    auto keys = co_await rt::spawn_blocking(std::move(job));
    if (!keys) co_return fail(std::move(keys.error()));
    Transition t;
    // The account is recorded now; later steps compare it with the one signed in and refuse on a
    // difference.
    t.account = sync->auth()->tarsel_id();
    t.old_key = std::move(keys->old_key);
    t.new_key = std::move(keys->new_key);
    t.old_meta = std::move(keys->old_meta);
    t.meta = std::move(keys->new_meta);
    t.old_vault_id = std::move(keys->old_vault_id);
    // Only the secret is kept. Its hash is computed again in request_approval, which sends the
    // hash and not the secret.
    t.secret = generate_secret_and_hash().secret;
    t.remembered_password = std::move(keys->remembered_password);
    co_return t;
}

// Steps after the transition is held: any failure clears it and makes the database writable again.
rt::Task<Result<json::Value>> request_approval(std::shared_ptr<SyncService> sync, Transition t) {
    json::Ordered body = json::Ordered::object();
    // The server learns the hash with the request; the secret itself follows in the status poll,
    // so the server can match the two.
    body["secret_hash"] = vault_coverage::sha256_hex(t.secret);
    body["label"] = device_label();
    body["platform"] = sync_service::kPlatform;
    body["new_format"] = is_format2(t.meta) ? 2 : 1;
    auto sent = json::Value::parse(json::compact(body));
    auto answer = co_await rotation_request(sync, "requests", std::move(sent));
    if (!answer) co_return answer;
    // Both fields are checked before use: the id names the request in every later call, and the
    // address is what the user will be sent to.
    if (!is_text(*answer, "request_id")) co_return fail("Missing request ID");
    if (!is_text(*answer, "approval_url")) co_return fail("Missing approval URL");
    const std::string request_id = (*answer)["request_id"];
    const auto origin = sync->auth()->api_origin().value_or(sync->auth()->default_origin());
    // An address that does not belong to this origin and this request is refused before anything
    // is written to the file.
    if (auto st = check_approval_url((*answer)["approval_url"].get<std::string>(), request_id, origin); !st)
        co_return fail(std::move(st.error()));
    t.request_id = request_id;
    // The file exists before the caller gets the approval address, so an approved change can be
    // recovered after a restart.
    if (auto st = co_await save_transition(sync, t); !st) co_return fail(std::move(st.error()));
    const auto& devices = answer->value("blocking_devices", json::Value());
    info(
        "[VaultRotation] Approval requested request_id:{} old_vault_id:{} new_vault_id:{} format:{}->{} "
        "outdated_devices:{}",
        t.request_id, t.old_vault_id, t.meta.vault_id, t.old_key.format(), t.new_key.format(),
        devices.is_array() ? devices.size() : 0);
    // Replaces the copy create stored earlier, which had no request id yet. The log line above has
    // to come first, because t is moved here.
    sync->set_rotation_transition(std::move(t));
    co_return answer;
}

// Undoes what create set up locally: the held change and query-only mode.
rt::Task<Status> undo_create(std::shared_ptr<SyncService> sync) {
    sync->set_rotation_transition(std::nullopt);
    co_return co_await set_query_only(sync->db(), false);
}

// ---- stage ----

json::Value stage_state(std::string_view state) {
    json::Value out = json::Value::object();
    out["state"] = state;
    return out;
}

// reencrypted is a count, untransformable the list of leaves by store, id and path, without their
// values.
json::Value ready_state(const InventoryResult& staged) {
    json::Value out = stage_state("ready");
    out["reencrypted"] = staged.reencrypted;
    out["untransformable"] = staged.untransformable;
    return out;
}

bool any_blocking_device(const json::Value& devices) {
    if (!devices.is_array()) return false;
    // Only a real boolean true counts; "true" as a text or the number 1 does not block. A missing
    // or malformed list means that no device blocks.
    for (const auto& d : devices)
        if (d.is_object() && d.contains("blocking") && d["blocking"].is_boolean() && d["blocking"] == true) return true;
    return false;
}

json::Value begin_body(const Transition& t, const json::Value& grant, bool acknowledge) {
    json::Value body = {{"grant", grant},
                        {"new_vault_id", t.meta.vault_id},
                        {"new_verifier", t.meta.verifier},
                        {"old_vault_id", t.old_vault_id},
                        {"verifier_v", t.meta.verifier_v}};
    // The extra fields go with the newer forms only. Format 1 with verifier_v 1 sends the five
    // fields above; format 1 with verifier_v 2 already sends all eight, with null for a kdf or
    // wrapped key that is absent.
    if (t.meta.format > 1 || t.meta.verifier_v >= 2) {
        body["kdf"] = t.meta.kdf ? t.meta.kdf->to_value() : json::Value(nullptr);
        body["wrapped_dek"] = t.meta.wrapped_dek ? json::Value(*t.meta.wrapped_dek) : json::Value(nullptr);
        body["acknowledge_blocking_devices"] = acknowledge;
    }
    return body;
}

// The abort after a failed re-encryption: the staging error unless the abort itself fails.
rt::Task<Result<json::Value>> abort_staging(std::shared_ptr<SyncService> sync, const Transition& t, std::string error) {
    warn("[VaultRotation] Staging failed, aborting error:{}", error);
    auto body = base_body(t);
    // If the server cannot be told, its error is returned and the file, the held change and
    // query-only mode all stay, so that an abort can be tried again later.
    if (auto aborted = co_await rotation_request(sync, "abort", std::move(body)); !aborted)
        co_return fail(std::move(aborted.error()));
    if (auto st = co_await clear_transition(sync); !st) co_return fail(std::move(st.error()));
    if (auto st = co_await set_query_only(sync->db(), false); !st) co_return fail(std::move(st.error()));
    // With the abort done, the caller gets the reason the staging failed.
    co_return fail(std::move(error));
}

// ---- commit ----

rt::Task<Status> check_before_commit(std::shared_ptr<SyncService> sync, const Transition& t) {
    Result<bool> covered = false;
    if (!commands_covered_now(*sync->db(), covered)) co_return fail(std::move(covered.error()));
    // With commands covered, the inventory is re-encrypted once more, because it may have changed
    // since stage. A leaf that cannot be resealed stops the commit here. Without coverage this
    // round is skipped.
    if (*covered) {
        auto staged = co_await reencrypt_inventory(sync, base_body(t), t.old_key, t.new_key);
        if (!staged) co_return fail(std::move(staged.error()));
        if (!staged->untransformable.empty()) co_return fail("COVERAGE_ROTATION_INCOMPLETE");
    }
    // The local texts are tried with both keys as well. A failure ends the commit before the
    // committing flag is saved, so the change can still be aborted. The job holds its own copy of
    // t, as it runs on another thread.
    auto job = [db = sync->db(), t]() -> Status {
        VaultTextTransform transform = [&](std::string_view text, const vault::FieldContext& ctx) {
            return vault_service::transform_text(t.old_key, t.new_key, text, ctx);
        };
        return db->transform_vault_texts(transform, true);
    };
    co_return co_await rt::spawn_blocking(std::move(job));
}

}  // namespace

// ---- the transition on disk and in memory ----

rt::Task<Status> save_transition(std::shared_ptr<SyncService> sync, Transition t) {
    // Writes the file only. Callers follow it with set_rotation_transition, so memory does not get
    // ahead of what a restart would find.
    auto path = transition_path(*sync->db());
    if (!path) co_return fail(std::move(path.error()));
    auto job = [t = std::move(t), p = *path] { return persist_transition(t, p); };
    co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<Status> clear_transition(std::shared_ptr<SyncService> sync) {
    auto path = transition_path(*sync->db());
    if (!path) co_return fail(std::move(path.error()));
    // A file that is already gone counts as removed, so that a retried clear does not stay stuck.
    auto job = [p = *path]() -> Status {
        // errno is read right after remove, on the thread that made the call, since it is kept per
        // thread.
        if (std::remove(p.c_str()) != 0 && errno != ENOENT) return fail(std::string(std::strerror(errno)));
        return {};
    };
    auto removed = co_await rt::spawn_blocking(std::move(job));
    if (!removed) co_return removed;
    // Memory is cleared only once the file is gone.
    sync->set_rotation_transition(std::nullopt);
    co_return Status{};
}

// Looks in both places, because after a restart an unfinished change may exist only as a file that
// has not been recovered yet.
rt::Task<Status> ensure_no_pending_transition(std::shared_ptr<SyncService> sync) {
    if (sync->rotation_transition()) co_return fail(std::string(kPendingChange));
    auto path = transition_path(*sync->db());
    if (!path) co_return fail(std::move(path.error()));
    auto job = [p = *path] {
        std::error_code ec;
        return std::filesystem::exists(p, ec);
    };
    auto exists = co_await rt::spawn_blocking(std::move(job));
    if (exists) co_return fail(std::string(kPendingChange));
    co_return Status{};
}

// The name shown for this device in the approval request: the host name, or "Desktop" when it
// cannot be read, is empty or is not valid UTF-8.
std::string device_label() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name) != 0 || !utf8::is_valid(name) || !*name) return "Desktop";
    std::string_view text(name);
    std::size_t chars = 0;
    // Cuts at the start of character 129, so no character is split. For 130 times "é", that start
    // is byte 256, and the result is 256 bytes with 128 characters.
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!utf8::is_continuation(static_cast<unsigned char>(text[i])) && ++chars > 128)
            return std::string(text.substr(0, i));
    return std::string(text);
}

// Checks, then prepares, then holds, then asks. Until the change is stored in memory a failure
// needs no undoing; after that, the held change and query-only mode have to be taken back.
rt::Task<Result<json::Value>> create(std::shared_ptr<SyncService> sync, std::string current_password,
                                     std::string new_password, bool remembered, bool upgrade) {
    vault::WipeOnExit wipe_current(current_password);
    vault::WipeOnExit wipe_new(new_password);
    auto& permit = sync->coverage_permit();
    // Does not wait: a second operation gets COVERAGE_BUSY at once. PermitRelease returns the
    // permit on every way out below.
    if (!permit.try_acquire()) co_return fail("COVERAGE_BUSY");
    PermitRelease release{permit};
    if (sync->reset_in_progress.load()) co_return fail("Vault reset operation in progress");
    if (auto st = co_await ensure_no_pending_transition(sync); !st) co_return fail(std::move(st.error()));
    if (auto st = password_policy::check_password_policy(new_password); !st) co_return fail(std::move(st.error()));
    // An upgrade changes the format of the encryption, so it may keep the same password.
    if (!upgrade && current_password == new_password) co_return fail("New password must differ");
    if (auto st = co_await probe_generation(sync); !st) co_return fail(st.error().display());
    if (auto st = co_await sync_gate(sync); !st) co_return fail(st.error().display());
    if (auto st = co_await refuse_pending_coverage(sync); !st) co_return fail(std::move(st.error()));
    // Flushed before sync_lock is taken; the checks that must hold for the rest of the function
    // follow under the lock.
    if (auto st = co_await vault_coverage::flush(sync); !st) co_return fail(std::move(st.error()));

    auto lock = co_await sync->sync_lock().lock();
    if (auto st = co_await refuse_pending_sync(sync); !st) co_return fail(std::move(st.error()));
    // Asked a second time, because the state may have changed while this call was waiting for the
    // lock.
    if (auto st = co_await sync_gate(sync); !st) co_return fail(st.error().display());
    auto cloud_meta = cloud_state_snapshot(*sync).cloud_vault_meta;
    if (!cloud_meta) co_return fail("Cloud vault is not initialized");
    auto key = sync->vault()->key_snapshot();
    if (!key) co_return fail(std::move(key.error()));
    // The key in use is needed to carry the data over, so a locked vault cannot change its
    // password.
    if (!*key) co_return fail(std::string(kVaultIsLocked));
    // The server's metadata has to pass the floor check before new keys are built on it.
    if (auto st = co_await enforce_vault_floor(sync, *cloud_meta); !st) co_return fail(st.error().display());
    const bool cloud_format2 = is_format2(*cloud_meta);
    if (upgrade && cloud_format2) co_return fail("Vault encryption is already up to date");
    // A vault in format 1 stays in format 1 unless an upgrade is asked for; one in format 2 stays
    // in format 2. There is no way back from 2 to 1.
    const bool format2 = upgrade || cloud_format2;

    auto t = co_await prepare(sync, *cloud_meta, current_password, new_password, std::move(**key), format2, remembered);
    if (!t) co_return fail(std::move(t.error()));
    // Held before the request goes out, so that the channel's account guard applies to it and the
    // sync gate is shut from here on.
    sync->set_rotation_transition(*t);
    // From now on local data must not change, or texts written under the old key would appear
    // after the check in prepare.
    if (auto st = co_await set_query_only(sync->db(), true); !st) {
        sync->set_rotation_transition(std::nullopt);
        co_return fail(std::move(st.error()));
    }
    auto answer = co_await request_approval(sync, std::move(*t));
    if (!answer) {
        warn("[VaultRotation] Approval request failed error:{}", answer.error());
        // The request's error is returned, unless the undo fails; then that error takes its place.
        if (auto st = co_await undo_create(sync); !st) co_return fail(std::move(st.error()));
    }
    co_return answer;
}

// Can be called repeatedly: each call polls the server and carries on from where the change
// stands. It answers "pending", "needs_acknowledgement" or "ready".
rt::Task<Result<json::Value>> stage(std::shared_ptr<SyncService> sync, bool acknowledge_devices) {
    auto lock = co_await sync->sync_lock().lock();
    auto held = sync->rotation_transition();
    if (!held) co_return fail(std::string(kNoActiveRotation));
    Transition t = std::move(*held);
    // After a started commit the fields must not be staged again, as the server may already have
    // switched.
    if (t.committing) co_return fail("Commit started; retry commit");
    json::Value poll = {{"secret", t.secret}};
    auto status = co_await rotation_request(sync, fmt::format("requests/{}/status", t.request_id), std::move(poll));
    if (!status) co_return fail(std::move(status.error()));
    if (status->is_object() && status->value("state", json::Value()) == "pending") co_return stage_state("pending");
    // With an id from an earlier call, "begin" is skipped and only the re-encryption is repeated.
    if (!t.rotation_id) {
        // "begin" is sent only once, so its answer can be lost. An id in the status shows that the
        // rotation has begun, and it is taken over instead of beginning again.
        if (is_text(*status, "rotation_id")) {
            t.rotation_id = (*status)["rotation_id"].get<std::string>();
        } else {
            // Neither pending nor begun and without a grant: there is nothing left to begin with.
            if (!is_text(*status, "grant")) co_return fail("Approval rejected or expired");
            // Only a step from format 1 to format 2 can shut out other devices, so only then is
            // the user asked.
            const bool upgrade = t.old_key.format() == 1 && t.new_key.format() == 2;
            // Returned before "begin", so nothing has started; the caller repeats the call with
            // acknowledge_devices set to go on.
            if (upgrade && !acknowledge_devices &&
                any_blocking_device(status->value("blocking_devices", json::Value())))
                co_return stage_state("needs_acknowledgement");
            auto begun =
                co_await rotation_request(sync, "begin", begin_body(t, (*status)["grant"], acknowledge_devices));
            if (!begun) co_return fail(std::move(begun.error()));
            if (!is_text(*begun, "rotation_id")) co_return fail("Missing rotation ID");
            t.rotation_id = (*begun)["rotation_id"].get<std::string>();
            info("[VaultRotation] Rotation begun request_id:{} rotation_id:{}", t.request_id, *t.rotation_id);
        }
    }
    // The rotation id is stored before the long re-encryption, so that an interrupted change can
    // be aborted by its id.
    if (auto st = co_await save_transition(sync, t); !st) co_return fail(std::move(st.error()));
    sync->set_rotation_transition(t);
    auto staged = co_await reencrypt_inventory(sync, base_body(t), t.old_key, t.new_key);
    // A failed staging gives up the whole change, unlike the failures below, which leave it begun.
    if (!staged) co_return co_await abort_staging(sync, t, std::move(staged.error()));
    Result<bool> covered = false;
    if (!commands_covered_now(*sync->db(), covered)) co_return fail(std::move(covered.error()));
    if (!staged->untransformable.empty()) {
        // With commands covered, no leaf may be lost, so the change stops here and stays held for
        // an abort or another try.
        if (*covered) co_return fail("COVERAGE_ROTATION_INCOMPLETE");
        warn("[VaultRotation] Untransformable leaves will be cleared at commit count:{}",
             staged->untransformable.size());
    }
    co_return ready_state(*staged);
}

// Safe to repeat until it succeeds is the rule this step is built on: what is saved before sending
// is enough to send the same commit again.
rt::Task<Result<json::Value>> commit(std::shared_ptr<SyncService> sync) {
    auto lock = co_await sync->sync_lock().lock();
    auto held = sync->rotation_transition();
    if (!held) co_return fail(std::string(kNoActiveRotation));
    Transition t = std::move(*held);
    if (!t.rotation_id) co_return fail("Rotation has not begun");
    // On a repeat the checks are skipped, because the first commit may already have taken and the
    // inventory would then be under the new key.
    if (!t.committing) {
        if (auto st = co_await check_before_commit(sync, t); !st) co_return fail(std::move(st.error()));
        t.committing = true;
    }
    // The flag reaches the file before the request leaves. If the program stopped in between
    // without it, recovery would take the change for one that can still be rolled back.
    if (auto st = co_await save_transition(sync, t); !st) co_return fail(std::move(st.error()));
    sync->set_rotation_transition(t);
    info("[VaultRotation] Commit sent rotation_id:{}", *t.rotation_id);
    auto answer = co_await rotation_request(sync, "commit", base_body(t));
    // No answer does not mean no commit: the flag stays set in the file and in memory, abort is
    // refused, and commit can be called again.
    if (!answer) co_return answer;
    auto raw_meta = answer->is_object() ? answer->value("vault_meta", json::Value()) : json::Value();
    auto meta = vault::VaultMeta::from_json(raw_meta);
    if (!meta) co_return fail(std::move(meta.error()));
    // Another vault id than ours says nothing certain about this change, so the generation the
    // server holds now is fetched and decides.
    if (meta->vault_id != t.meta.vault_id) co_return co_await reconcile_foreign_commit(sync, std::move(t));
    info("[VaultRotation] Commit accepted rotation_id:{} vault_id:{} cleared:{}", *t.rotation_id, meta->vault_id,
         json::compact(answer->value("cleared", json::Value())));
    // The server has already switched here. If the installation fails, the change stays marked as
    // committing, and a repeated commit leads back to this line.
    if (auto st = co_await install_committed_generation(sync, t); !st) co_return fail(std::move(st.error()));
    info("[VaultRotation] Local generation installed vault_id:{}", meta->vault_id);
    co_return answer;
}

// Holds sync_lock during the whole withdrawal, so no stage or commit runs in between. With no
// change held it succeeds.
rt::Task<Status> abort(std::shared_ptr<SyncService> sync) {
    auto lock = co_await sync->sync_lock().lock();
    co_return co_await withdraw_held(sync);
}

// Ends a change on the server from its bare ids and secret, so that it also serves recovery, where
// no whole Transition is at hand. It touches neither memory nor the file.
rt::Task<Status> cancel_request(std::shared_ptr<SyncService> sync, std::string request_id,
                                std::optional<std::string> rotation_id, std::string secret) {
    auto gone = [](const Result<json::Value>& r) -> Status {
        // HTTP 404 counts as success, because a request the server does not know needs no
        // cancelling. This relies on the number in the refusal text.
        if (r || r.error().find("HTTP 404") != std::string::npos) return {};
        return fail(r.error());
    };
    // Without a rotation id the server is asked first, since the rotation may have begun without
    // this side learning its id.
    if (!rotation_id) {
        json::Value poll = {{"secret", secret}};
        auto status = co_await rotation_request(sync, fmt::format("requests/{}/status", request_id), std::move(poll));
        if (!status) co_return gone(status);
        // A begun rotation is ended with "abort"; cancelling the request is for one that has not
        // begun. With an id "x9" in the status, the code goes on to the abort below.
        if (is_text(*status, "rotation_id")) {
            rotation_id = (*status)["rotation_id"].get<std::string>();
        } else {
            auto state = status->is_object() ? status->value("state", json::Value()) : json::Value();
            // These requests are already over. Any other state, such as "pending", is cancelled
            // explicitly.
            if (state == "expired" || state == "cancelled" || state == "rejected") co_return Status{};
            json::Value cancel = {{"secret", secret}};
            co_return gone(
                co_await rotation_request(sync, fmt::format("requests/{}/cancel", request_id), std::move(cancel)));
        }
    }
    json::Value abort_body = {{"rotation_id", *rotation_id}, {"secret", secret}};
    co_return gone(co_await rotation_request(sync, "abort", std::move(abort_body)));
}

}  // namespace orv::vault_rotation
