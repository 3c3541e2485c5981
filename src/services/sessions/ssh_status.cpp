/*
 * Reports a status change of an SSH session twice: as a log line and as an `ssh_status` event. An
 * emit_status_* function logs first, then passes emit_ssh_status the fields its status carries and
 * nullopt for the others. From there the data goes through make into an SshStatusEvent, is turned
 * into JSON and reaches the emitter. Nothing is stored between calls, and an exception thrown
 * while converting or emitting is dropped.
 */
#include "services/sessions/ssh_status.hpp"

#include "filelog/log.hpp"
#include "services/sessions/session_manager.hpp"

namespace orv {

namespace {
// Both branches name json::Ordered so that the conditional has one type; an empty optional becomes
// a JSON null and its key stays in the object.
template <typename T>
json::Ordered or_null(const std::optional<T>& v) {
    return v ? json::Ordered(*v) : json::Ordered(nullptr);
}
}  // namespace

SshStatusEvent SshStatusEvent::make(std::string session_id, std::string status, std::uint32_t attempt,
                                    std::optional<std::uint64_t> next_retry_ms, std::optional<std::string> reason,
                                    std::optional<std::string> phase) {
    SshStatusEvent e;
    e.session_id = std::move(session_id);
    e.status = std::move(status);
    // Reads e.status because the parameter was moved from above. Status "connected" with 0 leaves
    // attempt empty, "connecting" with 2 stores 2, and "reconnecting" with 0 stores 0.
    if (attempt != 0 || e.status == "reconnecting") e.attempt = attempt;
    e.next_retry_ms = next_retry_ms;
    e.reason = std::move(reason);
    e.phase = std::move(phase);
    return e;
}

json::Ordered SshStatusEvent::to_ordered() const {
    json::Ordered o = json::Ordered::object();
    o["sessionId"] = session_id;
    o["status"] = status;
    o["attempt"] = or_null(attempt);
    o["nextRetryMs"] = or_null(next_retry_ms);
    o["reason"] = or_null(reason);
    o["phase"] = or_null(phase);
    return o;
}

json::Value SshStatusEvent::to_value() const {
    // The event layer carries generic values; the front end reads the payload by key.
    return json::Value(to_ordered());
}

void emit_ssh_status(const EventEmitter& events, const std::string& session_id, std::string status,
                     std::uint32_t attempt, std::optional<std::uint64_t> next_retry_ms,
                     std::optional<std::string> reason, std::optional<std::string> phase) {
    auto ev = SshStatusEvent::make(session_id, std::move(status), attempt, next_retry_ms, std::move(reason),
                                   std::move(phase));
    // to_value is called inside the try too, so a failure to build the payload is dropped like one
    // from emit.
    try {
        events.emit(kSshStatusEvent, ev.to_value());
    } catch (...) {
        // An emit failure never reaches the session's task.
    }
}

void emit_status_connecting(const EventEmitter& events, const std::string& session_id, std::uint32_t attempt,
                            std::string_view phase) {
    session_log::info(session_id, "→ connecting phase:{} attempt:{}", phase, attempt);
    emit_ssh_status(events, session_id, "connecting", attempt, std::nullopt, std::nullopt, std::string(phase));
}

void emit_status_connected(const EventEmitter& events, const std::string& session_id, std::uint32_t attempt) {
    session_log::info(session_id, "→ connected attempt:{}", attempt);
    emit_ssh_status(events, session_id, "connected", attempt, std::nullopt, std::nullopt, std::nullopt);
}

void emit_status_disconnected(const EventEmitter& events, const std::string& session_id, std::string reason) {
    session_log::info(session_id, "→ disconnected reason:{}", reason);
    // The 0 stands for no attempt: make leaves the field empty for this status, so it goes out as
    // null.
    emit_ssh_status(events, session_id, "disconnected", 0, std::nullopt, std::move(reason), std::nullopt);
}

void emit_status_reconnecting(const EventEmitter& events, const std::string& session_id, std::uint32_t attempt,
                              std::uint64_t wait_ms, std::string reason) {
    // Logged before the call below, which moves reason away.
    session_log::info(session_id, "→ reconnecting attempt:{} wait_ms:{} reason:{}", attempt, wait_ms, reason);
    emit_ssh_status(events, session_id, "reconnecting", attempt, wait_ms, std::move(reason), std::nullopt);
}

void emit_status_error(const EventEmitter& events, const std::string& session_id, std::uint32_t attempt,
                       std::string reason) {
    session_log::warn(session_id, "→ error attempt:{} reason:{}", attempt, reason);
    emit_ssh_status(events, session_id, "error", attempt, std::nullopt, std::move(reason), std::nullopt);
}

}  // namespace orv
