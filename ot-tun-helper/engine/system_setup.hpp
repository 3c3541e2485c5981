// What the engine changes in the system while it runs, and undoes at its end: the TUN device, its address,
// the two half-default routes, the bypass host routes on the physical uplink, and the resolver.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bypass_refresh/routes.hpp"
#include "cli.hpp"
#include "result.hpp"

namespace ottun::engine {

inline constexpr Ipv4 kTunAddress{0x0A000021};  // 10.0.0.33, alone on the device (a /32)

struct TunDevice {
    int fd = -1;
    std::string name;
    std::uint32_t index = 0;
};
// Opens a new TUN device "ottunN" (no packet information header).
Result<TunDevice> open_tun();

class SystemSetup {
public:
    static Result<std::unique_ptr<SystemSetup>> apply(const TunDevice& tun, const EngineSettings& settings,
                                                      std::uint16_t mtu);
    ~SystemSetup();
    SystemSetup(const SystemSetup&) = delete;
    SystemSetup& operator=(const SystemSetup&) = delete;
    // Restores what `apply` changed, last change first; safe to call twice.
    void undo();

private:
    SystemSetup() = default;
    Status add_routes(const EngineSettings& settings);
    Status set_resolver(const EngineSettings& settings);

    std::string tun_name_;
    std::vector<std::vector<std::string>> undo_commands_;  // `ip` argument lists, in the order they ran
    std::vector<RouteKey> bypass_added_;
    bool resolved_ = false;
    std::string resolv_path_;
    std::string resolv_before_;
    std::string backup_path_;
    bool resolv_written_ = false;
};

}  // namespace ottun::engine
