// Local port forwards over SSH sessions.
#pragma once

#include <atomic>
#include <memory>

#include "services/ssh_service_v2.hpp"

namespace orv {

class PortForwardService {
public:
    explicit PortForwardService(std::shared_ptr<SshService> ssh) : ssh_(std::move(ssh)) {}

private:
    std::shared_ptr<SshService> ssh_;
    std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace orv
