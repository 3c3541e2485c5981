// The recovery of an interrupted change: back with the old password, forward or back as the server's
// generation decides, a change another rotation overtook set aside, and the withdrawal at quit.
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

namespace {

// Undoes a change from what the old password can open in the file. The change is not in memory on
// this path, so the account check here stands in for the one the channel makes for a held change.
rt::Task<Result<bool>> roll_back_with_old_password(std::shared_ptr<SyncService> sync, OldRecovery old) {
    if (auto st = same_account(old.account, *sync, "Rotation belongs to a different account"); !st)
        co_return fail(std::move(st.error()));
    // Once the commit has started the server may already hold the new generation, so going back is
    // ruled out and the new password is needed to go forward.
    if (old.committing) co_return fail(std::string(kEnterNewPassword));
    // The server comes first: if it cannot be reached, the file stays and the next unlock can try
    // the same rollback again.
    if (auto st = co_await cancel_request(sync, old.request_id, old.rotation_id, old.secret); !st)
        co_return fail(std::move(st.error()));
    if (auto st = co_await set_query_only(sync->db(), false); !st) co_return fail(std::move(st.error()));
    if (auto st = co_await clear_transition(sync); !st) co_return fail(std::move(st.error()));
    co_return false;
}

// The vault metadata the server holds now, floor-checked.
rt::Task<Result<vault::VaultMeta>> live_generation(std::shared_ptr<SyncService> sync) {
    SyncRequest request;
    // A lone pull is enough, since only the vault metadata of its result is used.
    request.actions.push_back(SyncAction{SyncAction::Pull{}});
    auto answer = co_await sync_service::coverage_request(sync, std::move(request), "");
    if (!answer) co_return fail(answer.error().display());
    for (const auto& result : answer->response.data) {
        const auto* pull = std::get_if<SyncActionResult::Pull>(&result.result);
        // Results of other kinds and pulls without metadata are passed over; the first metadata
        // found decides. If there is none the function fails, because guessing a generation could
        // install or drop the wrong keys.
        if (!pull || !pull->vault_meta) continue;
        if (auto floor = co_await enforce_vault_floor(sync, *pull->vault_meta); !floor)
            co_return fail(floor.error().display());
        co_return *pull->vault_meta;
    }
    co_return fail("Cannot reconcile cloud generation");
}

// A change that another rotation overtook can never be finished, and while its file lies in the way the
// latest password cannot unlock: the file is moved aside (kept, in case it is wanted) and the change let go.
rt::Task<void> set_aside_superseded(std::shared_ptr<SyncService> sync) {
    // The steps here only warn on failure, because the callers return the "superseded" error in
    // any case and have nothing to undo.
    sync->set_rotation_transition(std::nullopt);
    if (auto st = co_await set_query_only(sync->db(), false); !st)
        warn("[VaultRotation] Superseded transition: query-only not lifted error:{}", st.error());
    auto path = transition_path(*sync->db());
    if (!path) {
        warn("[VaultRotation] Superseded transition not set aside error:{}", path.error());
        co_return;
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // The time in milliseconds keeps the names of changes set aside at different moments apart: a
    // file "x" becomes "x.superseded-1234.bak".
    const auto aside = fmt::format("{}.superseded-{}.bak", path->string(), ms);
    auto job = [from = *path, to = aside]() -> Status {
        std::error_code ec;
        std::filesystem::rename(from, to, ec);
        if (ec) return fail(ec.message());
        return {};
    };
    if (auto st = co_await rt::spawn_blocking(std::move(job)); !st) {
        warn("[VaultRotation] Superseded transition not set aside error:{}", st.error());
        co_return;
    }
    info("[VaultRotation] Superseded transition set aside file:{}", std::filesystem::path(aside).filename().string());
}

// Recovery with the whole change: forward when the server holds its generation or its commit had started,
// back when it had not.
rt::Task<Result<bool>> settle_with_server(std::shared_ptr<SyncService> sync, Transition t) {
    // Say the change leads from vault A to vault B. If the server holds B, the commit took and is
    // installed here; if it holds C, the change is set aside; if it still holds A, the committing
    // flag chooses between sending the commit again and aborting. The result is true when the new
    // generation is installed, false after an abort.
    auto live = co_await live_generation(sync);
    if (!live) co_return fail(std::move(live.error()));
    if (live->vault_id == t.meta.vault_id) {
        if (auto st = co_await install_committed_generation(sync, t); !st) co_return fail(std::move(st.error()));
        co_return true;
    }
    if (live->vault_id != t.old_vault_id) {
        co_await set_aside_superseded(sync);
        co_return fail("Another rotation superseded this transition; enter the latest password");
    }
    if (t.committing) {
        // commit and abort take sync_lock themselves and read the change from memory, not from t.
        // With the committing flag set, commit skips its checks and sends the request again.
        auto committed = co_await commit(sync);
        if (!committed) co_return fail(std::move(committed.error()));
        co_return true;
    }
    if (auto st = co_await abort(sync); !st) co_return fail(std::move(st.error()));
    co_return false;
}

}  // namespace

namespace detail {

// Ordered so that a failure leaves something to retry: the server is told first, and only after
// its answer are memory, query-only mode and the file cleared. With nothing held it succeeds
// without doing anything.
rt::Task<Status> withdraw_held(std::shared_ptr<SyncService> sync) {
    auto held = sync->rotation_transition();
    if (!held) co_return Status{};
    // A started commit may have taken effect on the server, so it can only be finished, not
    // withdrawn.
    if (held->committing) co_return fail(std::string(kForwardOnly));
    // cancel_request counts HTTP 404 as done, so a second try after a lost answer can get through.
    if (auto st = co_await cancel_request(sync, held->request_id, held->rotation_id, held->secret); !st) co_return st;
    sync->set_rotation_transition(std::nullopt);
    if (auto st = co_await set_query_only(sync->db(), false); !st) co_return st;
    if (auto st = co_await clear_transition(sync); !st) co_return st;
    info("[VaultRotation] Rotation aborted request_id:{} live data unchanged", held->request_id);
    co_return Status{};
}

rt::Task<Result<json::Value>> reconcile_foreign_commit(std::shared_ptr<SyncService> sync, Transition t) {
    warn("[VaultRotation] Commit answered with another generation rotation_id:{}", t.rotation_id.value_or(""));
    auto live = co_await live_generation(sync);
    if (!live) co_return fail(std::move(live.error()));
    // The server already holds the new vault even though the commit's answer named another one, so
    // the local side catches up and the caller gets the same "vault_meta" shape as from a normal
    // commit.
    if (live->vault_id == t.meta.vault_id) {
        if (auto st = co_await install_committed_generation(sync, t); !st) co_return fail(std::move(st.error()));
        info("[VaultRotation] Local generation installed vault_id:{}", live->vault_id);
        co_return json::Value{{"vault_meta", live->to_value()}};
    }
    if (live->vault_id != t.old_vault_id) {
        co_await set_aside_superseded(sync);
        co_return fail("Another rotation superseded this transition; enter the latest password");
    }
    // With the flag down, withdraw_held accepts the change again and the next commit repeats its
    // checks. The file is written before memory, so a failed write leaves both still marked as
    // committing.
    t.committing = false;
    if (auto st = co_await save_transition(sync, t); !st) co_return fail(std::move(st.error()));
    sync->set_rotation_transition(t);
    info("[VaultRotation] Commit not taken, change back to begun rotation_id:{}", t.rotation_id.value_or(""));
    // Still an error, although the state is consistent again: the commit that was asked for did
    // not happen.
    co_return fail("Unexpected committed generation");
}

}  // namespace detail

// Moves the local database to the generation the server has accepted. The account is checked
// before any write, as another account's data must not be re-keyed with these keys.
rt::Task<Status> install_committed_generation(std::shared_ptr<SyncService> sync, Transition t) {
    if (auto st = same_account(t.account, *sync, kAccountChanged); !st) co_return st;
    // The re-key writes: the database leaves query-only mode first, or a commit the server took would never
    // be installed here.
    auto job = [db = sync->db(), vault = sync->vault(), t = std::move(t)]() -> Status {
        // Both steps run in one job, in this order. t has been moved into the job, so nothing
        // after it may read t.
        if (auto st = db->set_query_only(false); !st) return st;
        return vault->rekey_database(t.old_key, t.new_key, t.meta);
    };
    if (auto st = co_await rt::spawn_blocking(std::move(job)); !st) co_return st;
    // The snapshot is changed and put back whole, so the fields not named here keep their values.
    // This happens only after the re-key succeeded; otherwise the state would claim a vault that
    // is not installed.
    auto status = cloud_state_snapshot(*sync);
    status.requires_password = false;
    status.rotating = false;
    sync->replace_cloud_state(std::move(status));
    sync->record_ticket(sync->take_ticket());
    co_return Status{};
}

// Tries the password on the file in two ways: first as the old one, which leads to a rollback,
// then as the new one, which gives the whole change. True means the new generation is installed;
// false means a rollback, or that neither attempt yielded a change.
rt::Task<Result<bool>> recover_transition(std::shared_ptr<SyncService> sync, std::string password) {
    vault::WipeOnExit wipe_password(password);
    auto path = transition_path(*sync->db());
    if (!path) co_return fail(std::move(path.error()));
    // Each job gets its own copy of the password and wipes it, while this coroutine keeps and
    // wipes the copy needed for the second attempt.
    auto old_job = [p = *path, pw = password]() mutable {
        vault::WipeOnExit wipe(pw);
        return open_old_recovery(p, pw);
    };
    auto old = co_await rt::spawn_blocking(std::move(old_job));
    if (!old) co_return fail(std::move(old.error()));
    // A password that opens the old side settles the matter here; the new side is not tried after
    // it, even if the rollback fails.
    if (*old) co_return co_await roll_back_with_old_password(sync, std::move(**old));
    auto new_job = [p = *path, pw = password]() mutable {
        vault::WipeOnExit wipe(pw);
        return open_transition_for_recovery(p, std::move(pw));
    };
    auto opened = co_await rt::spawn_blocking(std::move(new_job));
    if (!opened) co_return fail(std::move(opened.error()));
    if (!*opened) co_return false;
    Transition t = std::move(**opened);
    if (auto st = same_account(t.account, *sync, "Rotation belongs to a different account"); !st)
        co_return fail(std::move(st.error()));
    info("[VaultRotation] Recovering persisted transition committing:{} new_vault_id:{}", t.committing,
         t.meta.vault_id);
    // commit and abort look for the change in memory. Without this line commit would report that
    // no rotation is active, and abort would succeed without telling the server or removing the
    // file.
    sync->set_rotation_transition(t);
    auto settled = co_await settle_with_server(sync, std::move(t));
    // The file keeps the change for the next unlock; a copy left in memory would only hold the sync gate and
    // the lock command shut until a restart.
    if (!settled) sync->set_rotation_transition(std::nullopt);
    co_return settled;
}

// Takes the same way as abort. A change whose commit has started is refused and keeps its file, so
// that the next recovery can finish it.
rt::Task<Status> cancel_for_quit(std::shared_ptr<SyncService> sync) {
    auto lock = co_await sync->sync_lock().lock();
    co_return co_await withdraw_held(sync);
}

}  // namespace orv::vault_rotation
