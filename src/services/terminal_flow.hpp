// Per-session pause state of terminal output.
#pragma once

#include <mutex>

namespace orv {

class TerminalFlow {
private:
    std::mutex m_;
};

}  // namespace orv
