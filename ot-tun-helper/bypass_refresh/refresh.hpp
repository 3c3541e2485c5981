// The bypass route refresh: every 2 s, one host route per bypass network on the current physical uplink.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "bypass_refresh/routes.hpp"
#include "net_types.hpp"
#include "result.hpp"
#include "stop_token.hpp"

namespace ottun {

struct UplinkId {
    std::uint32_t if_index = 0;
    Ipv4 local_v4;
    Ipv4 gateway;
    bool operator==(const UplinkId&) const = default;
};

struct RefreshState {
    std::optional<std::vector<RouteKey>> owned;
    std::optional<UplinkId> last_uplink;
    // The keys this refresh wrote itself (not adopted ones): removed when the helper stops.
    std::vector<RouteKey> written;
};

enum class RefreshReason { UplinkChanged, UplinkReturned, WokeFromSleep, RoutesMissing };
const char* reason_name(RefreshReason reason);

inline constexpr std::chrono::milliseconds kRefreshPeriod{2000};
inline constexpr std::chrono::seconds kSleepGap{20};

// One cycle (blocking); updates `state`.
Status bypass_worker(const std::vector<BypassCidr>& bypass, RefreshState& state, std::chrono::milliseconds gap,
                     const StopToken& token);

// Starts the refresh on `pool` (its cycles block) unless the list is empty. The returned token is cancelled
// once the refresh has ended and removed the routes it wrote (at once for an empty list).
StopToken bypass_refresh_spawn(const boost::asio::any_io_executor& pool, std::vector<BypassCidr> bypass,
                               StopToken token);

// Deletes the keys the refresh wrote that are still in the table exactly as written.
void remove_written_routes(const std::vector<RouteKey>& written);

}  // namespace ottun
