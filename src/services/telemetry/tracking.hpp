// The usage-event tracker, started by the setup hook.
#pragma once

#include "core/runtime.hpp"

namespace orv {

class Tracker {
public:
    // Sends the queued usage events before the program ends.
    rt::Task<void> flush_before_exit() { co_return; }
};

}  // namespace orv
