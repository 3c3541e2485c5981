// The byte pump between two TCP sockets of the local proxy: both directions at once, each through a kernel
// pipe of its own (splice, no copy through the program) or, when no pipe can be had, an 8 KiB buffer. A
// direction that has moved a MiB gets a larger pipe (a bounded number of them in the program), and a socket
// whose peer is on this machine sends with a congestion control that does not pace.
//
// While the pump runs, both sockets are out of the runtime's reactor and every direction waits through a
// one-shot epoll of its own that is armed only right before a wait: a socket in the shared reactor wakes the
// reactor's thread for every segment that arrives, which on loopback costs as much as the copy itself.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "core/runtime.hpp"
#include "services/proxy/relay_gate.hpp"

namespace orv::socket_pump {

// A socket taken out of the runtime's reactor while this lives (when `detach` asks for it), and given back
// to it (open and non-blocking) when it ends in any way; its descriptor stays open all along.
class End {
public:
    End(boost::asio::ip::tcp::socket& socket, bool detach);
    ~End();
    End(const End&) = delete;
    End& operator=(const End&) = delete;

    int fd() const { return fd_; }
    bool detached() const { return detached_; }
    boost::asio::ip::tcp::socket& socket() { return socket_; }

private:
    boost::asio::ip::tcp::socket& socket_;
    boost::asio::ip::tcp protocol_ = boost::asio::ip::tcp::v4();
    int fd_;
    bool detached_ = false;
};

// Until both directions met end of stream (each then shuts down its destination's sending side) or either
// failed, however long the relay stays quiet. `read_from_client` grows by what is read from `client`,
// `written_to_client` by what is written to it, and `moved` is told whenever bytes move. The sockets must be
// in non-blocking mode; they are back in the reactor, open, when the pump returns.
//
// Until the first byte can move, the pump waits for it in the reactor and holds nothing but the two sockets;
// a direction takes a pipe only once a read has filled its buffer (bulk data), so a relay to a server that
// never answers costs two descriptors, a small exchange four or six, and bulk both ways eight.
rt::Task<void> pump(boost::asio::ip::tcp::socket& client, boost::asio::ip::tcp::socket& upstream,
                    std::atomic<std::uint64_t>& read_from_client, std::atomic<std::uint64_t>& written_to_client,
                    proxy_server::LastMoved& moved);

// A socket's keep-alive settings, in seconds: the silence before the first probe, the time between probes,
// and the probes that may go unanswered before the socket fails.
struct KeepAlive {
    int idle = 0;
    int interval = 0;
    int probes = 0;
};
// The system's settings, with more probes (or, past the kernel's bound of 127, a longer interval between them)
// where they would give up on a silent peer in less than ten minutes.
KeepAlive lasting_keep_alive(KeepAlive system);

// TCP keep-alive on a relay's socket, with the system's settings (see `lasting_keep_alive`): a peer that has
// gone for good (a machine switched off, a network that went away) fails the socket, which ends the relay,
// while a link that is down for a while (Wi-Fi, a VPN reconnecting) costs a relay no more than it costs a plain
// connection. A quiet relay is never ended for its quiet; under pressure the relay gate frees places.
void keep_alive(int fd);

// The pipes of the program's pumps that are grown for bulk transfers right now; at most 16.
int bulk_pipes();

}  // namespace orv::socket_pump
