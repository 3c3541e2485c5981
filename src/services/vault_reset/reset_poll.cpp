// The second half of a reset: the approval status, then the completion on the server, the fresh generation
// installed on this device and a forced pull into the fresh database.
#include <fmt/format.h>

#include "filelog/log.hpp"
#include "services/auth/auth_service.hpp"
#include "services/rotation/rotation_channel.hpp"
#include "services/store/database.hpp"
#include "services/sync/cloud_vault.hpp"
#include "services/sync/sync_pull.hpp"
#include "services/sync/sync_push.hpp"
#include "services/sync/sync_service.hpp"
#include "services/vault/vault_service.hpp"
#include "services/vault_reset/reset_guards.hpp"
#include "services/vault_reset/reset_remote.hpp"
#include "services/vault_reset/vault_reset.hpp"

namespace orv::vault_reset {

namespace {

using log::Level;
using K = SyncError::Kind;

constexpr int kResetCalls = 3;

// Fills in the grant of an approved request; none while the server has not decided yet.
rt::Task<Result<bool>> ask_approval(std::shared_ptr<ResetState> reset, PendingVaultReset& copy) {
    auto sync = reset->sync();
    json::Value body = {{"secret", copy.secret}};
    auto answer = co_await vault_rotation::rotation_request(sync, "requests/" + copy.request_id + "/status",
                                                            std::move(body), reset->timings().retry_base);
    if (!answer) co_return fail(std::move(answer.error()));
    if (auto st = check_same_account(*sync->auth(), copy); !st) co_return fail(std::move(st.error()));
    auto state = answer->is_object() ? answer->value("state", json::Value()) : json::Value();
    if (state == "pending") co_return false;
    if (state == "approved") {
        auto grant = answer->value("grant", json::Value());
        if (!grant.is_string()) co_return fail("Missing reset grant");
        copy.grant = grant.get<std::string>();
        vault::wipe_json(*answer);
        co_return true;
    }
    if (state == "rejected" || state == "cancelled" || state == "expired") {
        reset->clear();
        co_return fail(std::string(kResetRejected));
    }
    co_return fail("Invalid reset approval state");
}

// The reset call, tried again after network errors; a refusal the request cannot outlive removes it.
rt::Task<Result<sync_service::ClearedMap>> complete_on_server(std::shared_ptr<ResetState> reset,
                                                              const PendingVaultReset& copy) {
    auto sync = reset->sync();
    std::optional<json::Value> proof;
    if (!copy.legacy)
        proof = json::Value{{"grant", *copy.grant}, {"request_id", copy.request_id}, {"secret", copy.secret}};
    for (int call = 1;; ++call) {
        auto remote = co_await sync_service::vault_reset_remote(sync, copy, proof);
        if (remote) {
            if (proof) vault::wipe_json(*proof);
            co_return std::move(*remote);
        }
        const auto kind = remote.error().kind;
        if (kind == K::NetworkError && call < kResetCalls) {
            if (auto st = check_same_account(*sync->auth(), copy); !st) co_return fail(std::move(st.error()));
            continue;
        }
        if (proof) vault::wipe_json(*proof);
        if (kind == K::VaultResetApprovalRequired || kind == K::ClientUpgradeRequired || kind == K::AuthFailed ||
            kind == K::InvalidRequest)
            reset->clear();
        co_return fail(remote.error().display());
    }
}

rt::Task<Status> install_fresh_generation(std::shared_ptr<SyncService> sync, const PendingVaultReset& copy) {
    auto job = [vault = sync->vault(), key = copy.key, meta = copy.meta, minutes = copy.timeout_minutes]() mutable {
        return vault->install_reset_generation(std::move(key), std::move(meta), minutes);
    };
    co_return co_await rt::spawn_blocking(std::move(job));
}

// The forced pull into the fresh database; its error text, or none.
rt::Task<std::optional<std::string>> pull_after_reset(std::shared_ptr<SyncService> sync) {
    const auto token = sync_service::auth_token(*sync->auth()).value_or("");
    auto pulled = co_await sync_service::force_pull(sync, token);
    if (!pulled) {
        auto text = pulled.error().display();
        log::at(Level::Warn, kLogTarget, "[VaultReset] Post-reset pull deferred error:{}", text);
        co_return text;
    }
    auto job = [db = sync->db()] { return db->list_user_settings(); };
    if (auto settings = co_await rt::spawn_blocking(std::move(job)))
        sync_service::emit_logged(*sync, "settings:changed", sync_service::settings_changed_payload(*settings));
    sync_service::emit_logged(*sync, "sync:pullCompleted", json::Value{{"forced", true}});
    co_return std::nullopt;
}

}  // namespace

rt::Task<Result<json::Value>> poll(std::shared_ptr<ResetState> reset) {
    auto sync = reset->sync();
    auto flag = ResetFlag::try_set(sync->reset_in_progress);
    if (!flag) co_return fail(std::string(kOperationInProgress));
    auto copy = reset->copy();
    if (!copy) co_return fail("No active reset");
    if (auto st = check_same_account(*sync->auth(), *copy); !st) co_return fail(std::move(st.error()));
    if (!copy->legacy && !copy->grant) {
        auto approved = co_await ask_approval(reset, *copy);
        if (!approved) co_return fail(std::move(approved.error()));
        if (!*approved) co_return json::Value{{"state", "pending"}};
    }
    if (auto floor = co_await vault_rotation::enforce_vault_floor(sync, copy->meta); !floor)
        co_return fail(floor.error().display());
    copy->started = true;
    if (!reset->replace_if_current(copy->request_id, *copy)) co_return fail(std::string(kResetRejected));

    auto cleared = co_await complete_on_server(reset, *copy);
    if (!cleared) co_return fail(std::move(cleared.error()));
    if (auto st = check_same_account(*sync->auth(), *copy); !st) co_return fail(std::move(st.error()));
    {
        // A generation check already past its answer must not lock the fresh vault it never saw.
        auto held = co_await sync->sync_lock().lock();
        if (auto st = co_await install_fresh_generation(sync, *copy); !st) co_return fail(std::move(st.error()));
        vault_rotation::record_current_generation(*sync, copy->meta);
    }
    reset->clear();
    flag->release();

    auto pull_error = co_await pull_after_reset(sync);
    json::Value cleared_json(*cleared);
    log::at(Level::Info, kLogTarget, "[VaultReset] Reset finished cleared:{}", json::compact(cleared_json));
    co_return json::Value{{"cleared", std::move(cleared_json)},
                          {"pull_error", pull_error ? json::Value(*pull_error) : json::Value(nullptr)},
                          {"state", "finished"}};
}

}  // namespace orv::vault_reset
