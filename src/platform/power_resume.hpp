// Resume from sleep on Linux: logind's PrepareForSleep signal on the system bus (or on a bus a caller names),
// received on a thread of the subscription's own. Every PrepareForSleep(false), sent when the machine has
// woken up, calls the subscriber's function on that thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/result.hpp"

namespace orv::platform {

class ResumeSubscription {
public:
    virtual ~ResumeSubscription() = default;
};

// Connects to `bus_address` (empty: the system bus) and listens; the D-Bus library's text when that fails.
// Dropping the subscription stops listening and closes the connection; `on_resume` is not called afterwards.
// `on_resume` must not block.
Result<std::shared_ptr<ResumeSubscription>> subscribe_resume(const std::string& bus_address,
                                                             std::function<void()> on_resume);

}  // namespace orv::platform
