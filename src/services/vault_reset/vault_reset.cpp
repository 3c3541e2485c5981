#include "services/vault_reset/vault_reset.hpp"

#include "filelog/log.hpp"
#include "services/auth/auth_service.hpp"
#include "services/coverage/operation_secret.hpp"
#include "services/rotation/rotation_channel.hpp"
#include "services/sync/cloud_unlock.hpp"
#include "services/sync/cloud_vault.hpp"
#include "services/sync/device_label.hpp"
#include "services/sync/sync_service.hpp"
#include "services/vault/password_policy.hpp"
#include "services/vault_crypto/vault_bytes.hpp"
#include "services/vault_crypto/vault_format_floor.hpp"
#include "services/vault_crypto/vault_key_material.hpp"
#include "services/vault_reset/reset_guards.hpp"

namespace orv::vault_reset {

namespace {

using log::Level;

rt::Task<Result<std::uint32_t>> read_format_floor(std::shared_ptr<SyncService> sync) {
    auto path = vault_rotation::sibling_path(*sync->db(), "vault-floor");
    if (!path) co_return fail(std::move(path.error()));
    auto job = [p = *path] { return vault_format_floor::read_floor(p); };
    co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<Result<vault::KeyMaterial>> new_key_material(const std::string& password, bool format2) {
    auto job = [pw = password, format2]() mutable {
        vault::WipeOnExit wipe_copy(pw);
        return make_key_material(std::move(pw), format2);
    };
    co_return co_await rt::spawn_blocking(std::move(job));
}

// The browser path's answer members, checked before anything is stored or opened.
Result<json::Value> read_request_answer(const json::Value& data, const std::string& origin) {
    auto text = [&](const char* key) -> const json::Value* {
        auto it = data.is_object() ? data.find(key) : data.end();
        return it != data.end() && it->is_string() ? &*it : nullptr;
    };
    const auto* id = text("request_id");
    if (!id) return fail("Missing request ID");
    const auto* url = text("approval_url");
    if (!url) return fail("Missing approval URL");
    if (auto st = vault_rotation::check_approval_url(url->get<std::string>(), id->get<std::string>(), origin); !st)
        return fail(std::move(st.error()));
    auto code = data.find("pairing_code");
    if (!is_pairing_code(code == data.end() ? nullptr : &*code)) return fail("Invalid pairing code");
    return json::Value{{"approval_url", *url}, {"pairing_code", *code}, {"request_id", *id}, {"state", "pending"}};
}

// Everything of the begin after the guards are held.
rt::Task<Result<json::Value>> request_reset(std::shared_ptr<ResetState> reset, const std::string& password,
                                            std::uint32_t timeout_minutes) {
    auto sync = reset->sync();
    auto auth = sync->auth();
    if (reset->occupied()) co_return fail("Finish or cancel the active reset first");
    auto account = auth->tarsel_id();
    auto session = auth->session_id();
    auto cloud = co_await vault_rotation::fetch_cloud_verifier(sync);
    if (!cloud) co_return fail(std::move(cloud.error()));
    auto floor = co_await read_format_floor(sync);
    if (!floor) co_return fail(std::move(floor.error()));
    const bool format2 = *floor >= 2 || (*cloud && vault_rotation::is_format2(**cloud));
    auto material = co_await new_key_material(password, format2);
    if (!material) co_return fail(std::move(material.error()));
    auto secret = vault_coverage::generate_secret_and_hash();
    PendingVaultReset record(std::move(material->meta), std::move(secret.secret), std::move(material->key),
                             timeout_minutes);
    record.account_id = std::move(account);
    record.session_id = std::move(session);
    if (auto st = check_same_account(*auth, record); !st) co_return fail(std::move(st.error()));

    json::Value body = {{"kind", "reset"},
                        {"label", sync_service::device_label()},
                        {"new_format", format2 ? 2 : 1},
                        {"platform", sync_service::kPlatform},
                        {"secret_hash", secret.hash}};
    auto answer =
        co_await vault_rotation::rotation_request(sync, "requests", std::move(body), reset->timings().retry_base);
    if (auto st = check_same_account(*auth, record); !st) co_return fail(std::move(st.error()));
    if (!answer) {
        if (!is_legacy_rejection(answer.error())) co_return fail(std::move(answer.error()));
        record.legacy = true;
        log::at(Level::Info, kLogTarget, "[VaultReset] Reset requested path:legacy");
        reset->store(std::move(record));
        co_return json::Value{{"state", "legacy"}};
    }
    const auto origin = auth->api_origin().value_or(auth->default_origin());
    auto result = read_request_answer(*answer, origin);
    if (!result) co_return result;
    record.request_id = (*result)["request_id"].get<std::string>();
    log::at(Level::Info, kLogTarget, "[VaultReset] Reset requested path:browser request_id:{}", record.request_id);
    reset->store(std::move(record));
    co_return result;
}

}  // namespace

bool is_pairing_code(const json::Value* value) {
    if (!value || !value->is_string()) return false;
    const auto& code = value->get_ref<const std::string&>();
    if (code.size() != 6) return false;
    for (char c : code)
        if (c < '0' || c > '9') return false;
    return true;
}

bool is_legacy_rejection(std::string_view error) {
    return error == "Rotation request failed HTTP 400" || error == "Rotation request failed HTTP 422";
}

rt::Task<Result<json::Value>> begin(std::shared_ptr<ResetState> reset, std::string password,
                                    std::uint32_t timeout_minutes) {
    vault::WipeOnExit wipe_password(password);
    if (auto st = password_policy::check_password_policy(password); !st) co_return fail(std::move(st.error()));
    auto sync = reset->sync();
    auto permit = CoveragePermit::try_take(sync->coverage_permit());
    if (!permit) co_return fail("COVERAGE_BUSY");
    if (auto st = vault_rotation::ensure_no_pending_transition(*sync); !st) co_return fail(std::move(st.error()));
    auto flag = ResetFlag::try_set(sync->reset_in_progress);
    if (!flag) co_return fail(std::string(kOperationInProgress));
    co_return co_await request_reset(reset, password, timeout_minutes);
}

rt::Task<Status> cancel(std::shared_ptr<ResetState> reset) {
    auto taken = reset->take_unless_started();
    if (!taken) co_return fail(std::move(taken.error()));
    if (!*taken) co_return Status{};
    const auto record = std::move(**taken);
    auto sync = reset->sync();
    // Another account's request is left to expire on the server.
    if (!check_same_account(*sync->auth(), record)) co_return Status{};
    if (record.legacy) co_return Status{};
    json::Value body = {{"secret", record.secret}};
    auto sent =
        co_await rt::with_timeout(reset->timings().cancel_limit,
                                  vault_rotation::rotation_request(sync, "requests/" + record.request_id + "/cancel",
                                                                   std::move(body), reset->timings().retry_base));
    if (!sent || !*sent)
        log::at(Level::Warn, kLogTarget, "[VaultReset] Server cancellation deferred to expiry request_id:{}",
                record.request_id);
    co_return Status{};
}

rt::Task<void> cancel_for_quit(std::shared_ptr<ResetState> reset) {
    // A little beyond the server call's own limit, so that a late server is logged by the cancellation.
    const auto limit = reset->timings().cancel_limit + std::chrono::milliseconds(250);
    auto done = co_await rt::with_timeout(limit, cancel(std::move(reset)));
    if (!done)
        log::at(Level::Info, kLogTarget, "[VaultReset] Quit cancellation ran out of time");
    else if (!*done)
        log::at(Level::Info, kLogTarget, "[VaultReset] Quit cancellation skipped error:{}", done->error());
}

void cancel_at_quit(std::shared_ptr<ResetState> reset) { rt::block_on(cancel_for_quit(std::move(reset))); }

}  // namespace orv::vault_reset
