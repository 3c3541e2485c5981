#include "flows/auto_sync.hpp"

#include <atomic>
#include <charconv>
#include <cstdlib>

#include "filelog/log.hpp"
#include "services/auth/auth_service.hpp"
#include "services/store/database.hpp"
#include "services/sync/entity_queue.hpp"
#include "services/sync/note_sync.hpp"
#include "services/sync/sync_gate.hpp"
#include "services/sync/sync_pull.hpp"
#include "services/sync/sync_push.hpp"
#include "services/sync/sync_service.hpp"

namespace orv::auto_sync {

using log::Level;

namespace {

constexpr std::string_view kLockedText = "file is not a database";

bool vault_locked(std::string_view text) { return text.find(kLockedText) != std::string_view::npos; }

rt::Task<void> repush_host(const CycleOps& ops, const Host& host, const std::string& token) {
    const bool is_delete = host.sync_status == 2;
    auto action = is_delete ? SyncAction::remove(WireEntityType::Host, host.id)
                            : SyncAction::upsert(WireEntity{WireHost::from_host(host)});
    auto pushed = co_await ops.push(std::move(action), token);
    if (!pushed) {
        log::at(Level::Warn, kLogTarget, "[AutoSync] Re-push failed host:{} error:{}", host.id,
                pushed.error().display());
        co_return;
    }
    log::at(Level::Info, kLogTarget, "[AutoSync] Re-push ok host:{} is_delete:{}", host.id, is_delete);
    if (auto st = ops.settle(host); !st)
        log::at(Level::Warn, kLogTarget, "[AutoSync] Host acknowledgement deferred host_id:{} error:{}", host.id,
                st.error());
}

rt::Task<void> repush_pending_hosts(const CycleOps& ops, const std::string& token) {
    auto hosts = ops.pending_hosts();
    if (!hosts) {
        if (vault_locked(hosts.error()))
            log::at(Level::Info, kLogTarget, "[AutoSync] pending-hosts probe deferred reason:vault_locked");
        else
            log::at(Level::Warn, kLogTarget, "[AutoSync] get_pending_hosts failed error:{}", hosts.error());
        co_return;
    }
    if (hosts->empty()) co_return;
    log::at(Level::Info, kLogTarget, "[AutoSync] Re-pushing {} pending host(s)", hosts->size());
    for (const auto& host : *hosts) co_await repush_host(ops, host, token);
}

void announce_pull(const CycleOps& ops) {
    ops.emit("sync:pullCompleted", json::Value(nullptr));
    auto settings = ops.user_settings();
    if (!settings) return;
    ops.emit("settings:changed", sync_service::settings_changed_payload(*settings));
}

// Steps up to the pull; the error text that ends the cycle, if any.
rt::Task<std::optional<std::string>> cycle_steps(const CycleOps& ops) {
    const auto token = ops.token();
    if (auto probe = co_await ops.probe(); !probe) co_return probe.error().display();
    if (auto gate = co_await ops.gate(); !gate) co_return gate.error().display();
    co_await repush_pending_hosts(ops, token);
    if (auto drained = co_await ops.drain_queues(); !drained)
        log::at(Level::Warn, kLogTarget, "[AutoSync] Entity queues deferred error:{}", drained.error());
    if (auto notes = co_await ops.sync_notes(token); !notes)
        log::at(Level::Warn, kLogTarget, "[AutoSync] sync_notes failed error:{}", notes.error().display());
    if (ops.pending_count() != 0) {
        log::at(Level::Info, kLogTarget, "[AutoSync] Skip pull - has pending changes");
        co_return std::nullopt;
    }
    log::at(Level::Info, kLogTarget, "[AutoSync] Executing pull...");
    auto pulled = co_await ops.pull(token);
    if (!pulled) {
        auto text = pulled.error().display();
        if (vault_locked(text))
            log::at(Level::Info, kLogTarget, "[AutoSync] pull deferred reason:vault_locked");
        else
            log::at(Level::Warn, kLogTarget, "[AutoSync] Pull failed: {}", text);
        co_return text;
    }
    log::at(Level::Info, kLogTarget, "[AutoSync] Pull completed successfully");
    announce_pull(ops);
    co_return std::nullopt;
}

std::atomic<bool> started{false};
// The last cycle ended on the locked vault: the next unlock runs one at once.
std::atomic<bool> waiting_for_key{false};

// Held for the length of a cycle, the timed ones and those run at once alike.
rt::AsyncMutex& cycle_lock() {
    static rt::AsyncMutex lock;
    return lock;
}

rt::Task<void> locked_cycle(CycleOps ops) {
    auto held = co_await cycle_lock().lock();
    if (!held) co_return;
    (void)co_await run_cycle(ops);
}

}  // namespace

CycleOps default_ops(std::shared_ptr<SyncService> sync) {
    CycleOps ops;
    auto auth = sync->auth();
    auto db = sync->db();
    ops.signed_in = [auth] { return auth->api_context().has_value(); };
    ops.token = [auth] { return sync_service::auth_token(*auth).value_or(""); };
    ops.probe = [sync] { return vault_rotation::probe_generation(sync); };
    ops.gate = [sync] { return vault_rotation::sync_gate(sync); };
    ops.pending_hosts = [db] { return db->get_pending_hosts(); };
    ops.push = [sync](SyncAction action, std::string token) {
        std::vector<SyncAction> batch{std::move(action)};
        return sync_service::push(sync, std::move(batch), std::move(token));
    };
    ops.settle = [db](const Host& host) { return db->settle_pushed_host(host); };
    ops.drain_queues = [sync] { return vault_coverage::drain_entity_queue(sync); };
    ops.sync_notes = [sync](std::string token) { return sync_service::sync_notes(sync, std::move(token)); };
    ops.pending_count = [sync] { return sync->state().pending_count; };
    ops.pull = [sync](std::string token) { return sync_service::pull(sync, std::move(token)); };
    ops.user_settings = [db] { return db->list_user_settings(); };
    ops.emit = [sync](std::string_view event, const json::Value& payload) {
        sync_service::emit_logged(*sync, event, payload);
    };
    return ops;
}

rt::Task<std::optional<std::string>> run_cycle(const CycleOps& ops) {
    if (!ops.signed_in()) co_return std::nullopt;
    auto failed = co_await cycle_steps(ops);
    waiting_for_key = failed && vault_locked(*failed);
    if (failed) {
        if (vault_locked(*failed))
            log::at(Level::Info, kLogTarget, "[AutoSync] cycle deferred reason:vault_locked");
        else
            log::at(Level::Warn, kLogTarget, "[AutoSync] Error: {}", *failed);
    }
    co_return failed;
}

rt::Task<void> run(CycleOps ops, rt::Duration interval) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(interval).count();
    log::at(Level::Info, kLogTarget, "[AutoSync] Starting service (interval: {}s)", seconds);
    // Fixed rate on the monotonic clock: a suspended machine does not owe a burst of cycles on waking.
    auto due = std::chrono::steady_clock::now();
    for (;;) {
        co_await locked_cycle(ops);
        due += interval;
        const auto now = std::chrono::steady_clock::now();
        if (due > now) co_await rt::sleep(due - now);
    }
}

