// The local proxy with an SSH exit against OpenSSH's own `ssh -N -D` SOCKS5 proxy to the same test sshd, both
// with chacha20-poly1305, in two parts: short fetches, each a fresh SOCKS5 connection that asks an HTTP server
// on loopback for its short text (as a browser's many small requests do), timed from the connect to the last
// byte of the answer, with the time from the SOCKS5 request to its reply (the channel's opening) alongside;
// then download throughput, curl fetching N MiB through each road.
//
//   exit_bench [MiB=1024] [runs=1] [short fetches=2000]
//
// Needs root (the sshd fixture logs in a local test account). The two roads take turns in every round. It
// prints the first short fetch of each road, the medians and the ratio of our median fetch time to OpenSSH's,
// then every download round and the ratio of our throughput to OpenSSH's (medians). It exits with 3 when our
// median short fetch takes more than 1.1 times OpenSSH's or the throughput ratio is below 0.9.
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libssh/libssh.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_measure.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "e2e/forward/http_fixture.hpp"
#include "openssh_client.hpp"
#include "services/proxy/proxy_egress.hpp"
#include "services/proxy/proxy_server.hpp"
#include "support/loopback_server.hpp"
#include "support/sshd_server.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

constexpr const char* kCipher = "chacha20-poly1305@openssh.com";

// Our exit link to the sshd, authenticated with the key, on the benchmark's cipher.
Result<EgressLinkPtr> our_link(const SshdServer& sshd, const TestKeyPair& key) {
    int fd = tcp_connect(sshd.port());
    if (fd < 0) return fail(std::string("connect"));
    auto control = EgressSocketControl::duplicate(fd);
    if (!control) return fail(control.error());
    const std::string user = sshd.user().name;
    const std::string key_text = key.private_text;
    SshEstablish establish = [user, key_text](ssh_session s) -> Status {
        int no = 0;
        ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
        ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
        ssh_options_set(s, SSH_OPTIONS_USER, user.c_str());
        ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, kCipher);
        ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, kCipher);
        if (ssh_connect(s) != SSH_OK) return fail(std::string(ssh_get_error(s)));
        auto pk = proxy_egress::read_key_file(key_text, std::nullopt);
        if (!pk) return fail(pk.error());
        if (ssh_userauth_publickey(s, nullptr, pk->get()) != SSH_AUTH_SUCCESS)
            return fail(std::string(ssh_get_error(s)));
        return {};
    };
    SshClientConfig config;
    config.keepalive_interval = 15;
    auto conn = rt::block_on(start_ssh_connection(fd, config, std::move(establish)));
    if (!conn) return fail(conn.error());
    auto link = std::make_shared<EgressLink>();
    link->client = std::move(*conn);
    link->control = std::move(*control);
    return link;
}

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Appends what one read brings, waiting at most 10 s; false at the end of the stream or on a failure.
bool read_more(int fd, std::string& into) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    char buf[4096];
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
}

bool read_exact(int fd, std::size_t n, std::string& into) {
    into.clear();
    while (into.size() < n)
        if (!read_more(fd, into)) return false;
    return into.size() == n;
}

struct ShortFetch {
    double open_ms = 0;   // from the SOCKS5 request to its reply
    double total_ms = 0;  // from the connect to the answer's last byte
};

// One fetch of the HTTP server's text through the SOCKS5 proxy on `socks`, as curl makes it (greeting, then
// the request, then the HTTP request, each sent once the step before was answered; no delay on the socket).
// It ends when the whole answer (by its length) has come, as a client that reads by the length does; none
// when a step failed or the answer is not the text.
std::optional<ShortFetch> short_fetch(std::uint16_t socks, std::uint16_t http, const std::string& text) {
    const auto start = Clock::now();
    int fd = tcp_connect(socks);
    if (fd < 0) return std::nullopt;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ShortFetch f;
    std::string got;
    const char greeting[] = {5, 1, 0};
    const char request[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(http >> 8), static_cast<char>(http & 0xff)};
    bool ok = send_all(fd, {greeting, sizeof greeting}) && read_exact(fd, 2, got) && got[1] == 0;
    const auto asked = Clock::now();
    ok = ok && send_all(fd, {request, sizeof request}) && read_exact(fd, 10, got) && got[1] == 0;
    f.open_ms = ms_since(asked);
    ok = ok && send_all(fd, "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    got.clear();
    const std::string head_end = "\r\n\r\n";
    const std::string body_size = "Content-Length: " + std::to_string(text.size()) + "\r\n";
    while (ok) {
        auto end = got.find(head_end);
        if (end != std::string::npos && got.size() >= end + head_end.size() + text.size()) break;
        ok = read_more(fd, got);
    }
    f.total_ms = ms_since(start);
    ::close(fd);
    const auto end = got.find(head_end);
    if (!ok || got.find(body_size) == std::string::npos || got.substr(end + head_end.size()) != text) {
        std::fprintf(stderr, "short fetch through port %u failed: %s\n", socks, got.c_str());
        return std::nullopt;
    }
    return f;
}

// The short fetches' HTTP server: one thread that answers each connection in turn with `text` once the
// request's head is in, so that no thread is started for a fetch (a thread started on a busy machine may wait
// for the scheduler's next tick, which hid the roads' difference under a few milliseconds of its own).
class ShortAnswer {
public:
    explicit ShortAnswer(std::string text) : text_(std::move(text)), server_([this](int c) { answer(c); }) {}
    std::uint16_t port() const { return server_.port(); }
    const std::string& text() const { return text_; }

private:
    void answer(int c) const {
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos)
            if (!read_more(c, head)) return;
        send_all(c, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(text_.size()) + "\r\n\r\n" + text_);
        ::shutdown(c, SHUT_WR);
    }
    std::string text_;
    LoopbackServer server_;  // last: its thread uses the text
};

