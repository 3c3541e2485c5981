// One SSH client connection and the thread that owns all of its I/O. A libssh session and its channels are
// not thread-safe, so every call on them runs on the owner thread; the rest of the program reaches the
// connection through requests that complete on the async runtime. Channels are multiplexed by the owner:
// each channel queues what arrives for it, and a channel whose queue is full is not read any further, so the
// peer's window closes and the back-pressure reaches the server instead of memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <libssh/libssh.h>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"

namespace orv {

// What a connection asks of libssh beyond its defaults.
struct SshClientConfig {
    // Seconds without anything from the server before a keepalive goes out; none: no keepalive.
    std::optional<std::uint32_t> keepalive_interval;
    // Unanswered keepalives after which the connection is closed.
    std::uint32_t keepalive_max = 3;
    // Unprocessed messages per channel before the owner stops reading that channel.
    std::size_t channel_buffer = 100;
    // Queued bytes per channel before the owner stops reading that channel (bounds memory when messages
    // are large).
    std::size_t channel_buffer_bytes = 8u << 20;
    // Most bytes taken from a channel at once; large reads let the peer's window grow with them.
    std::size_t read_chunk = 2u << 20;
    // Replaces `keepalive_interval` by a finer period (tests).
    std::optional<std::chrono::milliseconds> keepalive_period;
};

// What a channel delivers, in arrival order.
struct ChannelData {
    std::vector<std::uint8_t> bytes;
};
struct ChannelExtendedData {
    std::uint32_t type_code = 1;  // 1: standard error
    std::vector<std::uint8_t> bytes;
};
struct ChannelEof {};
struct ChannelClose {};
struct ChannelExitStatus {
    std::uint32_t code = 0;
};
struct ChannelExitSignal {
    std::string signal;  // without the "SIG" prefix, as the peer sends it
    bool core_dumped = false;
    std::string message;
};
using ChannelMessage =
    std::variant<ChannelData, ChannelExtendedData, ChannelEof, ChannelClose, ChannelExitStatus, ChannelExitSignal>;

// One channel of a connection. Reading and writing may run at the same time from different tasks (a relay
// reads one way while it writes the other); two concurrent readers or two concurrent writers are not allowed.
// Dropping the last handle closes the channel without waiting.
class SshChannel {
public:
    virtual ~SshChannel() = default;

    // The next message; none once the message stream has ended (the channel closed and every queued message
    // was taken, or the connection is gone). Taking a message makes room for the owner to read on.
    virtual rt::Task<std::optional<ChannelMessage>> recv() = 0;

    enum class Poll { Message, Pending, Ended };
    // Without waiting: Message (stored in `out`) when one is queued, Pending when nothing is queued right
    // now, Ended when nothing will ever come again.
    virtual Poll try_recv(ChannelMessage& out) = 0;
    // For a reader that polls with `try_recv` and waits for several things at once: `ready` is called once,
    // as soon as `try_recv` would no longer give Pending (at once when it already would not). It runs on
    // whichever thread delivers the message, so it must only hand the news on (ring a bell). One listener at
    // a time: a newer one replaces the last; a listener not called yet is dropped with the channel.
    virtual void notify_when_ready(std::function<void()> ready) = 0;

    // Sends all of `bytes` as channel data, waiting while the peer's window is closed. Fails with the
    // library's text, "channel closed" once the channel or connection is gone, or "cancelled" when `cancel`
    // fires first (the bytes not yet handed to libssh are dropped; those already sent stay sent).
    virtual rt::Task<Status> write(std::vector<std::uint8_t> bytes, std::optional<rt::CancelToken> cancel = {}) = 0;
    // Sends the parts in order as `write` sends one buffer, without joining them first.
    virtual rt::Task<Status> write_parts(std::vector<std::vector<std::uint8_t>> parts);

    // Channel requests. Each waits for the peer's reply (libssh asks for one); a refusal fails with the
    // library's text.
    virtual rt::Task<Status> request_pty(std::string term, std::uint16_t cols, std::uint16_t rows) = 0;
    virtual rt::Task<Status> request_env(std::string name, std::string value) = 0;
    virtual rt::Task<Status> request_shell() = 0;
    virtual rt::Task<Status> request_exec(std::string command) = 0;
    virtual rt::Task<Status> request_subsystem(std::string name) = 0;
    // Window change (no reply): columns and rows, pixel sizes 0.
    virtual rt::Task<Status> window_change(std::uint16_t cols, std::uint16_t rows) = 0;
    // End of our data; the channel stays open for reading. Succeeds when the peer has already closed it.
    virtual rt::Task<Status> send_eof() = 0;
    // Sends close once and ends the message stream; messages not yet taken are dropped.
    virtual rt::Task<void> close() = 0;

