// The updater and the update found by its last check.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/sync.hpp"

namespace orv {

class UpdaterService {
public:
    explicit UpdaterService(std::string base_url) : base_url_(std::move(base_url)) {}
    const std::string& base_url() const { return base_url_; }
    // Set once an install of a downloaded update is scheduled; the renderer watchdog holds while it is.
    bool install_scheduled() const { return install_scheduled_->load(); }

private:
    std::string base_url_;
    std::shared_ptr<rt::AsyncMutex> check_state_ = std::make_shared<rt::AsyncMutex>();
    std::shared_ptr<std::atomic<bool>> busy_ = std::make_shared<std::atomic<bool>>(false);
    std::atomic<std::uint64_t> counter_{0};
    std::shared_ptr<std::atomic<bool>> install_scheduled_ = std::make_shared<std::atomic<bool>>(false);
};

class PendingUpdate {
private:
    rt::AsyncMutex found_;
    rt::AsyncMutex bytes_;
};

}  // namespace orv
