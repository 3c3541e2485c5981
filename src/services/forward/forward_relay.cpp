#include "services/forward/forward_relay.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <optional>
#include <utility>
#include <vector>

#include "filelog/log.hpp"
#include "services/forward/port_forward_service.hpp"
#include "services/ssh/channel_io.hpp"
#include "services/ssh/ssh_connection.hpp"
#include "services/ssh/ssh_service.hpp"

namespace orv {

namespace {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr std::string_view kTarget = "orvantix_terminal::services::port_forward_service";

// What both directions of one relay share. Everything runs on the relay's strand.
struct RelayState {
    RelayState(tcp::socket s, std::shared_ptr<SshChannel> ch, rt::CancelToken f)
        : socket(std::move(s)), channel(std::move(ch)), forward(std::move(f)) {}
    tcp::socket socket;
    std::shared_ptr<SshChannel> channel;
    // The forward's token, shared by all its relays, and this relay's own stop. The relay's token is not a
    // child of the forward's: a forward that lives long would collect one child per connection it carried.
    rt::CancelToken forward;
    rt::CancelToken token;
    std::atomic<bool> local_eof{false};
    std::atomic<bool> remote_eof{false};
    bool stopped() const { return token.is_cancelled() || forward.is_cancelled(); }
};

// Local socket to channel. Ends quietly after passing on the local end of stream (the other direction may
// still run); stops the whole relay on any failure or once both sides have ended.
rt::Task<void> local_to_channel(std::shared_ptr<RelayState> st) {
    std::vector<std::uint8_t> buffer(kRelayBufferSize);
    for (;;) {
        if (st->stopped()) co_return;
        auto [ec, n] = co_await st->socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof || (!ec && n == 0)) {
            st->local_eof = true;
            auto sent = co_await st->channel->send_eof();
            (void)sent;  // a failed end-of-file is not a reason to stop the other direction
            if (st->remote_eof) st->token.cancel();
            co_return;
        }
        if (ec) {
            st->token.cancel();
            co_return;
        }
        std::vector<std::uint8_t> chunk(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        auto sent = co_await st->channel->write(std::move(chunk), st->token);
        if (!sent) {
            st->token.cancel();
            co_return;
        }
    }
}

// Channel to local socket. Always stops the relay when it ends: its end means the channel is done.
rt::Task<void> channel_to_local(std::shared_ptr<RelayState> st) {
    std::optional<ChannelMessage> held;
    std::vector<std::vector<std::uint8_t>> pending;
    std::vector<asio::const_buffer> buffers;
    for (;;) {
        if (st->stopped()) break;
        std::optional<ChannelMessage> msg;
        if (held)
            msg = std::exchange(held, std::nullopt);
        else
            msg = co_await st->channel->recv();
        if (!msg) break;
        if (auto* data = std::get_if<ChannelData>(&*msg)) {
            const std::size_t total = gather_channel_data(*st->channel, std::move(data->bytes), pending, held);
            if (total == 0) continue;
            buffers.clear();
            for (const auto& b : pending) buffers.push_back(asio::buffer(b));
            if (!co_await write_all_now(st->socket, buffers, total)) break;
        } else if (std::holds_alternative<ChannelEof>(*msg)) {
            if (!st->remote_eof.exchange(true)) {
                boost::system::error_code ignored;
                st->socket.shutdown(tcp::socket::shutdown_send, ignored);
            }
            if (st->local_eof) break;
        } else if (std::holds_alternative<ChannelClose>(*msg)) {
            break;
        }
        // Standard error and other messages carry nothing for the local client.
    }
    st->token.cancel();
}

// Waits for the relay's or the forward's token, then unblocks both directions and closes everything in order.
rt::Task<void> relay_closer(std::shared_ptr<RelayState> st, std::chrono::milliseconds close_limit) {
    auto either = co_await rt::on_strand(st->forward.cancelled() || st->token.cancelled());
    (void)either;
    st->token.cancel();
    boost::system::error_code ignored;
    st->socket.cancel(ignored);
    co_await close_channel_quietly(st->channel, close_limit);
    st->socket.shutdown(tcp::socket::shutdown_send, ignored);
    st->socket.close(ignored);
}

// Running relays of one listener, so the listener can wait for them when it ends.
struct RelaySet {
    std::atomic<std::size_t> running{0};
    rt::Watch<bool> changed{false};
    void finished() {
        running.fetch_sub(1);
        changed.set(true);
    }
};

struct RelayInputs {
    tcp::socket socket;
    std::string session_id;
    std::string remote_host;
    std::string forward_id;
    tcp::endpoint peer;
    rt::CancelToken token;
    rt::CancelToken abort;
    std::shared_ptr<SshService> ssh;
    std::uint16_t remote_port = 0;
    RelayTimings timings;
};

rt::Task<void> relay_connection(RelayInputs in) {
    if (in.token.is_cancelled()) co_return;
    const std::string originator = in.peer.address().to_string();
    // The open is not bound to the forward's token; only a relay still opening when the listener's drain
    // time is over is given up.
    auto open = open_direct_tcpip(in.ssh, in.session_id, in.remote_host, in.remote_port, originator, in.peer.port(),
                                  in.timings.open_limit);
    auto raced = co_await rt::on_strand(std::move(open) || in.abort.cancelled());
    if (raced.index() == 1) co_return;
    auto opened = std::move(std::get<0>(raced));
    if (!opened) {
        log::at(log::Level::Warn, kTarget, "[PF] open channel failed fwd_id:{} error:{}", in.forward_id,
                opened.error());
        co_return;
    }
    if (in.token.is_cancelled()) {
        co_await close_channel_quietly(*opened, in.timings.close_limit);
        co_return;
    }
    co_await pump(std::move(in.socket), std::move(*opened), in.token, in.timings);
}

rt::Task<void> tracked_relay(RelayInputs in, std::shared_ptr<RelaySet> set) {
    try {
        co_await relay_connection(std::move(in));
    } catch (...) {
        // One connection's fault never reaches the listener.
    }
    set->finished();
}

// Waits until no relay runs any more, at most `limit`.
rt::Task<void> drain_relays(std::shared_ptr<RelaySet> set, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto seen = set->changed.version();
        if (set->running.load() == 0) co_return;
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= rt::Duration::zero()) co_return;
        auto woke = co_await rt::with_timeout(left, set->changed.changed(seen));
        (void)woke;
    }
}

