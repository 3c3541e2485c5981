#include "services/ssh/ssh_service.hpp"

#include <fmt/format.h>

#include "core/vault_text.hpp"
#include "filelog/log.hpp"

namespace orv {

namespace {
constexpr std::string_view kTarget = "orvantix_terminal::services::ssh_service_v2";

template <typename Map>
std::optional<typename Map::mapped_type> extract(Map& map, const std::string& key) {
    auto node = map.extract(key);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
}
}  // namespace

void ring(SessionDoorbell& bell) { bell.try_send(boost::system::error_code{}); }

SessionCommandSender::SessionCommandSender(std::shared_ptr<SessionCommandChannel> channel)
    : channel_(channel),
      bell_(std::make_shared<SessionDoorbell>(channel->get_executor(), 1)),
      life_(std::make_shared<Life>(std::move(channel), bell_)) {}

SessionCommandSender::Life::~Life() {
    if (!channel) return;
    if (!channel->ready()) {
        channel->close();
        ring(*bell);
        return;
    }
    // Commands are still queued: the end of the stream goes in behind them, so none is lost. Nobody else
    // can send any more, and the actor never stops receiving before it closes the channel.
    auto rung = [b = bell](boost::system::error_code) { ring(*b); };
    channel->async_send(boost::asio::experimental::error::channel_closed, SessionCommand{SessionClose{}},
                        std::move(rung));
    ring(*bell);
}

void close_session_commands(SessionCommandChannel& channel) {
    // Taking what is queued completes the senders that wait for room; a closed channel refuses new ones.
    while (channel.try_receive([](boost::system::error_code, SessionCommand) {})) {}
    channel.close();
}

rt::Task<bool> SessionCommandSender::send(SessionCommand cmd) const {
    if (!channel_ || !channel_->is_open()) co_return false;
    auto channel = channel_;
    auto bell = bell_;
    auto sent = co_await channel->async_send(boost::system::error_code{}, std::move(cmd),
                                             rt::asio::as_tuple(rt::asio::use_awaitable));
    if (std::get<0>(sent)) co_return false;
    ring(*bell);
    co_return true;
}

bool SessionCommandSender::try_send(SessionCommand cmd) const {
    if (!channel_) return false;
    if (!channel_->try_send(boost::system::error_code{}, std::move(cmd))) return false;
    ring(*bell_);
    return true;
}

std::pair<std::shared_ptr<SessionCommandChannel>, SessionCommandSender> make_session_commands(rt::Executor ex,
                                                                                              std::size_t capacity) {
    auto channel = std::make_shared<SessionCommandChannel>(ex, capacity);
    return {channel, SessionCommandSender(channel)};
}

void Notify::notify() {
    std::lock_guard l(m_);
    // At most one kept wake-up; with a waiter present no permit is available and this one goes to it.
    if (sem_.available() == 0) sem_.release();
}

rt::Task<bool> Notify::wait() {
    auto self = shared_from_this();
    auto ok = co_await self->sem_.acquire();
    co_return ok;
}

std::size_t SshService::connection_count() const {
    std::shared_lock l(live_m_);
    return live_.size();
}

rt::Task<void> SshService::disconnect(std::string session_id) {
    log::at(log::Level::Info, kTarget, "[SSH] [{}] disconnect", session_id);
    std::optional<LiveSession> live;
    {
        std::unique_lock l(live_m_);
        live = extract(live_, session_id);
    }
    std::optional<StagedConnection> staged;
    {
        std::unique_lock l(staged_m_);
        staged = extract(staged_, session_id);
    }
    staged.reset();
    if (!live) {
        log::at(log::Level::Debug, kTarget, "[SSH] [{}] disconnect — session not found (already gone)", session_id);
        co_return;
    }
    auto sender = live->commands;
    if (!request_close(*live)) {
        // Full: the write in progress was interrupted, so the actor ends and makes room (or closes).
        // Arguments of awaited calls are named first: g++ 12 may destroy a converted temporary twice.
        SessionCommand close = SessionClose{};
        auto sent = co_await sender.send(std::move(close));
        (void)sent;  // an actor that already ended needs no close
    }
    log::at(log::Level::Info, kTarget, "[SSH] [{}] disconnect ok", session_id);
}

namespace {
rt::Task<void> interrupt_after(std::chrono::milliseconds grace, rt::CancelToken token) {
    co_await rt::sleep(grace);
    token.cancel();
}
}  // namespace

bool SshService::request_close(const LiveSession& session) const {
    if (session.commands.try_send(SessionClose{})) {
        rt::spawn(interrupt_after(close_grace_, session.commands.interrupt_token()));
        return true;
    }
    session.commands.interrupt();
    return false;
}

rt::Task<Status> SshService::write(std::string session_id, std::vector<std::uint8_t> bytes) {
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (is_written_vault_reference(text)) co_return fail("COMMAND_BODY_UNAVAILABLE");
    log::at(log::Level::Debug, kTarget, "[SSH] [{}] write bytes:{}", session_id, bytes.size());
    auto session = live(session_id);
    if (!session) co_return fail(fmt::format("Session not found: {}", session_id));
    auto sender = std::move(session->commands);
    session.reset();
    const auto count = bytes.size();
    SessionCommand cmd = SessionWrite{std::move(bytes)};
    auto sent = co_await sender.send(std::move(cmd));
    if (!sent) {
        log::at(log::Level::Warn, kTarget, "[SSH] [{}] write failed bytes:{} error:{}", session_id, count,
                "channel closed");
        co_return fail("write channel send failed: channel closed");
    }
    co_return Status{};
}

rt::Task<Status> SshService::resize(std::string session_id, std::uint16_t cols, std::uint16_t rows) {
    log::at(log::Level::Debug, kTarget, "[SSH] [{}] resize cols:{} rows:{}", session_id, cols, rows);
    auto session = live(session_id);
    if (!session) co_return fail(fmt::format("Session not found: {}", session_id));
    auto sender = std::move(session->commands);
    session.reset();
    SessionCommand cmd = SessionResize{cols, rows};
    auto sent = co_await sender.send(std::move(cmd));
    if (!sent) {
        log::at(log::Level::Warn, kTarget, "[SSH] [{}] resize failed cols:{} rows:{} error:{}", session_id, cols, rows,
                "channel closed");
        co_return fail("resize channel send failed: channel closed");
    }
    co_return Status{};
}

std::size_t SshService::disconnect_all() {
    std::map<std::string, LiveSession> live;
    {
        std::unique_lock l(live_m_);
        live.swap(live_);
    }
    std::map<std::string, StagedConnection> staged;
    {
        std::unique_lock l(staged_m_);
        staged.swap(staged_);
    }
    const std::size_t dropped = staged.size();
    staged.clear();
    for (const auto& [id, session] : live) {
        request_close(session);
        clear_initial_size(id);
        log::at(log::Level::Info, kTarget, "[SSH] [{}] disconnect_all", id);
    }
    if (dropped > 0) log::at(log::Level::Info, kTarget, "[SSH] disconnect_all dropped staged:{}", dropped);
    return live.size() + dropped;
}

void SshService::set_initial_size(const std::string& session_id, std::uint16_t cols, std::uint16_t rows) {
    std::shared_ptr<Notify> notify;
    {
        std::lock_guard l(sizes_m_);
        auto& entry = initial_sizes_[session_id];
        entry.size = std::make_pair(cols, rows);
        notify = entry.notify;
    }
    notify->notify();
}

void SshService::clear_initial_size(const std::string& session_id) {
    std::lock_guard l(sizes_m_);
    initial_sizes_.erase(session_id);
}

InitialSize SshService::initial_size_entry(const std::string& session_id) {
    std::lock_guard l(sizes_m_);
    return initial_sizes_[session_id];
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> SshService::initial_size(const std::string& session_id) {
    std::lock_guard l(sizes_m_);
    auto it = initial_sizes_.find(session_id);
    if (it == initial_sizes_.end()) return std::nullopt;
    return it->second.size;
}

std::optional<SshConnectParams> SshService::connect_params(const std::string& session_id) const {
    {
        std::shared_lock l(live_m_);
        auto it = live_.find(session_id);
        if (it != live_.end()) return it->second.params;
    }
    std::shared_lock l(staged_m_);
    auto it = staged_.find(session_id);
    if (it != staged_.end()) return it->second.params;
    return std::nullopt;
}

bool SshService::has_live_session(const std::string& session_id) const {
    std::shared_lock l(live_m_);
    return live_.contains(session_id);
}

void SshService::insert_staged(const std::string& session_id, StagedConnection conn) {
    std::optional<StagedConnection> old;
    std::unique_lock l(staged_m_);
    auto [it, inserted] = staged_.try_emplace(session_id, std::move(conn));
    if (!inserted) {
        old = std::move(it->second);
        it->second = std::move(conn);
    }
    l.unlock();  // the replaced connection closes outside the lock
}

std::optional<StagedConnection> SshService::take_staged(const std::string& session_id) {
    std::unique_lock l(staged_m_);
    return extract(staged_, session_id);
}

std::optional<StagedConnection> SshService::staged(const std::string& session_id) const {
    std::shared_lock l(staged_m_);
    auto it = staged_.find(session_id);
    if (it == staged_.end()) return std::nullopt;
    return it->second;
}

void SshService::insert_live(const std::string& session_id, LiveSession session) {
    std::optional<LiveSession> old;
    std::unique_lock l(live_m_);
    auto [it, inserted] = live_.try_emplace(session_id, std::move(session));
    if (!inserted) {
        old = std::move(it->second);
        it->second = std::move(session);
    }
    l.unlock();
}

std::optional<LiveSession> SshService::live(const std::string& session_id) const {
    std::shared_lock l(live_m_);
    auto it = live_.find(session_id);
    if (it == live_.end()) return std::nullopt;
    return it->second;
}

bool SshService::remove_live_if(const std::string& session_id, const ConnectionHandle& handle) {
    std::optional<LiveSession> removed;
    std::unique_lock l(live_m_);
    auto it = live_.find(session_id);
    if (it == live_.end() || it->second.handle != handle) return false;
    removed = std::move(it->second);
    live_.erase(it);
    l.unlock();
    return true;
}

rt::Task<void> ssh_client_disconnect(std::shared_ptr<SshService> ssh, std::string session_id) {
    co_await ssh->disconnect(std::move(session_id));
}

}  // namespace orv
