// The owner thread's loop: reading the channels into their queues, keepalives, and the wait for input with the
// pacing of bulk and steady streams.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "filelog/log.hpp"
#include "services/ssh/ssh_connection_core.hpp"

namespace orv::sshc {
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

}  // namespace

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

}  // namespace orv::sshc