struct FetchTimes {
    std::vector<double> open_ms, total_ms;
};

void print_fetches(const char* road, const FetchTimes& t) {
    std::printf("short fetch %-14s first %6.2f ms (open %5.2f ms)  median %6.2f ms (open %5.2f ms)\n", road,
                t.total_ms.front(), t.open_ms.front(), median(t.total_ms), median(t.open_ms));
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 1;
    // Enough fetches to span many of the machine's slower and faster spells: in runs of a few hundred, blocks of
    // 50 in a row moved between 0.7 and 1.4 of OpenSSH's time as the spells fell on one road or the other.
    const int fetches = argc > 3 ? std::atoi(argv[3]) : 2000;
    const std::uint64_t bytes = mib << 20;
    if (auto why = SshdServer::unavailable()) {
        std::fprintf(stderr, "sshd unavailable: %s\n", why->c_str());
        return 2;
    }
    SshdServer sshd;
    if (auto err = sshd.start()) {
        std::fprintf(stderr, "sshd: %s\n", err->c_str());
        return 2;
    }
    TempDir keys;
    auto key = make_key_pair(keys.path(), "bench", "ed25519");
    sshd.set_authorized_keys({key.public_line});
    HttpFixture http;
    const auto socks_port = free_loopback_port();
    OpenSshClient openssh(sshd, key, kCipher, "-D", "127.0.0.1:" + std::to_string(socks_port), socks_port);

    auto link = our_link(sshd, key);
    if (!link) {
        std::fprintf(stderr, "our exit: %s\n", link.error().c_str());
        return 1;
    }
    rt::CancelToken token;
    SshConnectParams params;
    params.host = "127.0.0.1";
    params.port = sshd.port();
    auto egress = std::make_shared<SshEgress>(params, nullptr, std::move(*link), token.child());
    namespace asio = boost::asio;
    asio::ip::tcp::acceptor acceptor(rt::executor(), {asio::ip::address_v4::loopback(), 0});
    const auto ours = acceptor.local_endpoint().port();
    ProxyShared shared;
    shared.relay.egress = egress;
    rt::spawn(proxy_server::serve(std::move(acceptor), shared, token));

    ShortAnswer answer(http.text());
    FetchTimes theirs_f, ours_f;
    for (int round = 0; round < fetches; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool ssh_turn = (turn == 0) == (round % 2 == 0);
            auto f = short_fetch(ssh_turn ? openssh.port : ours, answer.port(), answer.text());
            if (!f) return 1;
            auto& times = ssh_turn ? theirs_f : ours_f;
            times.open_ms.push_back(f->open_ms);
            times.total_ms.push_back(f->total_ms);
        }
    }
    double fetch_ratio = 0;
    if (fetches > 0) {
        print_fetches("ssh -D", theirs_f);
        print_fetches("proxy + exit", ours_f);
        fetch_ratio = median(ours_f.total_ms) / median(theirs_f.total_ms);
        std::printf("short fetch (proxy + exit time / ssh -D, medians of %d): ratio %.3f  %s\n", fetches, fetch_ratio,
                    fetch_ratio <= 1.1 ? "ok (<= 1.1)" : "above the goal of 1.1");
    }

    std::vector<double> theirs_s, ours_s;
    for (int round = 0; round < runs; ++round) {
        // Alternate which road goes first.
        for (int turn = 0; turn < 2; ++turn) {
            const bool ssh_turn = (turn == 0) == (round % 2 == 0);
            const auto proxy = "127.0.0.1:" + std::to_string(ssh_turn ? openssh.port : ours);
            double s = curl_download({"--socks5-hostname", proxy}, http.port(), bytes);
            if (s < 0) return 1;
            (ssh_turn ? theirs_s : ours_s).push_back(s);
            std::printf("round %d %-14s %7.3f s  %8.1f MiB/s\n", round + 1, ssh_turn ? "ssh -D" : "proxy + exit", s,
                        static_cast<double>(mib) / s);
        }
    }
    const bool fetch_ok = fetch_ratio <= 1.1;
    bool throughput_ok = true;
    if (runs > 0) {
        const double ratio = median(theirs_s) / median(ours_s);
        throughput_ok = ratio >= 0.9;
        std::printf("ratio (proxy + exit throughput / ssh -D, medians): %.3f\n", ratio);
        std::printf("verdict: %s\n", throughput_ok ? "ok (>= 0.9)" : "below the goal of 0.9");
    }
    token.cancel();
    return fetch_ok && throughput_ok ? 0 : 3;
}
