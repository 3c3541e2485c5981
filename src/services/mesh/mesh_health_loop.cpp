/*
 * Keeps a running mesh in order by repeating one pass until it is stopped or the service is gone.
 * A pass refreshes the peer keys the SSH server accepts, from the database or from a mirror file,
 * then re-publishes this device's own record if it has vanished, and last tends the inbound
 * listener, its port forward and the published serving state. HealthLoopState carries misses,
 * attempts and back-off times from pass to pass, while flags seen by others are kept in the
 * service under its inner lock. Separately, a hook answers an unknown peer key with a pull and a
 * key refresh outside the loop's rhythm.
 */
#include "services/mesh/mesh_health_loop.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "filelog/log.hpp"
#include "services/mesh/authorized_set.hpp"
#include "services/mesh/enrollment_record.hpp"
#include "services/mesh/mesh_incoming.hpp"
#include "services/mesh/mesh_service.hpp"
#include "services/mesh/self_host.hpp"
#include "services/mesh_daemon/local_api.hpp"
#include "services/mesh_daemon/local_api_records.hpp"
#include "services/mesh_ssh/enrollment_outbox.hpp"
#include "services/mesh_ssh/identity.hpp"
#include "services/mesh_ssh/mesh_ssh_server.hpp"
#include "services/store/database.hpp"
#include "services/sync/sync_pull.hpp"
#include "services/sync/sync_push.hpp"
#include "services/sync/sync_service.hpp"

