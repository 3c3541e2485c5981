// SSH client sessions: staged connections and live sessions.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace orv {

class KnownHostsService;

class SshService {
public:
    SshService() = default;
    void set_known_hosts(std::shared_ptr<KnownHostsService> kh) { known_hosts_ = std::move(kh); }
    // Entries in the table of live connections.
    std::size_t connection_count() const {
        std::shared_lock l(connections_m_);
        return connections_;
    }

private:
    std::shared_ptr<KnownHostsService> known_hosts_;
    mutable std::shared_mutex connections_m_;
    std::size_t connections_ = 0;
};

}  // namespace orv
