// The single sink of terminal output events.
#pragma once

#include <shared_mutex>

namespace orv {

class TerminalStream {
private:
    mutable std::shared_mutex m_;
};

}  // namespace orv
