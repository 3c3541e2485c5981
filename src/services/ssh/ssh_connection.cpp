#include "services/ssh/ssh_connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/pending_count.hpp"
#include "filelog/log.hpp"
#include "services/ssh/ssh_connection_core.hpp"

namespace orv {

namespace sshc {
namespace {

constexpr std::string_view kTarget = "orvantix_terminal::services::ssh_connection";
// A pass that took at least this much from the socket is part of a bulk transfer.
constexpr std::uint64_t kBulkPass = 256u << 10;
// How long a wait during a bulk transfer lasts at most before the socket's low-water mark is dropped.
constexpr int kBulkWaitMs = 1;
// A stream that brings at least this much per `kSteadySpan` counts as bulk too: a terminal flood
// comes in small packets, each of which would wake this thread (and the reader after it) on its own, so that
// no single pass ever takes `kBulkPass`.
constexpr std::uint64_t kSteadyBytes = 32u << 10;
constexpr auto kSteadySpan = std::chrono::milliseconds(2);
// Once steady, a stream stays so until it slows below this much per span: a loaded server's output comes in
// bursts with gaps of a few milliseconds between them.
constexpr std::uint64_t kSteadyKeepBytes = 4u << 10;
// How long such a wait lasts at most: long enough that a pass gathers a good share of a batch.
constexpr int kSteadyWaitMs = 4;

// Most bytes a relayed channel reads from its socket at once, and sends on the channel in one pass (so that
// one busy socket does not hold the other channels up).
constexpr std::size_t kRelayRead = 64u << 10;
constexpr std::size_t kRelayTurn = 1u << 20;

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

// Sends as much of `data` as `fd` takes right now, without waiting: the bytes sent, or none when the socket
// failed.
std::optional<std::size_t> send_ready(int fd, const std::uint8_t* data, std::size_t n) {
    std::size_t sent = 0;
    while (sent < n) {
        const ssize_t m = ::send(fd, data + sent, n - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (m < 0 && errno == EINTR) continue;
        if (m < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (m <= 0) return std::nullopt;
        sent += static_cast<std::size_t>(m);
    }
    return sent;
}

}  // namespace

SocketRelay::~SocketRelay() {
    if (fd >= 0) ::close(fd);
}

void SocketRelay::finish() {
    ::shutdown(fd, SHUT_RDWR);
    if (done.ch) done(true);
}

Core::Core(SshClientConfig config) : config_(std::move(config)) {
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    last_inbound_ = std::chrono::steady_clock::now();
}

Core::~Core() {
    if (wake_fd_ >= 0) ::close(wake_fd_);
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
        socket_.shutdown();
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

void Core::run(int fd, SshEstablish establish, Reply<Status> established) {
    std::lock_guard owner(owner_m_);
    if (establish_phase(fd, establish, established)) {
        loop();
        teardown();
    }
}

void Core::close_socket() {
    std::lock_guard l(post_m_);
    socket_.close();
}

bool Core::establish_phase(int fd, const SshEstablish& establish, const Reply<Status>& established) {
    {
        std::lock_guard l(post_m_);
        socket_ = LentSocket(fd);
    }
    // Every packet goes out when written. With Nagle's rule a small packet right behind another (a window
    // adjust and the data after it, an end of file and the close) waits for the peer's acknowledgement of the
    // first, which the peer delays by tens of milliseconds when it has nothing to send back.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    session_ = ssh_new();
    if (!session_) {
        close_socket();
        established(fail("Cannot create an SSH session"));
        return false;
    }
    // libssh works on the socket but leaves it open when the session is freed: `close_socket` closes it.
    ssh_options_set(session_, SSH_OPTIONS_FD, &fd);
    Status st = establish(session_);
    {
        std::lock_guard l(post_m_);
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

void Core::start_relay(const std::shared_ptr<ChannelState>& st, std::unique_ptr<SocketRelay> relay) {
    // What arrived before the relay began goes to the socket first, in order.
    {
        std::lock_guard l(st->m);
        for (auto& msg : st->queue) {
            if (auto* d = std::get_if<ChannelData>(&msg))
                relay->to_socket.insert(relay->to_socket.end(), d->bytes.begin(), d->bytes.end());
            else if (std::holds_alternative<ChannelEof>(msg))
                relay->shut_pending = true;
        }
        st->queue.clear();
        st->queued_bytes = 0;
        st->owner_waiting = false;
    }
    const bool listed = std::find(channels_.begin(), channels_.end(), st) != channels_.end();
    if (st->relay) {
        // One relay per channel: a second one ends at once.
        relay->finish();
        return;
    }
    st->relay = std::move(relay);
    // A channel the peer has closed stays listed until released, and its relay ends once the socket has what
    // came before the close; one released already has nobody to relay for.
    if (!listed) {
        end_relay(*st);
        return;
    }
    // What the caller gave for the socket (its reply to its own client) goes out now, not after the rest of
    // this pass: the client's next request waits for it.
    drain_to_socket(*st);
}

void Core::end_relay(ChannelState& st) {
    auto relay = std::move(st.relay);
    relay->finish();
}

void Core::fail_relay(ChannelState& st) {
    if (st.ch)
        release(st);
    else if (st.relay)
        end_relay(st);
}

bool Core::relay_to_socket(ChannelState& st, std::size_t n) {
    auto& r = *st.relay;
    const auto took = send_ready(r.fd, read_buf_.data(), n);
    if (!took) return false;
    const std::size_t sent = *took;
    if (sent > 0 && r.moved) r.moved(0, sent);
    if (sent < n) {
        r.to_socket.assign(read_buf_.data() + sent, read_buf_.data() + n);
        r.to_socket_at = 0;
    }
    return true;
}

bool Core::drain_to_socket(ChannelState& st) {
    auto& r = *st.relay;
    if (r.to_socket_at < r.to_socket.size()) {
        const auto sent = send_ready(r.fd, r.to_socket.data() + r.to_socket_at, r.to_socket.size() - r.to_socket_at);
        if (!sent) {
            fail_relay(st);
            return false;
        }
        r.to_socket_at += *sent;
        // The bytes written ahead of the channel's (a reply of the caller's) are not the channel's to count.
        const auto counted = *sent - std::min(r.uncounted, *sent);
        r.uncounted -= *sent - counted;
        if (counted > 0 && r.moved) r.moved(0, counted);
        if (r.to_socket_at < r.to_socket.size()) return false;
    }
    if (!r.to_socket.empty()) {
        std::vector<std::uint8_t>().swap(r.to_socket);
        r.to_socket_at = 0;
    }
    if (r.shut_pending) {
        ::shutdown(r.fd, SHUT_WR);
        r.shut_pending = false;
    }
    if (!st.ch) {
        end_relay(st);
        return false;
    }
    return true;
}

bool Core::relay_from_socket(ChannelState& st) {
    auto& r = *st.relay;
    bool progress = false;
    std::size_t sent = 0;
    while (st.ch && sent < kRelayTurn) {
        const std::uint32_t window = ssh_channel_window_size(st.ch);
        if (r.to_channel_at < r.to_channel.size()) {
            if (window == 0) break;
            const auto n =
                static_cast<std::uint32_t>(std::min<std::size_t>(r.to_channel.size() - r.to_channel_at, window));
            const int rc = ssh_channel_write(st.ch, r.to_channel.data() + r.to_channel_at, n);
            if (rc == SSH_ERROR) {
                fail_relay(st);
                return true;
            }
            if (rc <= 0) break;
            r.to_channel_at += static_cast<std::size_t>(rc);
            sent += static_cast<std::size_t>(rc);
            if (r.moved) r.moved(static_cast<std::uint64_t>(rc), 0);
            if (r.to_channel_at == r.to_channel.size()) {
                std::vector<std::uint8_t>().swap(r.to_channel);
                r.to_channel_at = 0;
            }
            progress = true;
            continue;
        }
        if (r.socket_eof) {
            if (!r.eof_sent) {
                r.eof_sent = true;
                progress = true;
                if (ssh_channel_send_eof(st.ch) == SSH_ERROR) fail_relay(st);
            }
            break;
        }
        if (!r.readable || window == 0) break;
        const ssize_t n = ::recv(r.fd, read_buf_.data(), std::min<std::size_t>(window, kRelayRead), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            r.readable = false;
            break;
        }
        if (n < 0) {
            fail_relay(st);
            return true;
        }
        progress = true;
        if (n == 0) {
            r.socket_eof = true;
            continue;
        }
        const int rc = ssh_channel_write(st.ch, read_buf_.data(), static_cast<std::uint32_t>(n));
        if (rc == SSH_ERROR) {
            fail_relay(st);
            return true;
        }
        const std::size_t took = rc > 0 ? static_cast<std::size_t>(rc) : 0;
        if (took > 0 && r.moved) r.moved(took, 0);
        sent += took;
        if (took < static_cast<std::size_t>(n)) {
            r.to_channel.assign(read_buf_.data() + took, read_buf_.data() + n);
            r.to_channel_at = 0;
        }
    }
    return progress;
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

bool Core::push(ChannelState& st, ChannelMessage msg, std::size_t bytes) {
    std::function<void()> ready;
    {
        std::lock_guard l(st.m);
        st.queue.push_back(std::move(msg));
        st.queued_bytes += bytes;
        st.waiters.wake_one();
        ready = std::exchange(st.ready, nullptr);
    }
    // Only the first message after the reader found the queue empty tells it; the rest wait for its next poll.
    if (ready) ready();
    return true;
}

// libssh sends a window adjust whenever a read asks for more than is buffered plus the window left, so a read
// of the whole chunk would adjust after every packet. Reads take only what is buffered; once a sixteenth of a
// chunk was taken, one read asks for the whole chunk, which opens the window to it again: the peer always has
// nearly a whole chunk to send into, which it needs while up to half a chunk waits in the socket (see
// `bulk_wait`). A read lands in the read buffer at `at`; the read that opens the window only ever starts a batch
// (it asks for the whole chunk).
int Core::read_some(ChannelState& st, int is_stderr, std::size_t at) {
    const std::size_t chunk = read_buf_.size();
    const bool grow = !is_stderr && st.read_since_grow >= chunk / 16;
    if (grow && at > 0) return 0;
    std::size_t want = chunk - at;
    if (!grow) {
        int buffered = ssh_channel_poll(st.ch, is_stderr);
        if (buffered <= 0) return buffered;
        want = std::min(want, static_cast<std::size_t>(buffered));
    }
    if (want == 0) return 0;
    int n = ssh_channel_read_timeout(st.ch, read_buf_.data() + at, static_cast<std::uint32_t>(want), is_stderr, 0);
    if (grow) st.read_since_grow = 0;
    if (n > 0) st.read_since_grow += static_cast<std::size_t>(n);
    return n;
}

// What one stream of the channel has, up to a chunk, gathered into the read buffer: polling a channel whose
// buffer is empty makes libssh take the next bytes from the socket, so this drains the packets that are there
// into one message (one copy, one wake-up of the reader) instead of one per packet. libssh takes at most 4 KiB
// from the socket per poll, so a packet arrives in pieces: a poll that took bytes without completing a packet
// goes on with the rest of it here rather than through another turn of the loop and its wait.
std::size_t Core::read_batch(ChannelState& st, int is_stderr) {
    // Small enough that the reader writes one batch out while the next is read.
    constexpr std::size_t kBatch = 256u << 10;
    std::size_t at = 0;
    while (at < std::min(kBatch, read_buf_.size())) {
        const auto taken_before = socket_counters_.in_bytes;
        int n = read_some(st, is_stderr, at);
        if (n < 0) break;
        // Standard error is looked at after the output: bytes it takes belong to the next output batch.
        if (n == 0 && (is_stderr || socket_counters_.in_bytes == taken_before)) break;
        at += static_cast<std::size_t>(n);
    }
    return at;
}

bool Core::pump(ChannelState& st) {
    // A relayed channel is read only once the socket took what it was given before.
    if (st.relay && !drain_to_socket(st)) return false;
    if (!st.ch) return false;
    bool pushed = false;
    bool drained = false;
    for (;;) {
        if (st.relay) {
            if (!st.relay->to_socket.empty()) break;
        } else {
            std::lock_guard l(st.m);
            if (st.queue.size() >= config_.channel_buffer || st.queued_bytes >= config_.channel_buffer_bytes) {
                st.owner_waiting = true;
                break;
            }
        }
        bool got = false;
        for (int is_stderr = 0; is_stderr < 2; ++is_stderr) {
            const std::size_t n = read_batch(st, is_stderr);
            if (n == 0) continue;
            got = true;
            pushed = true;
            // A socket has one stream: standard error (which a direct-tcpip channel never has) has no place.
            if (st.relay) {
                if (!is_stderr && !relay_to_socket(st, n)) {
                    fail_relay(st);
                    return true;
                }
                continue;
            }
            std::vector<std::uint8_t> bytes(read_buf_.data(), read_buf_.data() + n);
            if (is_stderr)
                push(st, ChannelExtendedData{1, std::move(bytes)}, n);
            else
                push(st, ChannelData{std::move(bytes)}, n);
        }
        if (!got) {
            drained = true;
            break;
        }
    }
    if (!drained) return pushed;
    // Everything read so far is out: now the end markers, in the order the peer sends them.
    if (!st.eof_delivered && ssh_channel_is_eof(st.ch)) {
        st.eof_delivered = true;
        if (st.relay)
            ::shutdown(st.relay->fd, SHUT_WR);
        else
            push(st, ChannelEof{}, 0);
        pushed = true;
    }
    if (st.relay) st.exits.clear();
    if (!st.exits.empty() && (st.eof_delivered || ssh_channel_is_closed(st.ch))) {
        for (auto& m : st.exits) push(st, std::move(m), 0);
        st.exits.clear();
        pushed = true;
    }
    if (ssh_channel_is_closed(st.ch)) {
        for (auto& m : st.exits) push(st, std::move(m), 0);
        st.exits.clear();
        if (st.relay)
            end_relay(st);
        else
            push(st, ChannelClose{}, 0);
        st.peer_closed = true;
        ssh_remove_channel_callbacks(st.ch, &st.callbacks);
        ssh_channel_free(st.ch);
        st.ch = nullptr;
        end_stream(st);
        pushed = true;
    }
    return pushed;
}

std::optional<std::chrono::milliseconds> Core::keepalive_tick() {
    std::optional<std::chrono::milliseconds> period = config_.keepalive_period;
    if (!period && config_.keepalive_interval && *config_.keepalive_interval > 0)
        period = std::chrono::milliseconds(std::uint64_t(*config_.keepalive_interval) * 1000);
    if (!period) return std::nullopt;
    auto now = std::chrono::steady_clock::now();
    if (counters_.in_packets != last_in_packets_) {
        last_in_packets_ = counters_.in_packets;
        last_inbound_ = now;
        misses_ = 0;
    }
    auto due = last_inbound_ + *period * (misses_ + 1);
    if (now >= due) {
        if (misses_ >= config_.keepalive_max) {
            log::at(log::Level::Warn, kTarget, "[SSH] keepalive timeout after {} unanswered", misses_);
            begin_close("keepalive timeout", false);
            return std::nullopt;
        }
        ssh_send_keepalive(session_);
        ++misses_;
        due = last_inbound_ + *period * (misses_ + 1);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(due - now) + std::chrono::milliseconds(1);
}

void Core::loop() {
    while (!closing_) {
        const auto packets_before = counters_.in_packets;
        // Cleared before looking at the work, so a wake-up that comes during the pass is seen below.
        wake_pending_.store(false);
        bool progress = take_posted();
        progress |= step_ops();
        // Channels may be released while pumping: walk a copy.
        auto channels = channels_;
        bool pumped = false;
        for (auto& st : channels) pumped |= pump(*st);
        for (auto& st : channels)
            if (st->relay) progress |= relay_from_socket(*st);
        if (closing_) break;
        if (!ssh_is_connected(session_)) {
            begin_close(last_error(), false);
            break;
        }
        auto wait = keepalive_tick();
        if (closing_) break;
        // Whatever libssh took from the socket during this pass (a reply, a window change, data for a
        // channel) must be handled before sleeping in poll, which only sees new bytes on the socket. The same
        // holds for a wake-up whose eventfd count libssh's inner polling already consumed. A steady stream
        // with no request waiting is the exception: its channels were read dry, and whatever came in since
        // waits for the next pass, so that a pass takes a span's worth rather than a packet.
        const bool paced = pacing_ && active_.empty();
        if (progress || wake_pending_.load()) continue;
        if (!paced && (pumped || counters_.in_packets != packets_before)) continue;
        int timeout = wait ? static_cast<int>(std::min<std::int64_t>(wait->count(), 60000)) : -1;
        wait_for_input(bulk_wait(timeout));
    }
}

// During a bulk transfer the wait lasts until half a chunk has arrived (the socket's low-water mark), at most
// `kBulkWaitMs`; otherwise the first byte ends it. Waking for every packet the server writes costs the server
// a wake-up each time, and reading right behind its writes makes it slower still: it was the server, not this
// side, that set the pace of a download. A steady stream of small packets waits the same way, so that one pass
// takes what arrived in up to `kBulkWaitMs` instead of one packet; it stops counting as steady within a span of
// going quiet.
Core::Wait Core::bulk_wait(int timeout) {
    const auto taken = socket_counters_.in_bytes;
    const auto now = std::chrono::steady_clock::now();
    if (const auto span = now - span_start_; span >= kSteadySpan) {
        // The rate over the span (a long quiet wait spreads a burst over all of it).
        const auto rate_span = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kSteadySpan);
        const auto bar = steady_ ? kSteadyKeepBytes : kSteadyBytes;
        steady_ = (taken - taken_at_span_start_) * static_cast<std::uint64_t>(rate_span.count()) >=
                  bar * static_cast<std::uint64_t>(span.count());
        span_start_ = now;
        taken_at_span_start_ = taken;
    }
    const auto fresh = taken - taken_at_last_wait_;
    const bool bulk = fresh >= kBulkPass;
    taken_at_last_wait_ = taken;
    // A small exchange is acknowledged at once; a stream, steady or bulk, lets the kernel pace its acks.
    if (fresh > 0 && !bulk && !steady_) acknowledge_now();
    pacing_ = steady_ && !bulk;
    Wait w{timeout, bulk || steady_ ? static_cast<int>(read_buf_.size() / 2) : 1};
    const int longest = bulk ? kBulkWaitMs : steady_ ? kSteadyWaitMs : -1;
    if (longest >= 0 && (timeout < 0 || timeout > longest)) w.timeout = longest;
    return w;
}

// libssh reads the socket, which stays blocking, once poll calls it readable; under a raised low-water mark
// such a read waits until it has the mark's worth or all it asked for. The kernel also calls the socket
// readable below the mark (when its receive window runs low), so a read could take the last bytes there are
// and then wait for more that the server holds back until this thread reads on: the connection would hang.
// So the mark is only raised for a wait of our own, and is back at one byte before libssh looks at the socket.
// The sockets of relayed channels wait here too, each for what its relay needs next.
// The owner's lock is let go for the poll itself: another thread may then take an op's first step (see
// `post_now`), but only while the mark is at one byte.
void Core::wait_for_input(Wait w) {
    set_low_water(w.low_water);
    // What libssh could not send yet goes out as soon as there is room, as in libssh's own wait.
    const short out = (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) ? POLLOUT : 0;
    poll_fds_.clear();
    polled_relays_.clear();
    poll_fds_.push_back({ssh_get_fd(session_), static_cast<short>(POLLIN | out), 0});
    poll_fds_.push_back({wake_fd_, POLLIN, 0});
    add_relay_waits();
    polling_ = low_water_ == 1;
    owner_m_.unlock();
    ::poll(poll_fds_.data(), poll_fds_.size(), w.timeout);
    owner_m_.lock();
    polling_ = false;
    for (std::size_t i = 0; i < polled_relays_.size(); ++i)
        if (poll_fds_[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) polled_relays_[i]->readable = true;
    set_low_water(1);
    ssh_event_dopoll(event_, 0);
}

// A relay waits for room on its socket while it holds data for it, and for the socket's data while the
// channel can take some. One that needs neither is left out: a socket shut down both ways would end every
// wait at once.
void Core::add_relay_waits() {
    for (const auto& st : channels_) {
        if (!st->relay) continue;
        auto& r = *st->relay;
        short events = 0;
        if (r.to_socket_at < r.to_socket.size()) events |= POLLOUT;
        if (!r.socket_eof && r.to_channel.empty() && st->ch && ssh_channel_window_size(st->ch) > 0) events |= POLLIN;
        if (events == 0) continue;
        poll_fds_.push_back({r.fd, events, 0});
        polled_relays_.push_back(&r);
    }
}

// What came in while no bulk transfer runs is acknowledged before the wait, not up to 40 ms later by the
// kernel's delayed acknowledgement: a message that asks for no reply (the server's host keys after the login,
// a window adjust) would otherwise hold the server's next packet back, as servers send with Nagle's rule.
void Core::acknowledge_now() {
    int one = 1;
    ::setsockopt(ssh_get_fd(session_), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

void Core::set_low_water(int bytes) {
    if (bytes == low_water_) return;
    if (::setsockopt(ssh_get_fd(session_), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0) low_water_ = bytes;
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

rt::Task<Result<std::shared_ptr<SshConnection>>> start_ssh_connection(int fd, SshClientConfig config,
                                                                      SshEstablish establish) {
    ssh_library_init();
    auto ex = co_await boost::asio::this_coro::executor;
    auto core = std::make_shared<sshc::Core>(std::move(config));
    auto ch = sshc::make_reply_channel<Status>(ex);
    sshc::Reply<Status> reply{ch};
    sshc::owner_threads().add();
    std::thread owner([core, fd, establish = std::move(establish), reply]() mutable {
        {
            auto held = std::move(core);
            auto steps = std::move(establish);
            auto answer = std::move(reply);
            held->run(fd, std::move(steps), answer);
        }
        sshc::owner_threads().done();
    });
    owner.detach();
    auto result = co_await sshc::await_reply(ch);
    if (!result) {
        core->abandon();
        co_return fail("cancelled");
    }
    if (!*result) co_return fail(result->error());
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
