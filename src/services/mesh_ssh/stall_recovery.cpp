#include "services/mesh_ssh/stall_recovery.hpp"

#include <algorithm>

#include "filelog/log.hpp"
#include "services/mesh_ssh/auth_state.hpp"

namespace orv::mesh_ssh {

using log::Level;

void StallRecovery::restore(SizedTerminal& terminal) {
    auto [bounced, prior] = *pending_restore_;
    auto now = terminal.size();
    if (!now || *now == bounced) {
        if (terminal.resize(prior)) pending_restore_.reset();
        return;
    }
    pending_restore_.reset();  // the peer resized meanwhile: its size stands
}

void StallRecovery::check(SizedTerminal& terminal, std::uint64_t now_ms, std::uint64_t last_input_ms,
                          std::uint64_t last_output_ms) {
    if (pending_restore_) {
        restore(terminal);
        if (pending_restore_) return;
    }
    if (last_output_ms != seen_output_ms_) {
        attempts_ = 0;
        seen_output_ms_ = last_output_ms;
    }
    if (last_input_ms <= last_output_ms) return;
    auto stall = now_ms > last_output_ms ? now_ms - last_output_ms : 0;
    auto since = now_ms > last_bounce_ms_ ? now_ms - last_bounce_ms_ : 0;
    if (stall < kStallMs || since < kStallMs) return;
    ++attempts_;
    last_bounce_ms_ = now_ms;
    auto prior = terminal.size();
    bool ok = false;
    if (prior) {
        auto bounced = *prior;
        bounced.cols = static_cast<std::uint16_t>(std::max<int>(1, prior->cols - 1));
        auto first = terminal.resize(bounced);
        auto second = terminal.resize(*prior);
        ok = first && second;
        if (first && !second) pending_restore_ = std::pair{bounced, *prior};
    }
    if (ok)
        log::at(Level::Info, kServerTarget, "[MeshSSH] conpty unstick: bounce attempt:{} stall_ms:{}", attempts_,
                stall);
    else
        log::at(Level::Warn, kServerTarget, "[MeshSSH] conpty unstick: bounce FAILED attempt:{} stall_ms:{}", attempts_,
                stall);
}

}  // namespace orv::mesh_ssh
