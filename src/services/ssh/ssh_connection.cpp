#include "services/ssh/ssh_connection.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/pending_count.hpp"
#include "services/ssh/ssh_connection_core.hpp"

namespace orv {

namespace sshc {
namespace {

// The owner threads still running, each counted until everything it held is released.
PendingCount& owner_threads() {
    static auto* threads = new PendingCount;  // never destroyed: detached threads may end after exit begins
    return *threads;
}

void on_exit_status(ssh_session, ssh_channel, int status, void* user) {
    auto* st = static_cast<ChannelState*>(user);
    st->exits.emplace_back(ChannelExitStatus{static_cast<std::uint32_t>(status)});
}

void on_exit_signal(ssh_session, ssh_channel, const char* signal, int core, const char* errmsg, const char*,
                    void* user) {
    auto* st = static_cast<ChannelState*>(user);
    st->exits.emplace_back(ChannelExitSignal{signal ? signal : "", core != 0, errmsg ? errmsg : ""});
}

}  // namespace

// Ends a channel's message stream; what is queued stays readable.
void end_stream(ChannelState& st) {
    std::function<void()> ready;
    {
        std::lock_guard l(st.m);
        st.ended = true;
        st.waiters.wake_all();
        ready = std::exchange(st.ready, nullptr);
    }
    if (ready) ready();
}

Core::Core(SshClientConfig config) : config_(std::move(config)) {
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    last_inbound_ = std::chrono::steady_clock::now();
}

Core::~Core() {
    if (wake_fd_ >= 0) ::close(wake_fd_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
}

void Core::lend(int fd) {
    std::lock_guard l(post_m_);
    socket_ = LentSocket(fd);
    if (socket_.fd() >= 0) stop_fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

void Core::drop_stop_fd_locked() {
    if (stop_fd_ >= 0) ::close(stop_fd_);
    stop_fd_ = -1;
}

void Core::post(std::unique_ptr<Op> op) {
    {
        std::lock_guard l(post_m_);
        if (!exited_) {
            posted_.push_back(std::move(op));
            wake_pending_.store(true);
            std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
            return;
        }
    }
    op->fail();
}

bool Core::idle_locked() const { return phase_ == Phase::Running && !exited_ && posted_.empty(); }

void Core::post_now(std::unique_ptr<Op> op) {
    std::unique_lock owner(owner_m_, std::try_to_lock);
    bool here = owner.owns_lock() && polling_ && !closing_;
    if (here) {
        std::lock_guard l(post_m_);
        here = idle_locked();
    }
    if (!here) {
        if (owner.owns_lock()) owner.unlock();
        post(std::move(op));
        return;
    }
    const auto taken_before = socket_counters_.in_bytes;
    const bool pending = op->step(*this) == Op::Progress::Pending;
    if (pending) active_.push_back(std::move(op));
    // The owner's poll still waits for the session's socket: it wakes by itself for the answer a pending op
    // waits for. It is woken only to look at what the step changed under it: packets libssh took from the
    // socket, bytes left to send, an op that ended at once.
    const bool changed = !pending || socket_counters_.in_bytes != taken_before ||
                         (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0;
    owner.unlock();
    if (changed) wake();
}

void Core::wake() {
    std::lock_guard l(post_m_);
    if (exited_) return;
    wake_pending_.store(true);
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

void Core::abandon() {
    std::lock_guard l(post_m_);
    if (phase_ == Phase::Establishing) {
        phase_ = Phase::Abandoned;
        // Through the duplicate: libssh may close its own descriptor of the socket on an error, and that
        // number may name another thread's file by now. Until the owner drops the duplicate, the socket is
        // still this one, and the shutdown wakes whatever libssh waits for on it.
        if (stop_fd_ >= 0) ::shutdown(stop_fd_, SHUT_RDWR);
    } else if (phase_ == Phase::Running) {
        // Established after all, but nobody will ever hold it.
        phase_ = Phase::Abandoned;
        wake_pending_.store(true);
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    }
}

std::optional<std::string> Core::close_reason() const {
    std::lock_guard l(reason_m_);
    return reason_;
}

std::string Core::last_error() const {
    const char* e = session_ ? ssh_get_error(session_) : nullptr;
    return e && *e ? e : "connection closed";
}

int Core::on_wake(socket_t fd, int, void*) {
    std::uint64_t v = 0;
    [[maybe_unused]] auto n = ::read(fd, &v, sizeof v);
    return 0;
}

void Core::run(SshEstablish establish, Reply<Status> established) {
    std::lock_guard owner(owner_m_);
    if (establish_phase(establish, established)) {
        loop();
        teardown();
    }
}

void Core::close_socket() {
    std::lock_guard l(post_m_);
    socket_.close();
}

bool Core::establish_phase(const SshEstablish& establish, const Reply<Status>& established) {
    int fd = -1;
    bool abandoned = false;
    {
        std::lock_guard l(post_m_);
        fd = socket_.fd();
        abandoned = phase_ == Phase::Abandoned;
    }
    // Every packet goes out when written. With Nagle's rule a small packet right behind another (a window
    // adjust and the data after it, an end of file and the close) waits for the peer's acknowledgement of the
    // first, which the peer delays by tens of milliseconds when it has nothing to send back.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    session_ = fd >= 0 && !abandoned ? ssh_new() : nullptr;
    if (!session_) {
        {
            std::lock_guard l(post_m_);
            phase_ = Phase::Done;
            exited_ = true;
            drop_stop_fd_locked();
        }
        close_socket();
        closed_ = true;
        closed_watch_.set(true);
        established(fail(abandoned ? "cancelled" : "Cannot create an SSH session"));
        return false;
    }
    // libssh works on the socket but leaves it open when the session is freed: `close_socket` closes it.
    ssh_options_set(session_, SSH_OPTIONS_FD, &fd);
    Status st = establish(session_);
    {
        std::lock_guard l(post_m_);
        drop_stop_fd_locked();
        if (st && phase_ == Phase::Abandoned) st = fail("cancelled");
        if (st)
            phase_ = Phase::Running;
        else {
            phase_ = Phase::Done;
            exited_ = true;
        }
    }
    if (!st) {
        ssh_free(session_);
        session_ = nullptr;
        close_socket();
        closed_ = true;
        {
            std::lock_guard l(reason_m_);
            reason_ = st.error();
        }
        closed_watch_.set(true);
        established(std::move(st));
        return false;
    }
    ssh_set_blocking(session_, 0);
    // Packets are counted on the raw (decrypted) side; the socket counter only sums bytes.
    ssh_set_counters(session_, &socket_counters_, &counters_);
    event_ = ssh_event_new();
    ssh_event_add_session(event_, session_);
    ssh_event_add_fd(event_, wake_fd_, POLLIN, &Core::on_wake, this);
    read_buf_ = PageBuffer(std::max<std::size_t>(config_.read_chunk, 4096));
    last_inbound_ = std::chrono::steady_clock::now();
    last_in_packets_ = counters_.in_packets;
    established(Status{});
    return true;
}

void Core::attach(const std::shared_ptr<ChannelState>& st) {
    ssh_callbacks_init(&st->callbacks);
    st->callbacks.userdata = st.get();
    st->callbacks.channel_exit_status_function = &on_exit_status;
    st->callbacks.channel_exit_signal_function = &on_exit_signal;
    ssh_set_channel_callbacks(st->ch, &st->callbacks);
    channels_.push_back(st);
}

void Core::release(ChannelState& st) {
    if (st.relay) end_relay(st);
    if (st.ch) {
        ssh_remove_channel_callbacks(st.ch, &st.callbacks);
        // Sends close when not sent yet; libssh frees the channel once the peer's close has come too.
        ssh_channel_free(st.ch);
        st.ch = nullptr;
    }
    {
        std::lock_guard l(st.m);
        st.queue.clear();
        st.queued_bytes = 0;
    }
    end_stream(st);
    std::erase_if(channels_, [&](const auto& c) { return c.get() == &st; });
}

void Core::begin_close(std::string reason, bool send_disconnect) {
    if (closing_) return;
    closing_ = true;
    send_disconnect_ = send_disconnect;
    std::lock_guard l(reason_m_);
    if (!reason_) reason_ = std::move(reason);
}

bool Core::take_posted() {
    std::lock_guard l(post_m_);
    if (phase_ == Phase::Abandoned) begin_close("disconnected", true);
    if (posted_.empty()) return false;
    for (auto& op : posted_) active_.push_back(std::move(op));
    posted_.clear();
    return true;
}

bool Core::step_ops() {
    bool done_any = false;
    // Ops may post follow-up work only through `post`, so the list does not change under the loop; a step
    // may close the connection, after which the rest waits for teardown.
    for (std::size_t i = 0; i < active_.size() && !closing_;) {
        if (active_[i]->step(*this) == Op::Progress::Done) {
            active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(i));
            done_any = true;
        } else {
            ++i;
        }
    }
    return done_any;
}

void Core::teardown() {
    set_low_water(1);
    for (auto& st : channels_) {
        if (st->relay) end_relay(*st);
        if (st->ch) ssh_remove_channel_callbacks(st->ch, &st->callbacks);
        st->ch = nullptr;  // freed with the session
        end_stream(*st);
    }
    channels_.clear();
    if (send_disconnect_ && ssh_is_connected(session_)) {
        ssh_session_set_disconnect_message(session_, "");
        ssh_disconnect(session_);
    }
    {
        std::lock_guard l(reason_m_);
        if (!reason_) reason_ = "disconnected";
    }
    closed_ = true;
    std::deque<std::unique_ptr<Op>> late;
    {
        std::lock_guard l(post_m_);
        exited_ = true;
        phase_ = Phase::Done;
        late.swap(posted_);
    }
    for (auto& op : active_) op->fail();
    active_.clear();
    for (auto& op : late) op->fail();
    if (event_) {
        ssh_event_remove_fd(event_, wake_fd_);
        ssh_event_remove_session(event_, session_);
        ssh_event_free(event_);
        event_ = nullptr;
    }
    ssh_free(session_);
    session_ = nullptr;
    close_socket();
    closed_watch_.set(true);
}

}  // namespace sshc

namespace {

// Gives the dial up unless it is handed out: on every other way out, a stop and an unwinding wait included.
struct AbandonUnlessHanded {
    std::shared_ptr<sshc::Core> core;
    bool handed = false;
    ~AbandonUnlessHanded() {
        if (!handed) core->abandon();
    }
};

}  // namespace

rt::Task<Result<std::shared_ptr<SshConnection>>> start_ssh_connection(int fd, SshClientConfig config,
                                                                      SshEstablish establish,
                                                                      std::optional<rt::CancelToken> cancel) {
    ssh_library_init();
    auto ex = co_await boost::asio::this_coro::executor;
    auto core = std::make_shared<sshc::Core>(std::move(config));
    core->lend(fd);
    auto ch = sshc::make_reply_channel<Status>(ex);
    sshc::Reply<Status> reply{ch};
    sshc::owner_threads().add();
    std::thread owner([core, establish = std::move(establish), reply]() mutable {
        {
            auto held = std::move(core);
            auto steps = std::move(establish);
            auto answer = std::move(reply);
            held->run(std::move(steps), answer);
        }
        sshc::owner_threads().done();
    });
    owner.detach();
    AbandonUnlessHanded guard{core};
    std::optional<std::optional<Status>> result;
    {
        // The stop shuts the socket down under the owner's blocking step, which then fails: the owner frees the
        // session, closes the socket and ends, and its answer ends this wait.
        std::optional<rt::CancelToken::Registration> stop;
        if (cancel) stop.emplace(cancel->on_cancel([core] { core->abandon(); }));
        result = co_await sshc::await_reply(ch);
    }
    if (!*result) co_return fail("cancelled");
    if (!**result) co_return fail((*result)->error());
    // Stopped as the owner finished: the owner closes what it established, and nobody gets it.
    if (cancel && cancel->is_cancelled()) co_return fail("cancelled");
    guard.handed = true;
    co_return sshc::make_connection_handle(core);
}

rt::Task<rt::Timed<Result<std::shared_ptr<SshChannel>>>> SshConnection::open_direct_tcpip_within(
    rt::Duration limit, std::string host, std::uint16_t port, std::string originator, std::uint16_t originator_port) {
    co_return co_await rt::with_timeout(
        limit, open_direct_tcpip(std::move(host), port, std::move(originator), originator_port));
}

rt::Task<rt::Timed<Result<std::shared_ptr<SshChannel>>>> SshConnection::open_direct_tcpip_relayed(
    rt::Duration limit, std::string host, std::uint16_t port, std::string originator, std::uint16_t originator_port,
    SocketRelayPlan) {
    co_return co_await open_direct_tcpip_within(limit, std::move(host), port, std::move(originator), originator_port);
}

rt::Task<Status> SshChannel::write_parts(std::vector<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> joined;
    for (const auto& p : parts) joined.insert(joined.end(), p.begin(), p.end());
    co_return co_await write(std::move(joined));
}

rt::Task<bool> SshChannel::relay_socket(int, RelayMoved) { co_return false; }

bool wait_ssh_owner_threads_ended(std::chrono::milliseconds limit) {
    return sshc::owner_threads().wait_none_for(limit);
}

}  // namespace orv
