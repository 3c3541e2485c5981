// The `ssh_status` application event through which a managed SSH session reports its progress, and the five
// emitters the lifecycle and the bootstrap call. Emitting never fails the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/events.hpp"
#include "core/json.hpp"

namespace orv {

inline constexpr std::string_view kSshStatusEvent = "ssh_status";

struct SshStatusEvent {
    std::string session_id;
    std::string status;  // "connecting", "connected", "disconnected", "reconnecting", "error"
    std::optional<std::uint32_t> attempt;
    std::optional<std::uint64_t> next_retry_ms;
    std::optional<std::string> reason;
    std::optional<std::string> phase;  // "tcp_handshake", "unlock_key" or "open_shell" while connecting

    // Attempt 0 is written as null except while reconnecting, where the number always goes out.
    static SshStatusEvent make(std::string session_id, std::string status, std::uint32_t attempt,
                               std::optional<std::uint64_t> next_retry_ms, std::optional<std::string> reason,
                               std::optional<std::string> phase);
    // All six keys, absent ones as null, in the order the front end documents.
    json::Ordered to_ordered() const;
    json::Value to_value() const;
};

void emit_ssh_status(const EventEmitter& events, const std::string& session_id, std::string status,
                     std::uint32_t attempt, std::optional<std::uint64_t> next_retry_ms,
                     std::optional<std::string> reason, std::optional<std::string> phase);

void emit_status_connecting(const EventEmitter& events, const std::string& session_id, std::uint32_t attempt,
                            std::string_view phase);
void emit_status_connected(const EventEmitter& events, const std::string& session_id, std::uint32_t attempt);
void emit_status_disconnected(const EventEmitter& events, const std::string& session_id, std::string reason);
void emit_status_reconnecting(const EventEmitter& events, const std::string& session_id, std::uint32_t attempt,
                              std::uint64_t wait_ms, std::string reason);
void emit_status_error(const EventEmitter& events, const std::string& session_id, std::uint32_t attempt,
                       std::string reason);

}  // namespace orv
