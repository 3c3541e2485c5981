// The coding-agent runtime.
#pragma once

#include <atomic>
#include <memory>

#include "core/sync.hpp"

namespace orv {

class OpencodeService {
private:
    std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(false);
    rt::AsyncMutex state_;
};

}  // namespace orv