    // Bytes a socket relay moved: read from the socket and sent on the channel, and written to the socket.
    using RelayMoved = std::function<void(std::uint64_t to_channel, std::uint64_t to_socket)>;
    // Relays between the channel and the connected stream socket `fd` on the connection's own thread, so that
    // no chunk waits for a hand-over between threads: the channel's data goes to the socket as it arrives, and
    // what the socket has goes out as the peer's window allows. Messages already queued go out first. The
    // socket's end of stream becomes the channel's EOF and the channel's EOF shuts down the socket's sending
    // side. Runs until the channel closes, either side fails (the socket is then shut down both ways and the
    // channel closed) or the wait is cancelled (which ends the relay the same way); the relay works on a copy
    // of `fd` and never blocks on it. `moved` is called on the connection's thread. False at once, having
    // touched nothing, when this channel cannot relay a socket.
    virtual rt::Task<bool> relay_socket(int fd, RelayMoved moved);
    // Whether the channel was relayed to a socket from its opening on (see `open_direct_tcpip_relayed`).
    virtual bool relaying() const { return false; }
};

// A socket to relay a new channel to from the moment the server confirms it.
struct SocketRelayPlan {
    int fd = -1;                      // the socket; the relay works on a copy of it
    std::vector<std::uint8_t> first;  // written to the socket before anything from the channel (not counted)
    SshChannel::RelayMoved moved;
};

// An authenticated client connection. Built by the connect steps of the SSH service (dial, handshake with the
// host-key check, authentication), then shared by the shell, remote commands, forwards and the file browser.
class SshConnection {
public:
    virtual ~SshConnection() = default;

    // A new session channel (for a shell, a command or a subsystem).
    virtual rt::Task<Result<std::shared_ptr<SshChannel>>> open_session() = 0;
    // A new "direct-tcpip" channel to host:port as seen from the server, announced as coming from
    // originator:originator_port.
    virtual rt::Task<Result<std::shared_ptr<SshChannel>>> open_direct_tcpip(std::string host, std::uint16_t port,
                                                                            std::string originator,
                                                                            std::uint16_t originator_port) = 0;
    // As `open_direct_tcpip`, giving up once `limit` has passed without an answer (empty then); a channel the
    // server opens after that is closed again.
    virtual rt::Task<rt::Timed<Result<std::shared_ptr<SshChannel>>>> open_direct_tcpip_within(
        rt::Duration limit, std::string host, std::uint16_t port, std::string originator,
        std::uint16_t originator_port);

    // As `open_direct_tcpip_within`; once the server confirms the channel, unless the limit has passed by then,
    // the connection's own thread writes `plan.first` to the socket and relays the channel to it at once, so
    // that the first bytes need no hand-over between threads. The channel's `relaying` then tells so, and its
    // `relay_socket` waits for that relay to end. A connection without that ability relays nothing.
    virtual rt::Task<rt::Timed<Result<std::shared_ptr<SshChannel>>>> open_direct_tcpip_relayed(
        rt::Duration limit, std::string host, std::uint16_t port, std::string originator, std::uint16_t originator_port,
        SocketRelayPlan plan);

    // Sends an SSH disconnect (reason 11, by application, empty description, language "en") and closes;
    // every channel's message stream ends and pending writes fail. Never fails; a second call does nothing.
    virtual rt::Task<void> disconnect() = 0;
    // True once the connection is gone (peer closed, network error, keepalive limit, disconnect).
    virtual bool is_closed() const = 0;
    // Completes once the connection is gone.
    virtual rt::Task<void> wait_closed() = 0;
    // Why it ended, once it has (the library's text, "keepalive timeout", "disconnected").
    virtual std::optional<std::string> close_reason() const = 0;

    // Runs `fn` on the owner thread with the raw session, for the few things that have no call here. `fn`
    // must not block for long: every channel of the connection waits while it runs. The session is in
    // non-blocking mode. Once the connection is gone `fn` is not run at all.
    virtual rt::Task<void> run_on_owner(std::function<void(ssh_session)> fn) = 0;
};

// Prepares libssh for use from many threads; every entry point calls it, once per process.
void ssh_library_init();

// Runs on the owner thread with the new session in blocking mode, its socket already set: options,
// handshake, host-key check and authentication. A failure ends the connection with that text.
using SshEstablish = std::function<Status(ssh_session)>;

// Takes over the connected socket `fd`, starts the connection's owner thread, runs `establish` there and
// gives the ready connection (or the failure of `establish`). When the caller stops waiting (a time limit) or
// `cancel` fires, the socket is shut down so that the owner's blocking step ends at once and the owner gives
// up, closing the socket and ending its thread; the connection is never handed out ("cancelled"). No step
// gets a limit of its own from this.
rt::Task<Result<std::shared_ptr<SshConnection>>> start_ssh_connection(int fd, SshClientConfig config,
                                                                      SshEstablish establish,
                                                                      std::optional<rt::CancelToken> cancel = {});

// Waits at most `limit` until no owner thread is left: a connection whose last handle is gone is closed and
// freed by its owner thread after the fact. True once none is left.
bool wait_ssh_owner_threads_ended(std::chrono::milliseconds limit);

}  // namespace orv
