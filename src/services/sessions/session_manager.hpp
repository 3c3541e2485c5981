// Managed SSH terminal sessions: tabs whose connection a background lifecycle task drives (connect, shell,
// bootstrap, reconnect). The manager keeps one entry per session id with the session's cancel signal and
// instance number; it never touches the network itself.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "filelog/log.hpp"
#include "services/ssh/ssh_service.hpp"

namespace orv {

// The session id cut to at most 8 bytes, never inside a UTF-8 character.
std::string short_session_id(std::string_view session_id);

namespace session_log {
inline constexpr std::string_view kTarget = "orvantix_terminal::services::session_manager";

template <typename... Args>
void line(log::Level level, std::string_view session_id, fmt::format_string<Args...> f, Args&&... args) {
    if (!log::enabled(level)) return;
    log::write(
        level, kTarget,
        fmt::format("[SessionMgr] [{}] {}", short_session_id(session_id), fmt::format(f, std::forward<Args>(args)...)));
}
template <typename... Args>
void info(std::string_view session_id, fmt::format_string<Args...> f, Args&&... args) {
    line(log::Level::Info, session_id, f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view session_id, fmt::format_string<Args...> f, Args&&... args) {
    line(log::Level::Warn, session_id, f, std::forward<Args>(args)...);
}
}  // namespace session_log

// The settings of one managed session, as `ssh_session_start` received them.
struct SessionConfig {
    std::string host;
    std::uint16_t port = 22;
    std::string username;
    std::optional<std::string> password;
    std::optional<std::string> private_key;
    std::optional<std::string> passphrase;
    std::uint16_t cols = 80;
    std::uint16_t rows = 24;
    std::optional<std::uint32_t> keepalive_interval;
    std::optional<std::string> startup_command;
    std::optional<std::string> bootstrap_script;
    std::optional<std::string> bootstrap_record_id;
    std::optional<std::string> bootstrap_record_host_id;
    std::optional<std::string> socks5_proxy;
    std::optional<std::string> host_key_identity;
    std::optional<std::string> host_os;
};

// The per-start cancel signal: one boolean that only turns true, plus "closed" once the sender is gone.
namespace cancel_signal {

struct State {
    mutable std::mutex m;
    bool value = false;
    bool closed = false;    // the sender is gone
    bool replaced = false;  // cancelled by a newer start of the same id
    bool receiver_alive = true;
    std::uint64_t version = 0;
    rt::detail::WaitQueue waiters;
    State() { waiters.set_guard(&m); }
    void bump() {
        ++version;
        waiters.wake_all();
    }
};

class Sender {
public:
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    ~Sender();
    // Stores true; "channel closed" once the receiver is gone (nothing is stored then). `replaced` tells the
    // lifecycle that a newer start of the id takes over, so it must stay out of the id's way.
    Status cancel(bool replaced = false) const;
    // Only says that a newer start of the id takes over (the value stays as it is).
    void mark_replaced() const;

private:
    std::shared_ptr<State> s_;
};

class Receiver {
public:
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver();

    bool value() const;
    bool closed() const;
    bool replaced() const;
    // Completes once the signal changes (true stored) or closes after the last look; at once when that has
    // already happened. Cancellable, so it can take part in races.
    rt::Task<void> changed() const;
    // Runs `fn` under the signal's lock unless it was cancelled or closed; true when it ran. Whoever cancels
    // then either comes before (and `fn` never runs) or after (and finds what `fn` did).
    bool run_if_live(const std::function<void()>& fn) const;
    // The shared state, for a detached helper that must outlive this receiver without keeping it alive.
    std::shared_ptr<State> state() const { return s_; }

private:
    std::shared_ptr<State> s_;
};

std::pair<Sender, Receiver> make();
// Whether the signal was cancelled or closed.
bool is_down(const State& s);
// Takes the signal's lock and says whether it is down.
bool is_down_now(const State& s);
// `Receiver::run_if_live` for a helper that holds only the state.
bool run_if_live(const State& s, const std::function<void()>& fn);

}  // namespace cancel_signal

namespace session_bootstrap {

// The bootstrap's timings, which a test may shorten.
struct BootstrapTimings {
    std::chrono::milliseconds script_limit{240'000};
    std::chrono::milliseconds esc_pause{150};
};

}  // namespace session_bootstrap

struct LifecycleTimings {
    // Waits before retry 1, 2 and 3; a failure of attempt 3 gives up.
    std::array<std::chrono::milliseconds, 3> retry_waits{
        std::chrono::milliseconds(2000), std::chrono::milliseconds(5000), std::chrono::milliseconds(10000)};
    session_bootstrap::BootstrapTimings bootstrap;
    // How long the private key may take to open before the tab is told it is being unlocked.
    std::chrono::milliseconds unlock_notice{250};
};

struct ManagedSession {
    std::shared_ptr<cancel_signal::Sender> cancel;
    std::uint64_t instance = 0;
};

using SessionMap = std::unordered_map<std::string, ManagedSession>;
struct SessionTable {
    std::shared_mutex m;
    SessionMap map;
};

// Removes the id's entry only when it is still `instance`'s.
bool remove_if_current(SessionTable& table, const std::string& session_id, std::uint64_t instance);
// True when a newer start of the id has taken the entry over.
bool superseded(SessionTable& table, const std::string& session_id, std::uint64_t instance);

class SessionManager {
public:
    explicit SessionManager(std::shared_ptr<SshService> ssh);

    const std::shared_ptr<SshService>& ssh() const { return ssh_; }
    const std::shared_ptr<SessionTable>& sessions() const { return sessions_; }

    // Cancels the entry (if any), disconnects the id and forgets its initial size.
    rt::Task<void> stop(std::string session_id) { return stop_entry(std::move(session_id), false); }
    // Cancels every entry and empties the map; never waits on the network. The number of entries.
    std::size_t cancel_all();
    // Removes the entry only when it still is `instance`'s.
    bool remove_if_current(const std::string& session_id, std::uint64_t instance);
    // The instance managing the id now, if any.
    std::optional<std::uint64_t> current_instance(const std::string& session_id) const;

    void set_timings(LifecycleTimings t) { timings_ = t; }
    const LifecycleTimings& timings() const { return timings_; }

    // Inserts a new entry with the next instance number; an entry it displaces is destroyed.
    std::pair<std::uint64_t, cancel_signal::Receiver> insert_new(const std::string& session_id);

    // Cancels the id's entry; `replacing` when a new start of the id follows at once.
    rt::Task<void> stop_entry(std::string session_id, bool replacing);

private:
    std::shared_ptr<SessionTable> sessions_ = std::make_shared<SessionTable>();
    std::shared_ptr<SshService> ssh_;
    std::shared_ptr<std::atomic<std::uint64_t>> next_instance_ = std::make_shared<std::atomic<std::uint64_t>>(1);
    LifecycleTimings timings_;
};

}  // namespace orv
