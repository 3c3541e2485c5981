// Inside an SSH connection: the state its owner thread drives and the requests that reach it. Only the owner
// thread touches libssh objects; the runtime side talks to it through `Core::post` and the channel queues.
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <poll.h>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/page_buffer.hpp"
#include "core/sync.hpp"
#include "services/ssh/lent_socket.hpp"
#include "services/ssh/ssh_connection.hpp"

namespace orv::sshc {

namespace asio = boost::asio;

// A one-shot answer from the owner thread to a task on the runtime.
template <typename T>
class ReplyChannel : public asio::experimental::concurrent_channel<void(boost::system::error_code, T)> {
public:
    using asio::experimental::concurrent_channel<void(boost::system::error_code, T)>::concurrent_channel;
};

template <typename T>
struct Reply {
    std::shared_ptr<ReplyChannel<T>> ch;
    void operator()(T value) const { ch->try_send(boost::system::error_code{}, std::move(value)); }
};

template <typename T>
std::shared_ptr<ReplyChannel<T>> make_reply_channel(const rt::Executor& ex) {
    return std::make_shared<ReplyChannel<T>>(ex, 1);
}

// Waits for the answer; none when the wait was cancelled.
template <typename T>
rt::Task<std::optional<T>> await_reply(std::shared_ptr<ReplyChannel<T>> ch) {
    auto [ec, value] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::optional<T>(std::move(value));
}

// As `await_reply`, waiting at most `limit`; none when the limit passed first (`timed_out` is then set) or the
// wait was cancelled. The limit ends the wait by cancelling the channel's pending receive, which the channel
// allows from any thread, so the answer and the limit never both reach the waiting task. With `claim`, the
// limit first takes the claim; when the owner has taken it already, its answer is on the way and is awaited.
template <typename T>
rt::Task<std::optional<T>> await_reply_within(std::shared_ptr<ReplyChannel<T>> ch, rt::Duration limit, bool& timed_out,
                                              std::shared_ptr<std::atomic<bool>> claim = nullptr) {
    auto expired = std::make_shared<std::atomic<bool>>(false);
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    timer.async_wait([ch, expired, claim](boost::system::error_code ec) {
        if (ec) return;
        if (claim && claim->exchange(true)) return;
        expired->store(true);
        ch->cancel();
    });
    auto [ec, value] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
    timer.cancel();
    if (!ec) co_return std::optional<T>(std::move(value));
    timed_out = expired->load();
    co_return std::nullopt;
}

class Core;

// Work for the owner thread. `step` runs on every pass of the owner's loop until it reports Done (having
// answered); `fail` answers instead when the connection is gone.
struct Op {
    enum class Progress { Pending, Done };
    virtual ~Op() = default;
    virtual Progress step(Core& core) = 0;
    virtual void fail() = 0;
};

// A channel relayed to a local socket by the owner thread itself (see `SshChannel::relay_socket`). Owner
// thread only.
struct SocketRelay {
    SocketRelay(int own_fd, SshChannel::RelayMoved on_moved, Reply<bool> on_done)
        : fd(own_fd), moved(std::move(on_moved)), done(std::move(on_done)) {}
    ~SocketRelay();
    SocketRelay(const SocketRelay&) = delete;
    SocketRelay& operator=(const SocketRelay&) = delete;
    // Shuts the socket down both ways and tells the waiter that the relay is over.
    void finish();

    int fd;  // the relay's own descriptor of the socket, closed with it
    SshChannel::RelayMoved moved;
    Reply<bool> done;
    // Channel data the socket had no room for; the channel is not read while any is left, so the peer's
    // window closes instead of this growing.
    std::vector<std::uint8_t> to_socket;
    std::size_t to_socket_at = 0;
    std::size_t uncounted = 0;  // bytes at the front of `to_socket` that `moved` does not count
    // Socket data the channel did not take yet; the socket is not read while any is left.
    std::vector<std::uint8_t> to_channel;
    std::size_t to_channel_at = 0;
    bool readable = true;       // the socket may have something: set by the wait, cleared by a read that finds none
    bool socket_eof = false;    // the socket's end of stream came (the channel's EOF follows what is left)
    bool eof_sent = false;      // the channel's EOF went out
    bool shut_pending = false;  // the channel's EOF came while data for the socket was still held
};

struct ChannelState {
    ChannelState() { waiters.set_guard(&m); }
    ChannelState(const ChannelState&) = delete;
    ChannelState& operator=(const ChannelState&) = delete;

