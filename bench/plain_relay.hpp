// A yardstick for relays on this machine: the least a TCP relay on loopback can do, with nothing of ours in
// it. Every connection to its port is joined to `target` on loopback by two threads, one per direction,
// each moving the bytes with blocking splice(2) through a kernel pipe of its own. Connections are served one
// after another; stops with the object. Like the proxy's pump on loopback, both of its sockets send with a
// congestion control that does not pace (CUBIC, else Reno): a pacing one such as BBR costs a loopback sender
// more than the splice does, so a relay that kept it would be no yardstick for the pump.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>
#include <thread>

#include "platform/sigpipe.hpp"
#include "support/loopback_server.hpp"

namespace orv::testing {

class PlainRelay {
public:
    explicit PlainRelay(std::uint16_t target) : server_([target](int client) { relay(client, target); }) {}

    std::uint16_t port() const { return server_.port(); }

private:
    static void relay(int client, std::uint16_t target) {
        int upstream = tcp_connect(target);
        if (upstream < 0) return;
        send_unpaced(client);
        send_unpaced(upstream);
        std::thread up([client, upstream] { move(client, upstream); });
        move(upstream, client);
        up.join();
        ::close(upstream);
    }

    // The congestion controls the proxy's pump picks for a loopback peer, the first one the system allows.
    static void send_unpaced(int fd) {
        for (std::string_view name : {"cubic", "reno"})
            if (::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name.data(), static_cast<socklen_t>(name.size())) == 0)
                return;
    }

    // From `from` to `to` until end of stream, then passes the end on.
    static void move(int from, int to) {
        const platform::SigpipeHold no_signal;  // the other side may be gone
        int p[2];
        if (::pipe2(p, O_CLOEXEC) == 0) {
            for (;;) {
                auto n = ::splice(from, nullptr, p[1], nullptr, 65536, SPLICE_F_MOVE);
                if (n <= 0) break;
                while (n > 0) {
                    auto m = ::splice(p[0], nullptr, to, nullptr, static_cast<std::size_t>(n), SPLICE_F_MOVE);
                    if (m <= 0) break;
                    n -= m;
                }
                if (n > 0) break;
            }
            ::close(p[0]);
            ::close(p[1]);
        }
        ::shutdown(to, SHUT_WR);
    }

    LoopbackServer server_;
};

}  // namespace orv::testing
