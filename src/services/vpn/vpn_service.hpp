// The VPN mode and the tunnel helper's launch state.
#pragma once

#include <filesystem>
#include <memory>

#include "core/runtime.hpp"

namespace orv {

class KnownHostsService;

class TunManager {
public:
    explicit TunManager(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
    const std::filesystem::path& data_dir() const { return data_dir_; }

private:
    std::filesystem::path data_dir_;
};

namespace tun_manager {
// Removes what an earlier run's tunnel helper left behind.
inline void cleanup_leftovers(TunManager&) {}
}  // namespace tun_manager

class VpnService {
public:
    VpnService(std::filesystem::path data_dir, std::shared_ptr<TunManager> tun, std::shared_ptr<KnownHostsService> kh)
        : data_dir_(std::move(data_dir)), tun_(std::move(tun)), known_hosts_(std::move(kh)) {}

    // Stops the VPN mode when it runs (nothing runs until the VPN mode exists).
    rt::Task<void> tun_helper_stop() { co_return; }
    // Stops the tunnel helper before an update install and waits up to `wait` for it to end; true when no
    // helper is left (none runs until the VPN mode exists).
    rt::Task<bool> release_helper_for_update(std::chrono::milliseconds /*wait*/) { co_return true; }

private:
    std::filesystem::path data_dir_;
    std::shared_ptr<TunManager> tun_;
    std::shared_ptr<KnownHostsService> known_hosts_;
};

namespace vpn_service {
// Stops the VPN mode (nothing runs until the VPN mode exists).
inline rt::Task<void> shutdown(std::shared_ptr<VpnService>) { co_return; }
}  // namespace vpn_service

}  // namespace orv