    // Owner thread only.
    ssh_channel ch = nullptr;
    ssh_channel_callbacks_struct callbacks{};
    std::vector<ChannelMessage> exits;  // exit status or signal, held until the data before them is out
    bool eof_delivered = false;
    bool peer_closed = false;                // freed because the peer closed it (not released by us)
    const Op* request_owner = nullptr;       // libssh runs one channel request at a time
    std::size_t read_since_grow = SIZE_MAX;  // bytes taken since the window was last opened wide
    std::unique_ptr<SocketRelay> relay;      // set while the owner relays the channel to a socket

    // Shared with the runtime side, under `m`.
    std::mutex m;
    std::deque<ChannelMessage> queue;
    std::size_t queued_bytes = 0;
    bool ended = false;
    bool owner_waiting = false;  // the owner stopped reading for lack of room
    rt::detail::WaitQueue waiters;
    std::function<void()> ready;  // a polling reader's listener (see `SshChannel::notify_when_ready`)
};

class Core : public std::enable_shared_from_this<Core> {
public:
    explicit Core(SshClientConfig config);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // Any thread. Queues work for the owner; when the owner has ended the op fails at once.
    void post(std::unique_ptr<Op> op);
    // Any thread. As `post`; but while the owner sleeps in its wait with nothing queued, the op's first step
    // is taken on the calling thread (in the owner's stead, under its lock) and only what is left waits for the
    // owner: a request goes out to the server without waiting for the owner to wake up first.
    void post_now(std::unique_ptr<Op> op);
    // Any thread. Makes the owner run a pass of its loop.
    void wake();
    // Before the owner thread starts: takes over the connected socket `fd`, and a second descriptor of the same
    // socket that only `abandon` uses, so that a stop never touches a number libssh may have closed and
    // another thread opened since.
    void lend(int fd);
    // Any thread, any time: gives up. While establishing, the socket is shut down, which ends the blocking
    // step the owner is in (a connect, the banner, the key exchange, a login answer) and with it the dial; a
    // connection established meanwhile is closed by its owner instead of being handed out.
    void abandon();

    bool is_closed() const { return closed_.load(); }
    std::optional<std::string> close_reason() const;
    rt::Watch<bool>& closed_watch() { return closed_watch_; }
    const SshClientConfig& config() const { return config_; }

    // Owner thread.
    void run(SshEstablish establish, Reply<Status> established);
    ssh_session session() const { return session_; }
    // Registers a channel that was just opened.
    void attach(const std::shared_ptr<ChannelState>& st);
    // Closes a channel locally (sending close once) and ends its message stream.
    void release(ChannelState& st);
    // Ends the connection after the current pass.
    void begin_close(std::string reason, bool send_disconnect);
    // Relays the channel to a socket from now on (see `SshChannel::relay_socket`).
    void start_relay(const std::shared_ptr<ChannelState>& st, std::unique_ptr<SocketRelay> relay);
    // Ends a channel's relay as a failure: the socket shut down both ways, the channel released.
    void fail_relay(ChannelState& st);
    std::string last_error() const;

private:
    bool establish_phase(const SshEstablish& establish, const Reply<Status>& established);
    // Under `post_m_`, once establishing is over: the stop descriptor is not needed any more.
    void drop_stop_fd_locked();
    // Under `post_m_`: the loop runs and nothing waits to be taken.
    bool idle_locked() const;
    void loop();
    bool take_posted();
    bool step_ops();
    bool pump(ChannelState& st);
    int read_some(ChannelState& st, int is_stderr, std::size_t at);
    std::size_t read_batch(ChannelState& st, int is_stderr);
    bool push(ChannelState& st, ChannelMessage msg, std::size_t bytes);
    // A relayed channel: `n` bytes of the read buffer to the socket; false when the socket failed.
    bool relay_to_socket(ChannelState& st, std::size_t n);
    // Writes what the socket had no room for, then a held shutdown. False while some is left or when the
    // relay ended (failed, or the channel had closed before).
    bool drain_to_socket(ChannelState& st);
    // Moves what the socket has to the channel, as far as the window lets it. True when anything happened.
    bool relay_from_socket(ChannelState& st);
    void end_relay(ChannelState& st);
    void add_relay_waits();
    std::optional<std::chrono::milliseconds> keepalive_tick();
    // How long the next wait lasts at most and how much must have arrived on the socket to end it early.
    struct Wait {
        int timeout;
        int low_water;
    };
    Wait bulk_wait(int timeout);
    void wait_for_input(Wait w);
    void acknowledge_now();
    void set_low_water(int bytes);
    void teardown();
    // After the session is freed: the socket it was lent goes too.
    void close_socket();
    static int on_wake(socket_t fd, int revents, void* self);