namespace orv::mesh_service {
namespace {

namespace identity = mesh_ssh::identity;
using Clock = std::chrono::steady_clock;
constexpr std::string_view kTarget = "orvantix_terminal::services::mesh_service";

template <typename... Args>
void at(log::Level level, fmt::format_string<Args...> f, Args&&... args) {
    log::at(level, kTarget, f, std::forward<Args>(args)...);
}

// An unreadable opt-out counts as opted out, so a read error does not bring in platform keys the
// user may have refused.
bool local_opt_out(const std::filesystem::path& folder) {
    return identity::read_platform_opt_out(folder).value_or(true);
}

// The account's mesh keys from the database, composed with this device's own row and opt-out.
Result<AuthorizedSet> read_authorized(std::shared_ptr<Database> db, std::string account,
                                      std::optional<std::string> host_id, std::filesystem::path folder) {
    // Runs right here, on the calling thread, and reads the database and files. Both callers
    // therefore wrap this function in spawn_blocking.
    auto job = [db, account, host_id, folder]() -> Result<AuthorizedSet> {
        // A failure and not an empty set: the difference decides whether
        // classify_authorized_refresh is given an error or a genuinely empty list.
        if (!db) return fail("no local database");
        auto extras = db->list_mesh_host_extras(account);
        if (!extras) return fail(extras.error());
        // Without a host id this device's own row cannot be told apart. The devices' keys are
        // still served, the platform keys are left out, and health_pass draws no conclusion about
        // the self record.
        if (!host_id) {
            auto assembled = assemble_authorized_keys(extras->devices, {}, "");
            return AuthorizedSet{std::move(assembled.keys), assembled.device_keys, 0, false};
        }
        return compose_authorized_set(extras->devices, extras->platform_keys, *host_id, local_opt_out(folder));
    };
    return job();
}

void apply_keys(MeshService& mesh, HealthLoopState& s, AuthorizedRefresh refresh, const std::filesystem::path& folder,
                const std::string& account) {
    // Remembered before the branches change the flag, so that entering and leaving the fallback
    // are each logged once and not on every pass.
    const bool was_fallback = s.serving_from_fallback;
    std::vector<std::string> keys;
    if (auto* db = std::get_if<FromDatabase>(&refresh)) {
        // Must come before the keys are moved out below, or the mirror would be written from a
        // moved-from list.
        identity::write_authorized_pubkeys_mirror(folder, account, db->keys);
        if (was_fallback) at(log::Level::Info, "[Mesh] authorized refresh recovered source:db n:{}", db->keys.size());
        keys = std::move(db->keys);
        s.serving_from_fallback = false;
    } else if (auto* mirror = std::get_if<FromMirror>(&refresh)) {
        if (!was_fallback)
            at(log::Level::Info, "[Mesh] authorized refresh serving:mirror reason:vault_locked n:{}",
               mirror->keys.size());
        keys = std::move(mirror->keys);
        s.serving_from_fallback = true;
    } else if (std::holds_alternative<MirrorAbsent>(refresh)) {
        if (!was_fallback)
            at(log::Level::Info,
               "[Mesh] authorized refresh empty reason:vault_locked mirror:absent — inbound stays closed until unlock");
        // Counts as fallback although no keys are served: the database was not read, so
        // health_pass must not take the self record for missing.
        s.serving_from_fallback = true;
    } else {
        s.serving_from_fallback = false;
    }
    // Reached from every branch. With no mirror, or in the last branch, the list is still empty
    // and replaces what the server accepted before.
    mesh.ssh_server()->set_authorized_pubkeys(std::move(keys));
}

void log_summary(HealthLoopState& s, const AuthorizedSet& set, bool opt_out) {
    auto now = std::make_tuple(set.device_keys, set.platform_keys, opt_out, set.self_present);
    // The pass repeats constantly, so the line is written only when a count, the opt-out or the
    // presence of the own row differs from the last time.
    if (s.last_summary == now) return;
    s.last_summary = now;
    if (auto line = authorized_set_summary(set.device_keys, set.platform_keys, opt_out, set.self_present,
                                           s.host_id.value_or("")))
        at(log::Level::Info, "[Mesh] {}", *line);
}

rt::Task<void> heal_self_record(std::shared_ptr<MeshService> mesh, HealthLoopState& s, bool self_present) {
    const auto now = Clock::now();
    // One miss is tolerated, since the row may just be late in the mirror. The first pass without
    // it sets self_misses to 1 and does nothing; the second makes it 2 and publishes; later ones
    // wait for self_next_attempt. Seeing the row once clears all three values.
    if (self_present) {
        s.self_misses = s.self_attempts = 0;
        s.self_next_attempt.reset();
    } else if (++s.self_misses >= 2 && (!s.self_next_attempt || now >= *s.self_next_attempt)) {
        if (auto self = running_self_inputs(*mesh)) {
            at(log::Level::Warn, "[Mesh] self record missing from sync mirror — re-publishing attempt:{}",
               s.self_attempts + 1);
            auto outcome = co_await self_push(mesh, std::move(*self));
            // The row is being deleted on purpose, so publishing it again would work against that.
            // The flag makes health_pass skip this function from now on.
            if (outcome == SelfPushOutcome::PendingDelete) {
                s.self_heal_suspended = true;
                s.self_misses = s.self_attempts = 0;
                s.self_next_attempt.reset();
                at(log::Level::Info, "[Mesh] self row pending delete — self-heal suspended for this mesh session");
            } else {
                // The delay comes from the attempts made before this one and runs from the start
                // of the call, not from the end of the push.
                s.self_next_attempt = now + repair_backoff(s.self_attempts);
                // Counted even when the push went through, because only the row's return to the
                // mirror proves success and resets the count.
                ++s.self_attempts;
                if (outcome == SelfPushOutcome::NotPublished)
                    at(log::Level::Warn, "[Mesh] self record re-publication did not reach cloud sync");
            }
        }
    }
    // Turns true with the third attempt that brought no row back, and false as soon as the row is
    // seen. The flag is written, and a line logged, only on a change.
    const bool failing = s.self_attempts >= 3;
    std::lock_guard l(mesh->inner_lock());
    auto& in = mesh->inner();
    if (in.state.kind != MeshState::Kind::Running || in.self_publish_failing == failing) co_return;
    in.self_publish_failing = failing;
    if (failing)
        at(log::Level::Error, "[Mesh] self record still missing after {} re-publication attempts — surfacing warning",
           3);
    else
        at(log::Level::Info, "[Mesh] self record publication recovered");
}

void reset_inbound(HealthLoopState& s) {
    s.inbound_misses = s.inbound_attempts = 0;
    s.inbound_next_attempt.reset();
}

mesh_ssh::ListenerHealth health_of(MeshService& mesh) { return mesh.ssh_server()->listener_health(); }

bool serving_now(MeshService& mesh) { return health_of(mesh).state == mesh_ssh::ListenerHealth::State::Serving; }

// A serving listener: the daemon's port-22 forward is pointed back at it when it names anything else.
rt::Task<void> repair_forward(std::shared_ptr<MeshService> mesh) {
    // Waiting for the operation lock can take a while, so both the wish to serve and the
    // listener's health are read again once it is held. It stays held until the forward is set, so
    // that the address does not go stale in between.
    auto guard = co_await mesh->op_lock().lock();
    if (!guard || !inbound_desired(*mesh)) co_return;
    const auto health = health_of(*mesh);
    if (health.state != mesh_ssh::ListenerHealth::State::Serving || !health.address) co_return;
    const auto expected = health.address->text();
    const auto client = local_api_client(*mesh);
    auto body = co_await mesh_daemon::localapi_request(client, "GET", "/localapi/v0/serve-config");
    // If the configuration cannot be fetched or read, the forward is left as it is; the next pass
    // tries again.
    if (!body) co_return;
    auto config = mesh_daemon::read_serve_config(*body);
    if (!config) co_return;
    // Stays empty when port 22 has no entry or the entry has no forward. Empty differs from any
    // address, so a missing forward is repaired like a wrong one.
    std::optional<std::string> current;
    if (auto it = config->tcp.find(kMeshSshPort); it != config->tcp.end()) current = it->second.tcp_forward;
    if (current == expected) co_return;
    at(log::Level::Warn, "[Mesh] serve-config drift tailnet:22 → {} expected:{} — re-pointing",
       current ? fmt::format("Some(\"{}\")", *current) : std::string("None"), expected);
    if (auto pointed = co_await mesh_daemon::set_tcp_forward(client, kMeshSshPort, expected); !pointed)
        at(log::Level::Warn, "[Mesh] serve-config re-point failed err:{}", pointed.error().display());
}

// A listener that is not serving: re-armed from the second bad pass on, no sooner than the back-off allows.
// True when the re-arm failed, so that the serving state is published again.
rt::Task<bool> rearm_if_due(std::shared_ptr<MeshService> mesh, HealthLoopState& s,
                            const mesh_ssh::ListenerHealth& health) {
    const auto now = Clock::now();
    // The increment is part of the test and happens on every bad pass, also on those the back-off
    // holds back.
    if (++s.inbound_misses < 2 || (s.inbound_next_attempt && now < *s.inbound_next_attempt)) co_return false;
    at(log::Level::Warn, "[Mesh] inbound listener not serving health:{} — re-arming attempt:{}", health.text(),
       s.inbound_attempts + 1);
    auto armed = co_await rearm_inbound_listener(mesh);
    if (armed) {
        // Success may come without an address; the counters are reset all the same and only the
        // log line is left out.
        if (*armed) at(log::Level::Info, "[Mesh] inbound listener re-armed bound:{}", (*armed)->text());
        reset_inbound(s);
        co_return false;
    }
    // The delay uses the count before the increment: the first failure waits repair_backoff(0),
    // the second repair_backoff(1).
    s.inbound_next_attempt = now + repair_backoff(s.inbound_attempts);
    ++s.inbound_attempts;
    at(log::Level::Warn, "[Mesh] inbound listener re-arm failed err:{}", armed.error().display());
    co_return true;
}

void note_serve_failing(MeshService& mesh, const HealthLoopState& s) {
    // Called after the repair in the same pass, so the third failed re-arm raises the flag at
    // once, and a reset count lowers it at once.
    const bool failing = s.inbound_attempts >= 3;
    std::lock_guard l(mesh.inner_lock());
    auto& in = mesh.inner();
    if (in.state.kind != MeshState::Kind::Running || !in.accepting_incoming || in.serve_failing == failing) return;
    in.serve_failing = failing;
    if (failing)
        at(log::Level::Error, "[Mesh] inbound listener still down after {} re-arm attempts — surfacing warning", 3);
    else
        at(log::Level::Info, "[Mesh] inbound listener serving recovered");
}

// Peers see whether this device serves: published when it changed, or again after a failed re-arm while the
// record still says not serving (with a fresh timestamp).
rt::Task<void> publish_serving(std::shared_ptr<MeshService> mesh, bool reassert) {
    // Read anew instead of taken from the pass, because a re-arm may have brought the listener
    // back since.
    const bool serving = serving_now(*mesh);
    {
        std::lock_guard l(mesh->inner_lock());
        auto& in = mesh->inner();
        if (in.state.kind != MeshState::Kind::Running || !in.accepting_incoming) co_return;
        // Three states: nothing published, true or false. An empty value equals neither, so the
        // first state is published even when it is "not serving".
        const auto published = in.published_serving;
        const bool refresh = reassert && published == false;
        if (published == serving && !refresh) co_return;
        // Marks the state as unpublished. If no self inputs are available below, it stays that way
        // and the next pass publishes again.
        if (refresh) in.published_serving.reset();
    }
    // Outside the block above, so that the mutex is free before the coroutine suspends.
    auto self = running_self_inputs(*mesh);
    if (!self) co_return;
    at(log::Level::Info, "[Mesh] publishing serving state serving:{} reassert:{}", serving, reassert);
    (void)co_await self_push(mesh, std::move(*self));
}

rt::Task<void> tend_inbound(std::shared_ptr<MeshService> mesh, HealthLoopState& s) {
    if (!inbound_desired(*mesh)) {
        reset_inbound(s);
        std::lock_guard l(mesh->inner_lock());
        auto& in = mesh->inner();
        // note_serve_failing returns early in these very states and would leave the flag set, so
        // it is cleared here. If inbound is unwanted for another reason, the flag is kept.
        if (in.serve_failing && (in.state.kind != MeshState::Kind::Running || !in.accepting_incoming)) {
            in.serve_failing = false;
            at(log::Level::Info, "[Mesh] cleared stranded serve_failing flag (inbound no longer desired)");
        }
        co_return;
    }
    bool reassert = false;
    const auto health = health_of(*mesh);
    if (health.state == mesh_ssh::ListenerHealth::State::Serving) {
        reset_inbound(s);
        co_await repair_forward(mesh);
    } else {
        reassert = co_await rearm_if_due(mesh, s, health);
    }
    // Order matters: the repair changes the attempt count this reads, and publishing comes last so
    // that peers learn the state after the repair.
    note_serve_failing(*mesh, s);
    co_await publish_serving(mesh, reassert);
}

// The unknown key's refresh: one pull, then the keys from the database (never an empty list, never the mirror).
rt::Task<void> unknown_pubkey_refresh(std::shared_ptr<MeshService> mesh, std::string account, std::uint64_t epoch) {
    // The account name alone would still match after a sign-out and a new sign-in to the same
    // account; the generation recorded at the start tells the two apart.
    auto same = [&] {
        auto bound = mesh->paths()->current_account_id();
        return bound && *bound == account && mesh->account_generation() == epoch;
    };
    if (!same()) co_return;
    at(log::Level::Info, "[Mesh] unknown peer pubkey — on-demand sync pull + authorized refresh");
    if (auto sync = mesh->sync()) {
        auto token = sync->auth() ? sync_service::auth_token(*sync->auth()) : std::nullopt;
        // A failed pull does not end the refresh, since the database may already hold the key from
        // an earlier sync.
        if (auto pulled = co_await sync_service::pull(sync, token.value_or("")); !pulled)
            at(log::Level::Info, "[Mesh] on-demand pull deferred err:{} (non-fatal)", pulled.error().display());
    }
    const auto folder = mesh_state_dir(*mesh->paths());
    auto job = [mesh, account, folder]() -> std::vector<std::string> {
        auto id = identity::load_or_create_host_id(folder);
        auto set = read_authorized(mesh->db(), account, id ? std::optional(*id) : std::nullopt, folder);
        // An empty result stands for failure and makes the last step keep the server's present
        // keys.
        if (!set) return {};
        if (id)
            if (auto line = authorized_set_summary(set->device_keys, set->platform_keys, local_opt_out(folder),
                                                   set->self_present, *id))
                at(log::Level::Info, "[Mesh] {}", *line);
        return std::move(set->keys);
    };
    auto keys = co_await rt::spawn_blocking(std::move(job));
    auto guard = co_await mesh->op_lock().lock();
    // Tested again under the lock: the pull and the read took time, and keys of a former account
    // must not be installed for the present one.
    if (same() && !keys.empty()) mesh->ssh_server()->set_authorized_pubkeys(std::move(keys));
}

void on_unknown_pubkey(const std::weak_ptr<MeshService>& weak) {
    auto mesh = weak.lock();
    if (!mesh) return;
    auto account = mesh->paths()->current_account_id();
    if (!account) return;
    // The error-code form does not throw; a path that cannot be examined counts as absent, and the
    // refresh goes ahead.
    std::error_code ec;
    if (std::filesystem::exists(mesh_state_dir(*mesh->paths()) / mesh_ssh::enrollment_outbox::kEnrollmentFile, ec))
        return;
    // Spawned so that the hook returns at once instead of waiting for a network pull.
    rt::spawn(unknown_pubkey_refresh(mesh, *account, mesh->account_generation()));
}

rt::Task<void> run_health_loop(std::weak_ptr<MeshService> weak, std::chrono::milliseconds period,
                               rt::CancelToken stop) {
    using namespace boost::asio::experimental::awaitable_operators;
    HealthLoopState state;
    // A copy of the token goes into the state so that health_pass can notice a stop in the middle
    // of a pass.
    state.stop = stop;
    // The host id is loaded once for the loop's lifetime. If that fails it stays empty, and no
    // pass checks or heals the self record.
    if (auto mesh = weak.lock()) {
        const auto folder = mesh_state_dir(*mesh->paths());
        auto job = [folder]() -> std::optional<std::string> {
            auto id = identity::load_or_create_host_id(folder);
            return id ? std::optional(*id) : std::nullopt;
        };
        state.host_id = co_await rt::spawn_blocking(std::move(job));
    }
    while (!stop.is_cancelled()) {
        {
            // The strong pointer lives only in this block. Held through the sleep, it would keep
            // the service alive for as long as the loop runs.
            auto mesh = weak.lock();
            if (!mesh) co_return;
            co_await health_pass(mesh, state);
        }
        // Ends with whichever comes first, so a stop takes effect without waiting out the period.
        co_await rt::on_strand(rt::sleep(period) || stop.cancelled());
    }
}

}  // namespace

rt::Task<void> health_pass(std::shared_ptr<MeshService> mesh, HealthLoopState& s) {
    auto account = mesh->paths()->current_account_id();
    if (!account) {
        // Without an account nobody may come in, so the keys of the last one are withdrawn at
        // once, without a database read.
        mesh->ssh_server()->set_authorized_pubkeys({});
        co_return;
    }
    const auto folder = mesh_state_dir(*mesh->paths());
    auto job = [db = mesh->db(), account = *account, host = s.host_id, folder] {
        return read_authorized(db, account, host, folder);
    };
    auto read = co_await rt::spawn_blocking(std::move(job));
    // A stop may have come during the read; going on would put keys back into a server that is
    // being shut down.
    if (s.stop.is_cancelled()) co_return;
    // Empty means unknown, not missing: a failed read or an absent host id must not count as a
    // miss.
    std::optional<bool> self_present;
    if (read && s.host_id) {
        self_present = read->self_present;
        log_summary(s, *read, local_opt_out(folder));
    }
    apply_keys(*mesh, s, classify_authorized_refresh(read, folder, *account), folder, *account);
    // Healing needs an answer from the database itself. The inbound side below is tended in every
    // case, also while keys come from the mirror.
    if (!s.serving_from_fallback && self_present && !s.self_heal_suspended)
        co_await heal_self_record(mesh, s, *self_present);
    co_await tend_inbound(mesh, s);
}

std::optional<rt::CancelToken> start_health_task(std::shared_ptr<MeshService> mesh, std::chrono::milliseconds period) {
    // Without a database there is nothing to refresh from, so no loop is started and the caller
    // gets no token. Otherwise cancelling the returned token is how the loop is stopped.
    if (!mesh->db()) return std::nullopt;
    std::weak_ptr<MeshService> weak = mesh;
    rt::CancelToken stop;
    rt::spawn(run_health_loop(weak, period, stop));
    return stop;
}

void install_unknown_pubkey_hook(const std::shared_ptr<MeshService>& mesh) {
    // The hook is stored in the server reached through this mesh; a strong pointer in it would
    // keep the mesh alive for as long as the hook is installed.
    std::weak_ptr<MeshService> weak = mesh;
    mesh->ssh_server()->set_unknown_pubkey_hook([weak] { on_unknown_pubkey(weak); });
}

}  // namespace orv::mesh_service
