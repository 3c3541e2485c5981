#include "services/mesh/mesh_health_loop.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "filelog/log.hpp"
#include "services/mesh/authorized_set.hpp"
#include "services/mesh/enrollment_record.hpp"
#include "services/mesh/mesh_service.hpp"
#include "services/mesh/self_host.hpp"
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

bool local_opt_out(const std::filesystem::path& folder) {
    return identity::read_platform_opt_out(folder).value_or(true);
}

// The account's mesh keys from the database, composed with this device's own row and opt-out.
Result<AuthorizedSet> read_authorized(std::shared_ptr<Database> db, std::string account,
                                      std::optional<std::string> host_id, std::filesystem::path folder) {
    auto job = [db, account, host_id, folder]() -> Result<AuthorizedSet> {
        auto extras = db->list_mesh_host_extras(account);
        if (!extras) return fail(extras.error());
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
    const bool was_fallback = s.serving_from_fallback;
    std::vector<std::string> keys;
    if (auto* db = std::get_if<FromDatabase>(&refresh)) {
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
        s.serving_from_fallback = true;
    } else {
        s.serving_from_fallback = false;
    }
    mesh.ssh_server()->set_authorized_pubkeys(std::move(keys));
}

void log_summary(HealthLoopState& s, const AuthorizedSet& set, bool opt_out) {
    auto now = std::make_tuple(set.device_keys, set.platform_keys, opt_out, set.self_present);
    if (s.last_summary == now) return;
    s.last_summary = now;
    if (auto line = authorized_set_summary(set.device_keys, set.platform_keys, opt_out, set.self_present,
                                           s.host_id.value_or("")))
        at(log::Level::Info, "[Mesh] {}", *line);
}

rt::Task<void> heal_self_record(std::shared_ptr<MeshService> mesh, HealthLoopState& s, bool self_present) {
    const auto now = Clock::now();
    if (self_present) {
        s.self_misses = s.self_attempts = 0;
        s.self_next_attempt.reset();
    } else if (++s.self_misses >= 2 && (!s.self_next_attempt || now >= *s.self_next_attempt)) {
        if (auto self = running_self_inputs(*mesh)) {
            at(log::Level::Warn, "[Mesh] self record missing from sync mirror — re-publishing attempt:{}",
               s.self_attempts + 1);
            auto outcome = co_await self_push(mesh, std::move(*self));
            if (outcome == SelfPushOutcome::PendingDelete) {
                s.self_heal_suspended = true;
                s.self_misses = s.self_attempts = 0;
                s.self_next_attempt.reset();
                at(log::Level::Info, "[Mesh] self row pending delete — self-heal suspended for this mesh session");
            } else {
                s.self_next_attempt = now + repair_backoff(s.self_attempts);
                ++s.self_attempts;
                if (outcome == SelfPushOutcome::NotPublished)
                    at(log::Level::Warn, "[Mesh] self record re-publication did not reach cloud sync");
            }
        }
    }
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

// The unknown key's refresh: one pull, then the keys from the database (never an empty list, never the mirror).
rt::Task<void> unknown_pubkey_refresh(std::shared_ptr<MeshService> mesh, std::string account, std::uint64_t epoch) {
    auto same = [&] {
        auto bound = mesh->paths()->current_account_id();
        return bound && *bound == account && mesh->account_generation() == epoch;
    };
    if (!same()) co_return;
    at(log::Level::Info, "[Mesh] unknown peer pubkey — on-demand sync pull + authorized refresh");
    if (auto sync = mesh->sync()) {
        auto token = sync->auth() ? sync_service::auth_token(*sync->auth()) : std::nullopt;
        if (auto pulled = co_await sync_service::pull(sync, token.value_or("")); !pulled)
            at(log::Level::Info, "[Mesh] on-demand pull deferred err:{} (non-fatal)", pulled.error().display());
    }
    const auto folder = mesh_state_dir(*mesh->paths());
    auto job = [mesh, account, folder]() -> std::vector<std::string> {
        auto id = identity::load_or_create_host_id(folder);
        auto set = read_authorized(mesh->db(), account, id ? std::optional(*id) : std::nullopt, folder);
        if (!set) return {};
        if (id)
            if (auto line = authorized_set_summary(set->device_keys, set->platform_keys, local_opt_out(folder),
                                                   set->self_present, *id))
                at(log::Level::Info, "[Mesh] {}", *line);
        return std::move(set->keys);
    };
    auto keys = co_await rt::spawn_blocking(std::move(job));
    auto guard = co_await mesh->op_lock().lock();
    if (same() && !keys.empty()) mesh->ssh_server()->set_authorized_pubkeys(std::move(keys));
}

void on_unknown_pubkey(const std::weak_ptr<MeshService>& weak) {
    auto mesh = weak.lock();
    if (!mesh) return;
    auto account = mesh->paths()->current_account_id();
    if (!account) return;
    std::error_code ec;
    if (std::filesystem::exists(mesh_state_dir(*mesh->paths()) / mesh_ssh::enrollment_outbox::kEnrollmentFile, ec))
        return;
    rt::spawn(unknown_pubkey_refresh(mesh, *account, mesh->account_generation()));
}

rt::Task<void> run_health_loop(std::weak_ptr<MeshService> weak, std::chrono::milliseconds period,
                               rt::CancelToken stop) {
    using namespace boost::asio::experimental::awaitable_operators;
    HealthLoopState state;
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
            auto mesh = weak.lock();
            if (!mesh) co_return;
            co_await health_pass(mesh, state);
        }
        co_await (rt::sleep(period) || stop.cancelled());
    }
}

}  // namespace

rt::Task<void> health_pass(std::shared_ptr<MeshService> mesh, HealthLoopState& s) {
    auto account = mesh->paths()->current_account_id();
    if (!account) {
        mesh->ssh_server()->set_authorized_pubkeys({});
        co_return;
    }
    const auto folder = mesh_state_dir(*mesh->paths());
    auto job = [db = mesh->db(), account = *account, host = s.host_id, folder] {
        return read_authorized(db, account, host, folder);
    };
    auto read = co_await rt::spawn_blocking(std::move(job));
    std::optional<bool> self_present;
    if (read && s.host_id) {
        self_present = read->self_present;
        log_summary(s, *read, local_opt_out(folder));
    }
    apply_keys(*mesh, s, classify_authorized_refresh(read, folder, *account), folder, *account);
    if (!s.serving_from_fallback && self_present && !s.self_heal_suspended)
        co_await heal_self_record(mesh, s, *self_present);
}

std::optional<rt::CancelToken> start_health_task(std::shared_ptr<MeshService> mesh, std::chrono::milliseconds period) {
    if (!mesh->db()) return std::nullopt;
    std::weak_ptr<MeshService> weak = mesh;
    mesh->ssh_server()->set_unknown_pubkey_hook([weak] { on_unknown_pubkey(weak); });
    rt::CancelToken stop;
    rt::spawn(run_health_loop(weak, period, stop));
    return stop;
}

}  // namespace orv::mesh_service
