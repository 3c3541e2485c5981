// Runs the SOCKS5 client against a proxy on loopback that answers with arbitrary bytes (then ends its side of
// the stream). Besides not crashing or hanging: the client succeeds exactly when the bytes begin with a
// method choice of "no authentication" and a complete success reply, and otherwise fails with one of the
// texts a user may see.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "services/ssh/socks5_client.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace orv;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Whether the bytes hold a whole successful exchange: the method reply, then the connect reply with its
// bound address.
bool is_success_exchange(const std::vector<std::uint8_t>& b) {
    if (b.size() < 6 || b[0] != 5 || b[1] != 0 || b[2] != 5 || b[3] != 0 || b[4] != 0) return false;
    std::size_t need = 0;
    switch (b[5]) {
        case 1:
            need = 6 + 4 + 2;
            break;
        case 4:
            need = 6 + 16 + 2;
            break;
        case 3:
            if (b.size() < 7) return false;
            need = 7 + std::size_t(b[6]) + 2;
            break;
        default:
            return false;
    }
    return b.size() >= need;
}

bool is_known_failure(const std::string& text) {
    static const std::set<std::string> texts = {"early eof",
                                                "Invalid response version",
                                                "No acceptable auth methods",
                                                "Authorization required",
                                                "Unknown auth method",
                                                "Invalid reserved byte",
                                                "Unknown address type",
                                                "General SOCKS server failure",
                                                "Connection not allowed by ruleset",
                                                "Network unreachable",
                                                "Host unreachable",
                                                "Connection refused",
                                                "TTL expired",
                                                "Command not supported",
                                                "Address type not supported"};
    return texts.contains(text);
}

// Writes the answer, ends the sending side, reads what the client sends until it closes, and closes without
// leaving the connection in TIME_WAIT (so long runs do not use up the loopback ports).
rt::Task<void> serve(tcp::acceptor& acceptor, std::vector<std::uint8_t> answer) {
    auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto [wec, n] = co_await asio::async_write(sock, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    (void)wec;
    (void)n;
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_send, ignored);
    std::array<std::uint8_t, 512> sink{};
    for (;;) {
        auto [rec, got] = co_await sock.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (rec || got == 0) break;
    }
    sock.set_option(asio::socket_base::linger(true, 0), ignored);
    sock.close(ignored);
}

struct Outcome {
    bool finished = false;
    std::optional<std::string> error;  // none when the client got its stream (which is closed at once)
};

rt::Task<void> dial(std::string proxy, Outcome* out) {
    auto sock = co_await socks5::connect(std::move(proxy), "target.example", 22);
    if (!sock) out->error = sock.error();
    out->finished = true;
}

// Proxy and client run on one thread: clang 16 may keep a thread-local address across a suspension, which
// corrupts asio's per-thread frame cache when a task resumes on another worker.
struct Loop {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Loop loop;
    std::vector<std::uint8_t> answer(data, data + size);
    const std::string where = "127.0.0.1:" + std::to_string(loop.acceptor.local_endpoint().port());
    Outcome out;
    asio::co_spawn(loop.io, serve(loop.acceptor, answer), asio::detached);
    asio::co_spawn(loop.io, dial(where, &out), asio::detached);
    loop.io.restart();
    loop.io.run();
    check(out.finished);
    check(!out.error == is_success_exchange(answer));
    if (out.error) check(is_known_failure(*out.error));
    return 0;
}
