// The data path of a local port forward: the listener task that accepts on the loopback port, and one relay
// per accepted connection that carries bytes both ways over a direct-tcpip channel of the forward's SSH
// session. Each direction runs on its own, so a peer that stops reading never stalls the other direction.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"

namespace orv {

class SshService;
class SshChannel;
struct ForwardTable;

struct RelayTimings {
    std::chrono::milliseconds open_limit{15'000};   // opening the direct-tcpip channel
    std::chrono::milliseconds close_limit{2'000};   // closing a channel
    std::chrono::milliseconds drain_limit{18'000};  // relays still running after the listener ended
};

inline constexpr std::size_t kRelayBufferSize = 65'536;

// Opens a direct-tcpip channel on the live session `session_id`, holding the session's connection mutex
// while the open runs (bounded by `limit`). Errors: "Session not found: {}",
// "channel_open_direct_tcpip timed out", "channel_open_direct_tcpip failed: {}".
rt::Task<Result<std::shared_ptr<SshChannel>>> open_direct_tcpip(std::shared_ptr<SshService> ssh, std::string session_id,
                                                                std::string host, std::uint16_t port,
                                                                std::string originator, std::uint16_t originator_port,
                                                                std::chrono::milliseconds limit);

// Asks for the channel's close and waits at most `limit`; the outcome is ignored.
rt::Task<void> close_channel_quietly(std::shared_ptr<SshChannel> channel, std::chrono::milliseconds limit);

// Copies between the socket and the channel until both sides ended, one side failed or `token` fires; then
// closes the channel and the socket.
rt::Task<void> pump(boost::asio::ip::tcp::socket socket, std::shared_ptr<SshChannel> channel, rt::CancelToken token,
                    RelayTimings timings);

struct ListenerInputs {
    std::shared_ptr<boost::asio::ip::tcp::acceptor> listener;
    std::string forward_id;
    std::string session_id;
    std::string remote_host;
    std::uint16_t remote_port = 0;
    rt::CancelToken token;
    std::shared_ptr<ForwardTable> forwards;
    std::shared_ptr<SshService> ssh;
    std::uint64_t generation = 0;
    RelayTimings timings;
};

// Accepts until the token fires or an accept fails (then marks the forward "error" when the table entry is
// still this listener's generation); then closes the port, cancels the relays and gives them the drain time.
rt::Task<void> accept_loop(ListenerInputs in);

}  // namespace orv
