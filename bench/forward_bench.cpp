// Download throughput through a local port forward: curl fetches N MiB from an HTTP server behind a test
// sshd, once through our forward (the port-forward service over our SSH connection) and once through
// OpenSSH's own `ssh -L` on the same sshd, both with chacha20-poly1305.
//
//   forward_bench [MiB=1024] [runs=3] [both|ssh|ours]
//
// Needs root (the sshd fixture logs in a local test account). Prints the best time of each path and the
// ratio of our throughput to OpenSSH's.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libssh/libssh.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.hpp"
#include "e2e/forward/http_fixture.hpp"
#include "services/forward/port_forward_service.hpp"
#include "services/ssh/ssh_connection.hpp"
#include "support/process.hpp"
#include "support/sshd_server.hpp"

extern char** environ;

using namespace orv;
using namespace orv::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kCipher = "chacha20-poly1305@openssh.com";

bool port_open(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Seconds for one curl download of `bytes` through the local port; negative when it failed.
double fetch(std::uint16_t port, std::uint64_t bytes) {
    ProcessOptions o;
    o.args = {"-sS",
              "-o",
              "/dev/null",
              "-w",
              "%{size_download}",
              "http://127.0.0.1:" + std::to_string(port) + "/bytes/" + std::to_string(bytes)};
    o.timeout = std::chrono::minutes(10);
    auto t0 = Clock::now();
    auto r = run_process("/usr/bin/curl", o);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (r.exit_code != 0 || r.out != std::to_string(bytes)) {
        std::fprintf(stderr, "curl failed: exit %d out %s err %s\n", r.exit_code, r.out.c_str(), r.err.c_str());
        return -1;
    }
    return s;
}

Result<std::shared_ptr<SshConnection>> our_connection(const SshdServer& sshd, const TestKeyPair& key) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(sshd.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail(std::string("connect"));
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

struct OpenSshForward {
    pid_t pid = -1;
    std::uint16_t port = 0;
    OpenSshForward(const SshdServer& sshd, const TestKeyPair& key, std::uint16_t target) {
        port = free_loopback_port();
        std::vector<std::string> args = {"/usr/bin/ssh",
                                         "-F",
                                         "/dev/null",
                                         "-N",
                                         "-p",
                                         std::to_string(sshd.port()),
                                         "-i",
                                         key.private_path.string(),
                                         "-c",
                                         kCipher,
                                         "-o",
                                         "IdentitiesOnly=yes",
                                         "-o",
                                         "BatchMode=yes",
                                         "-o",
                                         "StrictHostKeyChecking=no",
                                         "-o",
                                         "UserKnownHostsFile=/dev/null",
                                         "-o",
                                         "LogLevel=ERROR",
                                         "-L",
                                         "127.0.0.1:" + std::to_string(port) + ":127.0.0.1:" + std::to_string(target),
                                         sshd.user().name + "@127.0.0.1"};
        std::vector<char*> argv;
        for (auto& s : args) argv.push_back(s.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
        for (int i = 0; i < 200 && !port_open(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~OpenSshForward() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

double best_of(int runs, std::uint16_t port, std::uint64_t bytes) {
    double best = -1;
    for (int i = 0; i < runs; ++i) {
        double s = fetch(port, bytes);
        if (s < 0) return -1;
        if (best < 0 || s < best) best = s;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::string mode = argc > 3 ? argv[3] : "both";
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

    double theirs = -1, ours = -1;
    if (mode != "ours") {
        OpenSshForward fwd(sshd, key, http.port());
        theirs = best_of(runs, fwd.port, bytes);
        std::printf("ssh -L : %.3f s  %.1f MiB/s\n", theirs, theirs > 0 ? mib / theirs : 0.0);
    }
    if (mode != "ssh") {
        auto conn = our_connection(sshd, key);
        if (!conn) {
            std::fprintf(stderr, "our connection: %s\n", conn.error().c_str());
            return 1;
        }
        auto ssh = std::make_shared<SshService>();
        auto [channel, sender] = make_session_commands(rt::executor());
        auto slot = std::make_shared<ConnectionSlot>();
        slot->connection = *conn;
        ssh->insert_live("bench", LiveSession{SshConnectParams{}, sender, slot});
        PortForwardService pf(ssh);
        auto port = rt::block_on(pf.start_local("bench", "bench", 0, "127.0.0.1", http.port()));
        if (!port) {
            std::fprintf(stderr, "forward: %s\n", port.error().c_str());
            return 1;
        }
        ours = best_of(runs, *port, bytes);
        std::printf("ours   : %.3f s  %.1f MiB/s\n", ours, ours > 0 ? mib / ours : 0.0);
        rt::block_on(pf.stop_all());
        rt::block_on((*conn)->disconnect());
    }
    if (theirs > 0 && ours > 0) std::printf("ratio (our throughput / ssh -L): %.3f\n", theirs / ours);
    return (theirs < 0 && mode != "ours") || (ours < 0 && mode != "ssh") ? 1 : 0;
}