    SshClientConfig config_;
    // Held by the owner thread for all it does but its sleep in `wait_for_input`; whoever holds it may use the
    // session. `polling_` (under it) says the owner is in that sleep, with the socket's low-water mark at one
    // byte, so that a read of the session's cannot block.
    std::mutex owner_m_;
    bool polling_ = false;
    ssh_session session_ = nullptr;
    ssh_event event_ = nullptr;
    int wake_fd_ = -1;
    ssh_counter_struct counters_{};
    ssh_counter_struct socket_counters_{};
    PageBuffer read_buf_;
    std::vector<pollfd> poll_fds_;
    std::vector<SocketRelay*> polled_relays_;  // the relay of each of `poll_fds_` after the first two

    std::vector<std::shared_ptr<ChannelState>> channels_;
    std::vector<std::unique_ptr<Op>> active_;
    bool closing_ = false;
    bool send_disconnect_ = false;

    // Bulk reading: what the socket had given when the last wait began, and the socket's low-water mark
    // (raised only while waiting, see `wait_for_input`).
    std::uint64_t taken_at_last_wait_ = 0;
    int low_water_ = 1;
    // Whether the last whole span of `kSteadySpan` brought a steady stream, and where the current span began.
    bool steady_ = false;
    std::chrono::steady_clock::time_point span_start_{};
    std::uint64_t taken_at_span_start_ = 0;
    // Waiting out a steady stream that is not a bulk transfer: a pass that only read goes to wait.
    bool pacing_ = false;

    // Keepalive bookkeeping.
    std::uint64_t last_in_packets_ = 0;
    std::chrono::steady_clock::time_point last_inbound_;
    std::uint32_t misses_ = 0;

    // Shared.
    // Set by every wake-up before the eventfd is written. libssh polls the whole event (the eventfd with it)
    // inside its own calls, so the eventfd may be drained mid-pass; the owner checks this before sleeping.
    std::atomic<bool> wake_pending_{false};
    mutable std::mutex post_m_;
    std::deque<std::unique_ptr<Op>> posted_;
    bool exited_ = false;
    enum class Phase { Establishing, Abandoned, Running, Done };
    Phase phase_ = Phase::Establishing;
    LentSocket socket_;
    // A duplicate of the socket while establishing, shut down by `abandon`; opened and closed under `post_m_`.
    int stop_fd_ = -1;
    std::atomic<bool> closed_{false};
    mutable std::mutex reason_m_;
    std::optional<std::string> reason_;
    rt::Watch<bool> closed_watch_{false};
};

// Ends a channel's message stream; what is queued stays readable.
void end_stream(ChannelState& st);

// The runtime side's handles.
std::shared_ptr<SshConnection> make_connection_handle(std::shared_ptr<Core> core);
// `relayed`: the answer channel of a relay that runs from the opening on.
std::shared_ptr<SshChannel> make_channel_handle(std::shared_ptr<Core> core, std::shared_ptr<ChannelState> st,
                                                std::shared_ptr<ReplyChannel<bool>> relayed = nullptr);

}  // namespace orv::sshc
