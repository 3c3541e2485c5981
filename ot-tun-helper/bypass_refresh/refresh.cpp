#include "bypass_refresh/refresh.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <thread>

#include "bypass_refresh/route_runner.hpp"
#include "log.hpp"

namespace ottun {

namespace asio = boost::asio;

const char* reason_name(RefreshReason reason) {
    switch (reason) {
        case RefreshReason::UplinkChanged:
            return "UplinkChanged";
        case RefreshReason::UplinkReturned:
            return "UplinkReturned";
        case RefreshReason::WokeFromSleep:
            return "WokeFromSleep";
        case RefreshReason::RoutesMissing:
            return "RoutesMissing";
    }
    return "?";
}

namespace {

using Rows = std::vector<RouteRow>;

template <typename Pred>
std::size_t count_rows(const Rows& rows, Pred pred) {
    return static_cast<std::size_t>(std::count_if(rows.begin(), rows.end(), pred));
}

bool contains(const std::vector<RouteKey>& keys, const RouteKey& key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

void add_unique(std::vector<RouteKey>& keys, const RouteKey& key) {
    if (!contains(keys, key)) keys.push_back(key);
}

std::vector<RouteKey> adopt(const std::vector<BypassCidr>& bypass, const Rows& rows) {
    std::vector<RouteKey> adopted;
    for (const auto& n : bypass) {
        std::vector<const RouteRow*> found;
        for (const auto& r : rows) {
            if (has_destination(r, n)) found.push_back(&r);
        }
        if (found.empty()) continue;
        if (found.size() == 1 && owned_form(*found[0])) {
            add_unique(adopted, key_of(*found[0]));
            continue;
        }
        OTTUN_LOG(Warn, log::kBypassLinux, "[ot-tun-helper] bypass startup ownership ambiguous, not adopting cidr:{}",
                  n.text());
    }
    return adopted;
}

void prune(std::vector<RouteKey>& owned, const Rows& rows) {
    std::erase_if(owned, [&](const RouteKey& k) {
        bool form = k.destination.is_v4() && k.destination.prefix != 0 && k.if_index != 0 && usable_gateway(k.gateway);
        bool present = std::any_of(rows.begin(), rows.end(),
                                   [&](const RouteRow& r) { return exact_for(r, k) && r.is_static && r.metric == 1; });
        return !(form && present);
    });
}

RouteKey wanted(const BypassCidr& n, const PhysicalUplink& up) { return RouteKey{n, up.if_index, up.gateway}; }

bool routes_missing(const std::vector<BypassCidr>& bypass, const Rows& rows, const PhysicalUplink& up) {
    for (const auto& n : bypass) {
        if (!n.is_v4() || n.prefix == 0) return true;
        auto k = wanted(n, up);
        if (count_rows(rows, [&](const RouteRow& r) { return live_exact(r, k); }) == 0) return true;
        if (count_rows(rows, [&](const RouteRow& r) { return conflicts(r, k); }) != 0) return true;
    }
    return false;
}

std::optional<RouteKey> sole_owned(const BypassCidr& n, const Rows& rows, const std::vector<RouteKey>& owned,
                                   const PhysicalUplink& up) {
    const RouteRow* only = nullptr;
    for (const auto& r : rows) {
        if (!has_destination(r, n)) continue;
        if (only) return std::nullopt;
        only = &r;
    }
    if (!only || only->if_index != up.if_index || !owned_form(*only) || !contains(owned, key_of(*only))) {
        return std::nullopt;
    }
    return key_of(*only);
}

Status write_route(const RouteKey& k, bool has_sole, RefreshState& state, const StopToken& token) {
    Status st;
    if (has_sole) {
        st = run_route_command("change", k, &token);
        if (!st && !token.cancelled()) st = run_route_command("add", k, &token);
    } else {
        st = run_route_command("add", k, &token);
    }
    if (st) {
        add_unique(*state.owned, k);
        add_unique(state.written, k);
    }
    return st;
}

Status delete_stale(const BypassCidr& n, const RouteKey& k, Rows& rows, const RefreshState& state,
                    const StopToken& token) {
    std::vector<RouteKey> stale;
    for (const auto& r : rows) {
        if (has_destination(r, n) && (r.if_index != k.if_index || r.next_hop != k.gateway) && owned_form(r) &&
            contains(*state.owned, key_of(r))) {
            stale.push_back(key_of(r));
        }
    }
    for (const auto& s : stale) {
        if (auto st = run_route_command("delete", s, &token); !st) return st;
    }
    if (!stale.empty()) {
        auto again = read_ipv4_routes();
        if (!again) return fail(again.error());
        rows = *again;
    }
    return {};
}

Status repair(const BypassCidr& n, const PhysicalUplink& up, Rows& rows, RefreshState& state, const StopToken& token) {
    auto k = wanted(n, up);
    auto sole = sole_owned(n, rows, *state.owned, up);
    bool in_place = !sole && n.is_v4() && n.prefix != 0 &&
                    count_rows(rows, [&](const RouteRow& r) { return live_exact(r, k); }) != 0;
    if (!in_place) {
        bool exact = count_rows(rows, [&](const RouteRow& r) { return exact_for(r, k); }) != 0;
        if (exact && !contains(*state.owned, k)) return fail("refusing to overwrite unowned bypass cidr:" + n.text());
        auto written = write_route(k, sole.has_value(), state, token);
        if (token.cancelled()) return fail("shutdown during bypass repair");
        auto again = read_ipv4_routes();
        if (!again) return fail(again.error());
        rows = *again;
        if (!written) return written;
    }
    if (!n.is_v4() || n.prefix == 0 || count_rows(rows, [&](const RouteRow& r) { return live_exact(r, k); }) == 0) {
        return fail("bypass absent after install cidr:" + n.text());
    }
    if (auto st = delete_stale(n, k, rows, state, token); !st) return st;
    if (count_rows(rows, [&](const RouteRow& r) { return live_exact(r, k); }) == 0 ||
        count_rows(rows, [&](const RouteRow& r) { return r.destination.is_v4() && conflicts(r, k); }) != 0) {
        return fail("bypass missing or conflicting, retaining unknown routes cidr:" + n.text());
    }
    return {};
}

std::optional<RefreshReason> pick_reason(const RefreshState& state, const UplinkId& now, std::chrono::milliseconds gap,
                                         bool missing) {
    if (!state.last_uplink) return RefreshReason::UplinkReturned;
    if (!(*state.last_uplink == now)) return RefreshReason::UplinkChanged;
    if (gap > kSleepGap) return RefreshReason::WokeFromSleep;
    if (missing) return RefreshReason::RoutesMissing;
    return std::nullopt;
}

}  // namespace

Status bypass_worker(const std::vector<BypassCidr>& bypass, RefreshState& state, std::chrono::milliseconds gap,
                     const StopToken& token) {
    if (token.cancelled()) return {};
    auto adapters = enumerate_adapters();
    if (adapters.empty()) return fail("adapter enumeration returned no interfaces");
    verify_adapters(adapters);
    auto rows = read_ipv4_routes();
    if (!rows) return fail(rows.error());
    if (token.cancelled()) return {};
    if (!state.owned) state.owned = adopt(bypass, *rows);
    prune(*state.owned, *rows);
    auto up = pick_physical_uplink(adapters, *rows);
    if (!up) return fail("no physical IPv4 uplink");
    bool missing = routes_missing(bypass, *rows, *up);
    UplinkId now{up->if_index, up->local_v4, up->gateway};
    auto reason = pick_reason(state, now, gap, missing);
    if (!reason) return {};
    OTTUN_LOG(Info, log::kBypassLinux,
              "[ot-tun-helper] re-installing bypass routes reason:{} if_index:{} local_v4:{} gateway:{} interface:{}",
              reason_name(*reason), up->if_index, up->local_v4.text(), up->gateway.text(), up->name);
    for (const auto& n : bypass) {
        if (auto st = repair(n, *up, *rows, state, token); !st) return st;
    }
    state.last_uplink = now;
    return {};
}

void remove_written_routes(const std::vector<RouteKey>& written) {
    auto rows = read_ipv4_routes();
    if (!rows) return;
    for (const auto& k : written) {
        bool present = std::any_of(rows->begin(), rows->end(),
                                   [&](const RouteRow& r) { return exact_for(r, k) && r.is_static && r.metric == 1; });
        if (!present) continue;
        if (auto st = run_route_command("delete", k, nullptr); !st) {
            OTTUN_LOG(Warn, log::kBypassLinux, "[ot-tun-helper] bypass route left at stop key:{} error:{}",
                      k.debug_text(), st.error());
        }
    }
}

namespace {

std::chrono::milliseconds gap_since(std::chrono::system_clock::time_point& previous) {
    auto now = std::chrono::system_clock::now();
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - previous);
    previous = now;
    return gap.count() < 0 ? std::chrono::milliseconds{0} : gap;
}

// The loop runs on one thread of the blocking pool: every cycle blocks in system calls and child processes,
// and the wait between cycles watches the token.
void bypass_refresh_loop(std::vector<BypassCidr> bypass, StopToken token, StopToken done) {
    RefreshState state;
    auto previous = std::chrono::system_clock::now();
    do {
        auto gap = gap_since(previous);
        try {
            if (auto st = bypass_worker(bypass, state, gap, token); !st) {
                state.last_uplink.reset();
                OTTUN_LOG(Warn, log::kBypassLinux, "[ot-tun-helper] bypass refresh unverified, will retry error:{}",
                          st.error());
            }
        } catch (const std::exception& e) {
            state.last_uplink.reset();
            OTTUN_LOG(Error, log::kBypassLinux, "[ot-tun-helper] bypass worker failed, will retry error:{}", e.what());
        }
    } while (!token.cancelled() && !token.wait_for(kRefreshPeriod));
    remove_written_routes(state.written);
    done.cancel();
}

}  // namespace

StopToken bypass_refresh_spawn(const asio::any_io_executor& pool, std::vector<BypassCidr> bypass, StopToken token) {
    StopToken done;
    if (bypass.empty()) {
        done.cancel();
        return done;
    }
    auto run = [bypass = std::move(bypass), token, done]() mutable {
        bypass_refresh_loop(std::move(bypass), token, done);
    };
    asio::post(pool, std::move(run));
    return done;
}

}  // namespace ottun
