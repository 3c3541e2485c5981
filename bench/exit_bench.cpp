// Download throughput through the local proxy with an SSH exit: curl fetches N MiB from an HTTP server on
// loopback through our proxy, whose SSH exit (our connection, direct-tcpip channels) reaches it by way of a
// test sshd, against curl through OpenSSH's own `ssh -N -D` SOCKS5 proxy to the same sshd, both with
// chacha20-poly1305.
//
//   exit_bench [MiB=1024] [runs=1]
//
// Needs root (the sshd fixture logs in a local test account). The two roads take turns in every round; it
// prints every round and the ratio of our throughput to OpenSSH's (medians), and exits with 3 when that ratio
// is below 0.9.
#include <libssh/libssh.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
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

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 1;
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
    const double ratio = median(theirs_s) / median(ours_s);
    std::printf("ratio (proxy + exit throughput / ssh -D, medians): %.3f\n", ratio);
    std::printf("verdict: %s\n", ratio >= 0.9 ? "ok (>= 0.9)" : "below the goal of 0.9");
    token.cancel();
    return ratio >= 0.9 ? 0 : 3;
}
