// Recovery of a terminal session that takes input and shows nothing: after half a second without output
// since the last input, the terminal's width is bounced (one column narrower, then back). Windows consoles
// need it; a Linux pseudo terminal does not, so it is off by default (`MeshSshSettings::pty_stall_recovery`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace orv::mesh_ssh {

struct TerminalSize {
    std::uint16_t rows = 0, cols = 0, pixel_width = 0, pixel_height = 0;
    bool operator==(const TerminalSize&) const = default;
};

// The terminal being watched.
class SizedTerminal {
public:
    virtual ~SizedTerminal() = default;
    virtual Result<TerminalSize> size() = 0;
    virtual Status resize(const TerminalSize& size) = 0;
};

class StallRecovery {
public:
    static constexpr std::uint64_t kCheckEveryMs = 100;
    static constexpr std::uint64_t kStallMs = 500;

    // One check (every 100 ms), with the times in milliseconds since the session began.
    void check(SizedTerminal& terminal, std::uint64_t now_ms, std::uint64_t last_input_ms,
               std::uint64_t last_output_ms);
    std::uint32_t attempts() const { return attempts_; }

private:
    void restore(SizedTerminal& terminal);

    std::uint32_t attempts_ = 0;
    std::uint64_t last_bounce_ms_ = 0;
    std::uint64_t seen_output_ms_ = 0;
    std::optional<std::pair<TerminalSize, TerminalSize>> pending_restore_;  // (bounced, prior)
};

}  // namespace orv::mesh_ssh
