// The relay of a direct-tcpip channel to a local socket, on the owner thread: the socket's bytes onto the
// channel within its window, the channel's onto the socket as it takes them.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "services/ssh/ssh_connection_core.hpp"

namespace orv::sshc {
namespace {

// Most bytes a relayed channel reads from its socket at once, and sends on the channel in one pass (so that
// one busy socket does not hold the other channels up).
constexpr std::size_t kRelayRead = 64u << 10;
constexpr std::size_t kRelayTurn = 1u << 20;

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

}  // namespace orv::sshc
