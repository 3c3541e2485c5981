#include "services/mesh/authority_refresh.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <mutex>

#include "filelog/log.hpp"
#include "services/mesh/enrollment_record.hpp"
#include "services/mesh/mesh_heartbeat.hpp"
#include "services/mesh/mesh_incoming.hpp"
#include "services/mesh/mesh_service.hpp"
#include "services/mesh_ssh/identity.hpp"
#include "services/mesh_ssh/mesh_ssh_server.hpp"

namespace orv {

using Clock = AuthorityKeyCache::Clock;
namespace {
constexpr std::string_view kTarget = "orvantix_terminal::services::mesh_service";

std::chrono::milliseconds since(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from);
}
}  // namespace

void AuthorityKeyCache::clear() {
    keys_.clear();
    stamp_.reset();
}

bool AuthorityKeyCache::stale(Clock::time_point at) const { return !stamp_ || since(*stamp_, at) >= validity_; }

std::vector<std::string> AuthorityKeyCache::current(Clock::time_point now) {
    if (stale(now)) clear();
    return keys_;
}

std::chrono::milliseconds AuthorityKeyCache::next_sleep(Clock::time_point now) const {
    if (!stamp_) return period_;
    const auto left = validity_ - since(*stamp_, now);
    return std::clamp(left, std::chrono::milliseconds(0), period_);
}

std::vector<std::string> AuthorityKeyCache::update(AuthorityOutcome heartbeat, const mesh_broker::KeyFetch& fetch,
                                                   Clock::time_point at) {
    if (heartbeat == AuthorityOutcome::Confirmed && fetch.keys) {
        keys_ = *fetch.keys;
        stamp_ = at;
    } else if (heartbeat == AuthorityOutcome::Denied || (!fetch.keys && fetch.definitive)) {
        clear();
    } else {
        if (fetch.keys)
            std::erase_if(keys_, [&](const std::string& k) {
                return std::find(fetch.keys->begin(), fetch.keys->end(), k) == fetch.keys->end();
            });
        if (stale(at)) clear();
    }
    return keys_;
}

namespace mesh_service {
namespace {

bool read_opt_out(const std::filesystem::path& folder) {
    return mesh_ssh::identity::read_platform_opt_out(folder).value_or(true);
}

// The two operations of one round, finished as they come.
struct Round {
    std::mutex m;
    std::optional<AuthorityOutcome> heartbeat;
    std::optional<mesh_broker::KeyFetch> fetch;
    rt::Watch<int> changed{0};

    void note() { changed.set(changed.get() + 1); }
};

struct Refresh {
    std::weak_ptr<MeshService> weak;
    std::shared_ptr<MeshBroker> broker;
    std::string account;
    std::uint64_t generation = 0;
    AuthorityKeyCache cache;
    std::optional<bool> previous_opt_out;
    bool cycle_opt_out = true;
    bool sticky_opt_out_changed = false;

    bool owner_holds(MeshService& mesh) const {
        auto bound = mesh.paths()->current_account_id();
        return bound && *bound == account && mesh.account_generation() == generation;
    }
    std::filesystem::path folder(MeshService& mesh) const { return mesh_state_dir(*mesh.paths()); }

    // One list to the server, empty once the opt-out changed during the step, and only for the owner.
    void apply(MeshService& mesh, std::vector<std::string> keys) {
        if (read_opt_out(folder(mesh)) != cycle_opt_out) sticky_opt_out_changed = true;
        if (sticky_opt_out_changed) keys.clear();
        if (owner_holds(mesh)) mesh.ssh_server()->set_authorized_pubkeys(std::move(keys));
    }

