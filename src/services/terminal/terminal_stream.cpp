#include "services/terminal/terminal_stream.hpp"

#include "filelog/log.hpp"

namespace orv {

TerminalEvent TerminalEvent::ssh_data(std::string id, std::string data) {
    return {Kind::SshData, std::move(id), std::move(data), {}, 0};
}
TerminalEvent TerminalEvent::ssh_shell_ready(std::string id) { return {Kind::SshShellReady, std::move(id), {}, {}, 0}; }
TerminalEvent TerminalEvent::ssh_disconnected(std::string id, std::string reason) {
    return {Kind::SshDisconnected, std::move(id), {}, std::move(reason), 0};
}
TerminalEvent TerminalEvent::pty_data(std::string id, std::string data) {
    return {Kind::PtyData, std::move(id), std::move(data), {}, 0};
}
TerminalEvent TerminalEvent::pty_exit(std::string id, std::int32_t code) {
    return {Kind::PtyExit, std::move(id), {}, {}, code};
}

std::string_view TerminalEvent::name() const {
    switch (kind) {
        case Kind::SshData:
            return "ssh_data";
        case Kind::SshShellReady:
            return "ssh_shell_ready";
        case Kind::SshDisconnected:
            return "ssh_disconnected";
        case Kind::PtyData:
            return "pty_data";
        case Kind::PtyExit:
            return "pty_exit";
    }
    return "pty_data";
}

json::Ordered TerminalEvent::to_ordered() const {
    json::Ordered o;
    o["event"] = name();
    o["sessionId"] = session_id;
    switch (kind) {
        case Kind::SshData:
        case Kind::PtyData:
            o["data"] = data;
            break;
        case Kind::SshDisconnected:
            o["reason"] = reason;
            break;
        case Kind::PtyExit:
            o["code"] = code;
            break;
        case Kind::SshShellReady:
            break;
    }
    return o;
}

std::string TerminalEvent::to_json_text() const { return json::compact(to_ordered()); }

json::Value TerminalEvent::take_value() {
    json::Value v = json::Value::object();
    v["event"] = name();
    v["sessionId"] = session_id;
    switch (kind) {
        case Kind::SshData:
        case Kind::PtyData:
            v["data"] = std::move(data);
            break;
        case Kind::SshDisconnected:
            v["reason"] = std::move(reason);
            break;
        case Kind::PtyExit:
            v["code"] = code;
            break;
        case Kind::SshShellReady:
            break;
    }
    return v;
}

Status FrontendTerminalChannel::send(const json::Value& message) {
    channel_.send(message);
    return {};
}

void TerminalStream::register_channel(std::shared_ptr<TerminalChannel> channel) {
    std::shared_ptr<TerminalChannel> previous;
    {
        std::lock_guard turn(turn_);
        std::unique_lock l(m_);
        previous = std::exchange(channel_, std::move(channel));
    }
    log::info("[TerminalStream] channel registered replaced_previous:{}", previous != nullptr);
}

void TerminalStream::clear() {
    std::shared_ptr<TerminalChannel> previous;
    {
        std::lock_guard turn(turn_);
        std::unique_lock l(m_);
        previous = std::exchange(channel_, nullptr);
    }
    if (previous) log::info("[TerminalStream] channel cleared (webview reloading)");
}

bool TerminalStream::has_channel() const {
    std::shared_lock l(m_);
    return channel_ != nullptr;
}

namespace {

void emit_value(const EventEmitter& events, TerminalEvent::Kind kind, std::string_view name, json::Value value) {
    if (kind == TerminalEvent::Kind::SshShellReady) {
        events.emit(name, value["sessionId"]);
        return;
    }
    events.emit(name, value);
}

}  // namespace

void TerminalStream::emit(const EventEmitter& fallback, TerminalEvent event) {
    auto kind = event.kind;
    auto name = event.name();
    auto value = event.take_value();
    {
        // Sends happen under the read lock, so a register or clear waits for them and no message goes to a
        // channel that was already replaced.
        { std::lock_guard turn(turn_); }
        std::shared_lock l(m_);
        if (channel_) {
            auto sent = channel_->send(value);
            if (sent) return;
        }
    }
    emit_value(fallback, kind, name, std::move(value));
}

void emit_terminal_event(const std::shared_ptr<TerminalStream>& stream, const EventEmitter& fallback,
                         TerminalEvent event) {
    if (stream) {
        stream->emit(fallback, std::move(event));
        return;
    }
    emit_terminal_fallback(fallback, std::move(event));
}

void emit_terminal_fallback(const EventEmitter& events, TerminalEvent event) {
    auto kind = event.kind;
    auto name = event.name();
    emit_value(events, kind, name, event.take_value());
}

std::string to_crlf_text(std::string_view bytes) {
    auto text = utf8::decode_lossy(bytes);
    if (text.find('\n') == std::string::npos) return text;
    std::string out;
    out.reserve(text.size() + 16);
    bool prev_cr = false;
    for (char c : text) {
        if (c == '\n' && !prev_cr) out.push_back('\r');
        out.push_back(c);
        prev_cr = c == '\r';
    }
    return out;
}

std::optional<std::string> OutputMirror::feed(std::string_view chunk) {
    std::string text;
    {
        std::lock_guard l(carry_m_);
        text = carry_.feed(chunk);
    }
    const std::uint64_t len = chunk.size();
    auto& shown = budget_->shown;
    std::uint64_t seen = shown.load();
    for (;;) {
        if (seen >= kMirrorLimit) {
            if (len > 0 && !budget_->noticed.exchange(true)) return std::string(kTruncationNotice);
            return std::nullopt;
        }
        std::uint64_t next = std::min(seen + len, kMirrorLimit);
        if (shown.compare_exchange_weak(seen, next)) break;
    }
    if (seen + len > kMirrorLimit) {
        if (!budget_->noticed.exchange(true)) return std::string(kTruncationNotice);
        return std::nullopt;
    }
    auto out = to_crlf_text(text);
    if (out.empty()) return std::nullopt;
    return out;
}

void MirrorSink::operator()(std::string_view chunk) {
    auto text = mirror_->feed(chunk);
    if (!text) return;
    static const EventEmitter unattached;
    emit_terminal_event(stream_, events_ ? *events_ : unattached,
                        TerminalEvent::ssh_data(session_id_, std::move(*text)));
}

ExecOutputSink MirrorSink::as_sink() {
    return [self = *this](std::string_view chunk) mutable { self(chunk); };
}

}  // namespace orv
