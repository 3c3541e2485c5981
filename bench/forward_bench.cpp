// Download throughput through a local port forward: curl fetches N MiB from an HTTP server behind a test
// sshd, through our forward (the port-forward service over our SSH connection) and through OpenSSH's own
// `ssh -L` on the same sshd, both with chacha20-poly1305.
//
//   forward_bench [MiB=1024] [runs=5] [both|ssh|ours]
//
// Needs root (the sshd fixture logs in a local test account). With both, the two paths take turns (ABBA) so
// that a change in the machine's load falls on both alike; it prints every round, the median and best time
// of each path and the ratio of our median throughput to OpenSSH's, and exits with 3 when that ratio is below
// 1.0.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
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
#include "e2e/forward/http_fixture.hpp"
#include "openssh_client.hpp"
#include "services/forward/port_forward_service.hpp"
#include "services/ssh/ssh_connection.hpp"
#include "support/loopback_server.hpp"
#include "support/sshd_server.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

constexpr const char* kCipher = "chacha20-poly1305@openssh.com";

Result<std::shared_ptr<SshConnection>> our_connection(const SshdServer& sshd, const TestKeyPair& key) {
    int fd = tcp_connect(sshd.port());
    if (fd < 0) return fail(std::string("connect"));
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
        ssh_key pk = nullptr;
        if (ssh_pki_import_privkey_base64(key_text.c_str(), nullptr, nullptr, nullptr, &pk) != SSH_OK)
            return fail(std::string("key import"));
        int rc = ssh_userauth_publickey(s, nullptr, pk);
        ssh_key_free(pk);
        if (rc != SSH_AUTH_SUCCESS) return fail(std::string(ssh_get_error(s)));
        return {};
    };
    return rt::block_on(start_ssh_connection(fd, SshClientConfig{}, std::move(establish)));
}

struct Timings {
    std::vector<double> seconds;
    bool failed = false;
    void add(double s) {
        if (s < 0) failed = true;
        seconds.push_back(s);
    }
    double median() const { return seconds.empty() ? -1 : orv::testing::median(seconds); }
    double best() const { return seconds.empty() ? -1 : *std::min_element(seconds.begin(), seconds.end()); }
    bool ok() const { return !failed && !seconds.empty(); }
};

void report(const char* name, const Timings& t, std::uint64_t mib) {
    if (!t.ok()) return;
    std::printf("%s: median %.3f s  %.1f MiB/s   best %.3f s  %.1f MiB/s\n", name, t.median(), mib / t.median(),
                t.best(), mib / t.best());
}

// Our forward over our own connection to the sshd, listening on a free port; stopped with the object.
struct OurForward {
    std::shared_ptr<SshConnection> conn;
    std::shared_ptr<SshService> ssh = std::make_shared<SshService>();
    std::unique_ptr<PortForwardService> pf;
    std::uint16_t port = 0;
    std::string error;
    OurForward(const SshdServer& sshd, const TestKeyPair& key, std::uint16_t target) {
        auto c = our_connection(sshd, key);
        if (!c) {
            error = "our connection: " + c.error();
            return;
        }
        conn = *c;
        auto [channel, sender] = make_session_commands(rt::executor());
        auto slot = std::make_shared<ConnectionSlot>();
        slot->connection = conn;
        ssh->insert_live("bench", LiveSession{SshConnectParams{}, sender, slot});
        pf = std::make_unique<PortForwardService>(ssh);
        auto p = rt::block_on(pf->start_local("bench", "bench", 0, "127.0.0.1", target));
        if (!p) {
            error = "forward: " + p.error();
            return;
        }
        port = *p;
    }
    ~OurForward() {
        if (pf) rt::block_on(pf->stop_all());
        if (conn) rt::block_on(conn->disconnect());
    }
};

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::string mode = argc > 3 ? argv[3] : "both";
    const bool with_ssh = mode != "ours", with_ours = mode != "ssh";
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

    std::optional<OpenSshClient> openssh;
    if (with_ssh) {
        const auto local = free_loopback_port();
        openssh.emplace(sshd, key, kCipher, "-L",
                        "127.0.0.1:" + std::to_string(local) + ":127.0.0.1:" + std::to_string(http.port()), local);
    }
    std::optional<OurForward> ours_fwd;
    if (with_ours) {
        ours_fwd.emplace(sshd, key, http.port());
        if (!ours_fwd->error.empty()) {
            std::fprintf(stderr, "%s\n", ours_fwd->error.c_str());
            return 1;
        }
    }
    Timings theirs, ours;
    for (int i = 0; i < runs && !theirs.failed && !ours.failed; ++i) {
        // ABBA: neither path always runs first.
        const bool ssh_first = i % 2 == 0;
        for (int turn = 0; turn < 2; ++turn) {
            const bool ssh_turn = (turn == 0) == ssh_first;
            if (ssh_turn && with_ssh) theirs.add(curl_download({}, openssh->port, bytes));
            if (!ssh_turn && with_ours) ours.add(curl_download({}, ours_fwd->port, bytes));
        }
        if (with_ssh && with_ours && theirs.ok() && ours.ok())
            std::printf("round %d: ssh -L %.3f s  ours %.3f s  ratio %.3f\n", i + 1, theirs.seconds.back(),
                        ours.seconds.back(), theirs.seconds.back() / ours.seconds.back());
    }
    report("ssh -L ", theirs, mib);
    report("ours   ", ours, mib);
    if ((with_ssh && !theirs.ok()) || (with_ours && !ours.ok())) return 1;
    if (!with_ssh || !with_ours) return 0;
    const double ratio = theirs.median() / ours.median();
    std::printf("ratio (our throughput / ssh -L, medians): %.3f\n", ratio);
    std::printf("verdict: %s\n", ratio >= 1.0 ? "ok (>= 1.0)" : "slower than ssh -L");
    return ratio >= 1.0 ? 0 : 3;
}
