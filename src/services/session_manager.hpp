// Managed SSH terminal lifecycles.
#pragma once

#include <atomic>
#include <memory>

#include "services/ssh_service_v2.hpp"

namespace orv {

class SessionManager {
public:
    explicit SessionManager(std::shared_ptr<SshService> ssh) : ssh_(std::move(ssh)) {}

private:
    std::shared_ptr<SshService> ssh_;
    // Starts at 1 and sits behind a shared_ptr, so copies of a manager would draw from the same
    // count.
    std::shared_ptr<std::atomic<std::uint64_t>> counter_ = std::make_shared<std::atomic<std::uint64_t>>(1);
};

}  // namespace orv
