// The single sink of terminal output events: the page's registered channel, else application events.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "core/events.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "services/terminal/pty_utf8.hpp"

namespace orv {

// One unit of terminal output. `data` is decoded UTF-8 text.
struct TerminalEvent {
    enum class Kind : std::uint8_t { SshData, SshShellReady, SshDisconnected, PtyData, PtyExit };

    Kind kind = Kind::PtyData;
    std::string session_id;
    std::string data;       // SshData, PtyData
    std::string reason;     // SshDisconnected
    std::int32_t code = 0;  // PtyExit

    static TerminalEvent ssh_data(std::string id, std::string data);
    static TerminalEvent ssh_shell_ready(std::string id);
    static TerminalEvent ssh_disconnected(std::string id, std::string reason);
    static TerminalEvent pty_data(std::string id, std::string data);
    static TerminalEvent pty_exit(std::string id, std::int32_t code);

    // "ssh_data", "ssh_shell_ready", "ssh_disconnected", "pty_data" or "pty_exit".
    std::string_view name() const;
    // The JSON object: "event" first, then the kind's fields in order.
    json::Ordered to_ordered() const;
    std::string to_json_text() const;
    // The same object as a generic value (keys sorted), moving the text out of the event.
    json::Value take_value();
};

// A page's message channel. Sending either succeeds or fails with a text.
class TerminalChannel {
public:
    virtual ~TerminalChannel() = default;
    virtual Status send(const json::Value& message) = 0;
};

// The desktop framework's channel, passed by the front end as "__CHANNEL__:<id>".
class FrontendTerminalChannel : public TerminalChannel {
public:
    explicit FrontendTerminalChannel(FrontendChannel channel) : channel_(std::move(channel)) {}
    Status send(const json::Value& message) override;
    std::uint64_t id() const { return channel_.id(); }

private:
    FrontendChannel channel_;
};

class TerminalStream {
public:
    TerminalStream() = default;

    // Makes `channel` the sink of every event, releasing the previous one.
    void register_channel(std::shared_ptr<TerminalChannel> channel);
    // Empties the slot (the page is reloading).
    void clear();
    bool has_channel() const;

    // Sends on the channel, else emits the application event named after the kind. Never fails the caller;
    // callable from any thread.
    void emit(const EventEmitter& fallback, TerminalEvent event);

private:
    // Taken briefly before the read lock and held by a writer while it waits, so that a steady stream of
    // sends cannot keep a register or clear waiting.
    mutable std::mutex turn_;
    mutable std::shared_mutex m_;
    std::shared_ptr<TerminalChannel> channel_;
};

// `TerminalStream::emit` where the stream may be missing (everything then goes out as application events).
void emit_terminal_event(const std::shared_ptr<TerminalStream>& stream, const EventEmitter& fallback,
                         TerminalEvent event);
// The application-event form of an event that did not go by channel.
void emit_terminal_fallback(const EventEmitter& events, TerminalEvent event);

// Decodes lossily and writes CR before each LF that does not already follow one (within this call).
std::string to_crlf_text(std::string_view bytes);

inline constexpr std::uint64_t kMirrorLimit = 262144;
inline constexpr std::string_view kTruncationNotice =
    "\r\n[OrvTerminal] output truncated - the full run is in the app logs\r\n";

// The raw bytes of one run charged against the limit (never above it), shared by the mirrors of the run,
// and whether the truncation notice was given.
struct MirrorBudget {
    std::atomic<std::uint64_t> shown{0};
    std::atomic<bool> noticed{false};
};

// The output of a captured run shown in a terminal, up to a byte limit shared by the mirrors of one run.
class OutputMirror {
public:
    explicit OutputMirror(std::shared_ptr<MirrorBudget> budget = std::make_shared<MirrorBudget>())
        : budget_(std::move(budget)) {}
    // The text to show for one raw chunk, or nothing. The first chunk that does not fit in whole brings the
    // truncation notice instead, also when an earlier one filled the limit exactly.
    std::optional<std::string> feed(std::string_view chunk);
    const std::shared_ptr<MirrorBudget>& budget() const { return budget_; }

private:
    std::shared_ptr<MirrorBudget> budget_;
    std::mutex carry_m_;
    utf8::Carry carry_;
};

// Takes every chunk of a script's output, in arrival order, as it arrives.
using ExecOutputSink = std::function<void(std::string_view chunk)>;

// Mirrors a run into one SSH session's terminal as "ssh_data".
class MirrorSink {
public:
    MirrorSink(std::shared_ptr<TerminalStream> stream, std::shared_ptr<EventEmitter> events, std::string session_id)
        : stream_(std::move(stream)), events_(std::move(events)), session_id_(std::move(session_id)) {}
    void operator()(std::string_view chunk);
    ExecOutputSink as_sink();

private:
    std::shared_ptr<TerminalStream> stream_;
    std::shared_ptr<EventEmitter> events_;
    std::string session_id_;
    std::shared_ptr<OutputMirror> mirror_ = std::make_shared<OutputMirror>();
};

}  // namespace orv