    rt::Task<void> tick(std::shared_ptr<MeshService> mesh, bool serving, std::shared_ptr<bool> beat_ok) {
        using namespace boost::asio::experimental::awaitable_operators;
        sticky_opt_out_changed = false;
        const auto start = Clock::now();
        const auto deadline = start + cache.next_sleep(start);
        auto round = std::make_shared<Round>();
        auto beat = [](std::shared_ptr<Round> r, rt::Task<AuthorityOutcome> t) -> rt::Task<void> {
            auto outcome = co_await std::move(t);
            {
                std::lock_guard l(r->m);
                r->heartbeat = outcome;
            }
            r->note();
        };
        auto fetch = [](std::shared_ptr<Round> r, std::shared_ptr<MeshBroker> b, bool opt_out) -> rt::Task<void> {
            auto keys = co_await mesh_broker::fetch_pubkeys(*b, opt_out);
            {
                std::lock_guard l(r->m);
                r->fetch = std::move(keys);
            }
            r->note();
        };
        rt::spawn(beat(round, authority_heartbeat(broker, folder(*mesh), account, serving, cycle_opt_out, beat_ok)));
        rt::spawn(fetch(round, broker, cycle_opt_out));
        bool have_beat = false, have_fetch = false;
        std::uint64_t seen = 0;
        while (!(have_beat && have_fetch)) {
            const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
            auto woke = co_await rt::on_strand(round->changed.changed(seen) ||
                                               rt::sleep(std::chrono::duration_cast<rt::Duration>(left)));
            if (woke.index() == 1) {
                apply(*mesh, cache.current(Clock::now()));
                break;
            }
            seen = round->changed.version();
            std::optional<AuthorityOutcome> hb;
            std::optional<mesh_broker::KeyFetch> keys;
            {
                std::lock_guard l(round->m);
                hb = round->heartbeat;
                keys = round->fetch;
            }
            const bool news = (hb && !have_beat) || (keys && !have_fetch);
            have_beat = hb.has_value();
            have_fetch = keys.has_value();
            if (!news) continue;
            const auto at = have_beat && have_fetch ? start : Clock::now();
            apply(*mesh,
                  cache.update(hb.value_or(AuthorityOutcome::Unreachable), keys.value_or(mesh_broker::KeyFetch{}), at));
        }
        if (sticky_opt_out_changed) cache.clear();
    }
};

rt::Task<void> run_refresh(std::shared_ptr<Refresh> r, rt::CancelToken stop) {
    using namespace boost::asio::experimental::awaitable_operators;
    for (;;) {
        if (stop.is_cancelled()) co_return;
        auto mesh = r->weak.lock();
        if (!mesh || !r->owner_holds(*mesh)) co_return;
        const auto folder = r->folder(*mesh);
        const bool opt_out = read_opt_out(folder);
        if (r->previous_opt_out && *r->previous_opt_out != opt_out) r->cache.clear();
        r->previous_opt_out = opt_out;
        r->cycle_opt_out = opt_out;
        auto server = mesh->ssh_server();
        auto health = [server] { return server->listener_health(); };
        const bool serving =
            (co_await rt::spawn_blocking(std::move(health))).state == mesh_ssh::ListenerHealth::State::Serving;
        server->set_authorized_pubkeys(r->cache.current(Clock::now()));
        auto beat_ok = std::make_shared<bool>(false);
        co_await r->tick(mesh, serving, beat_ok);
        if (stop.is_cancelled() || !r->owner_holds(*mesh)) co_return;
        // The health read at the start of the cycle may predate an arming made during the round: a listener
        // that serves now is never replaced (that would cut its sessions).
        if (*beat_ok && !serving && inbound_desired(*mesh) &&
            server->listener_health().state != mesh_ssh::ListenerHealth::State::Serving)
            (void)co_await rearm_inbound_listener(mesh);
        if (r->owner_holds(*mesh)) {
            if (read_opt_out(folder) != r->cycle_opt_out) r->cache.clear();
            server->set_authorized_pubkeys(r->cache.current(Clock::now()));
        }
        const auto pause = r->cache.next_sleep(Clock::now());
        mesh.reset();
        server.reset();
        co_await rt::on_strand(rt::sleep(pause) || stop.cancelled());
    }
}

}  // namespace

rt::Task<AuthorityOutcome> authority_heartbeat(std::shared_ptr<const MeshBroker> broker, std::filesystem::path folder,
                                               std::string account, bool serving, bool platform_opt_out,
                                               std::shared_ptr<bool> succeeded) {
    auto beat = co_await mesh_broker::heartbeat(folder, account, *broker, serving, platform_opt_out);
    if (beat) {
        *succeeded = true;
        co_return AuthorityOutcome::Confirmed;
    }
    *succeeded = false;
    log::at(log::Level::Warn, kTarget, "[Mesh] Authority heartbeat failed error:{}", beat.error().display());
    co_return mesh_broker::is_definitive(beat.error()) ? AuthorityOutcome::Denied : AuthorityOutcome::Unreachable;
}

rt::CancelToken start_authority_refresh(std::shared_ptr<MeshService> mesh, std::shared_ptr<MeshBroker> broker,
                                        std::string account, std::uint64_t generation) {
    auto r = std::make_shared<Refresh>();
    r->weak = mesh;
    r->broker = std::move(broker);
    r->account = std::move(account);
    r->generation = generation;
    r->cache = AuthorityKeyCache(mesh->timings().key_validity, mesh->timings().authority_period);
    rt::CancelToken stop;
    rt::spawn(run_refresh(std::move(r), stop));
    return stop;
}

}  // namespace mesh_service
}  // namespace orv