rt::Task<void> mark_error(std::shared_ptr<ForwardTable> forwards, std::string forward_id, std::uint64_t generation) {
    auto guard = co_await forwards->lock.write();
    auto it = forwards->map.find(forward_id);
    if (it != forwards->map.end() && it->second.generation == generation) it->second.info.status = "error";
}

}  // namespace

rt::Task<Result<std::shared_ptr<SshChannel>>> open_direct_tcpip(std::shared_ptr<SshService> ssh, std::string session_id,
                                                                std::string host, std::uint16_t port,
                                                                std::string originator, std::uint16_t originator_port,
                                                                std::chrono::milliseconds limit) {
    auto live = ssh->live(session_id);
    if (!live || !live->handle) co_return fail(fmt::format("Session not found: {}", session_id));
    auto handle = live->handle;
    auto guard = co_await handle->mutex.lock();
    if (!guard) co_return fail(std::string("channel_open_direct_tcpip failed: cancelled"));
    auto conn = handle->connection;
    if (!conn || conn->is_closed()) co_return fail(std::string("channel_open_direct_tcpip failed: connection closed"));
    auto opened =
        co_await conn->open_direct_tcpip_within(limit, std::move(host), port, std::move(originator), originator_port);
    if (!opened) co_return fail(std::string("channel_open_direct_tcpip timed out"));
    if (!*opened) co_return fail(fmt::format("channel_open_direct_tcpip failed: {}", opened->error()));
    co_return std::move(**opened);
}

rt::Task<void> close_channel_quietly(std::shared_ptr<SshChannel> channel, std::chrono::milliseconds limit) {
    if (!channel) co_return;
    auto closed = co_await rt::with_timeout(limit, channel->close());
    (void)closed;
}

rt::Task<void> pump(tcp::socket socket, std::shared_ptr<SshChannel> channel, rt::CancelToken token,
                    RelayTimings timings) {
    boost::system::error_code ignored;
    socket.non_blocking(true, ignored);  // for `write_all`'s first try
    auto st = std::make_shared<RelayState>(std::move(socket), std::move(channel), std::move(token));
    co_await rt::on_strand(local_to_channel(st) && channel_to_local(st) && relay_closer(st, timings.close_limit));
}

rt::Task<void> accept_loop(ListenerInputs in) {
    auto set = std::make_shared<RelaySet>();
    rt::CancelToken abort;
    for (;;) {
        if (in.token.is_cancelled()) break;
        // Each relay runs on a strand of its own: its two directions wait independently but never run at once.
        auto strand = asio::make_strand(rt::executor());
        auto raced = co_await rt::on_strand(in.token.cancelled() ||
                                            in.listener->async_accept(strand, asio::as_tuple(asio::use_awaitable)));
        if (raced.index() == 0) break;
        auto [ec, socket] = std::move(std::get<1>(raced));
        if (ec) {
            log::at(log::Level::Warn, kTarget, "[PF] accept error fwd_id:{} error:{}", in.forward_id, ec.message());
            co_await mark_error(in.forwards, in.forward_id, in.generation);
            break;
        }
        if (in.token.is_cancelled()) break;
        boost::system::error_code pec;
        auto peer = socket.remote_endpoint(pec);
        log::at(log::Level::Info, kTarget, "[PF] accepted connection fwd_id:{} peer:{}:{}", in.forward_id,
                peer.address().to_string(), peer.port());
        set->running.fetch_add(1);
        RelayInputs relay{std::move(socket), in.session_id, in.remote_host, in.forward_id,  peer,
                          in.token,          abort,         in.ssh,         in.remote_port, in.timings};
        asio::co_spawn(strand, tracked_relay(std::move(relay), set), asio::detached);
    }
    boost::system::error_code ignored;
    in.listener->close(ignored);
    in.token.cancel();
    co_await drain_relays(set, in.timings.drain_limit);
    abort.cancel();
}

}  // namespace orv