rt::Duration interval_from_env() {
    const char* text = std::getenv("ORVTERMINAL_TEST_SYNC_INTERVAL_MS");
    if (text == nullptr || *text == '\0') return kInterval;
    std::int64_t ms = 0;
    const auto* end = text + std::char_traits<char>::length(text);
    auto [ptr, ec] = std::from_chars(text, end, ms);
    if (ec != std::errc() || ptr != end || ms <= 0) return kInterval;
    return std::chrono::milliseconds(ms);
}

void start(const AppState& state) {
    if (!state.sync || started.exchange(true)) return;
    rt::spawn(run(default_ops(state.sync), interval_from_env()));
}

void run_soon(const AppState& state) {
    if (!state.sync) return;
    log::at(Level::Info, kLogTarget, "[AutoSync] Cycle asked for now");
    rt::spawn(locked_cycle(default_ops(state.sync)));
}

bool take_pull_waiting_for_key() { return waiting_for_key.exchange(false); }

bool run_if_waiting_for_key(const AppState& state) {
    if (!take_pull_waiting_for_key()) return false;
    log::at(Level::Info, kLogTarget, "[AutoSync] Unlocked with a pull waiting for the key");
    run_soon(state);
    return true;
}

rt::Task<void> run_now(const AppState& state) {
    if (!state.sync) co_return;
    co_await locked_cycle(default_ops(state.sync));
}

}  // namespace orv::auto_sync
