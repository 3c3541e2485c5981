// `ssh <host> cat <1 GiB file>` through the mesh SSH server against the same through OpenSSH's sshd on
// loopback, both with chacha20-poly1305, the output thrown away by the client.
//
//   mesh_ssh_bench [MiB=1024] [runs=3] [largest read from the command's output, bytes]
//
// Needs root (the sshd fixture logs in a local test account). The two servers take turns (ABBA); it prints
// every round, the best time of each and the ratio of the mesh server's throughput to sshd's, and exits with
// 3 when that ratio is below 1.0.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "services/mesh_ssh/host_key.hpp"
#include "services/mesh_ssh/mesh_ssh_server.hpp"
#include "support/process.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_dir.hpp"

using namespace orv;
using namespace orv::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kCipher = "chacha20-poly1305@openssh.com";

struct Target {
    std::uint16_t port;
    std::string user;
    std::string key;
    std::string known_hosts;
};

// Seconds for one `ssh cat` of the file, its output thrown away; negative when it failed.
double fetch(const Target& t, const std::string& file, const std::string& home) {
    std::vector<std::string> args = {"ssh",
                                     "-F",
                                     "/dev/null",
                                     "-p",
                                     std::to_string(t.port),
                                     "-i",
                                     t.key,
                                     "-o",
                                     "IdentitiesOnly=yes",
                                     "-o",
                                     "IdentityAgent=none",
                                     "-o",
                                     "BatchMode=yes",
                                     "-o",
                                     "UserKnownHostsFile=" + t.known_hosts,
                                     "-o",
                                     "StrictHostKeyChecking=yes",
                                     "-o",
                                     std::string("Ciphers=") + kCipher,
                                     "-l",
                                     t.user,
                                     "127.0.0.1",
                                     "cat " + file};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string home_env = "HOME=" + home, path_env = "PATH=/usr/bin:/bin";
    char* envp[] = {home_env.data(), path_env.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    auto start = Clock::now();
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, "/usr/bin/ssh", &fa, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int st = 0;
    ::waitpid(pid, &st, 0);
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        std::fprintf(stderr, "ssh failed: status %d\n", st);
        return -1;
    }
    return secs;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    if (auto why = SshdServer::unavailable()) {
        std::fprintf(stderr, "sshd unavailable: %s\n", why->c_str());
        return 2;
    }
    TempDir dir;
    std::filesystem::create_directories(dir / "home");
    // A sparse file: the disk does not limit the read.
    auto file = (dir / "payload").string();
    {
        int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(mib << 20)) != 0) return 2;
        ::close(fd);
    }
    ::chmod(dir.path().c_str(), 0755);
    auto client = make_key_pair(dir.path(), "client", "ed25519");

    SshdServer sshd;
    if (auto err = sshd.start()) {
        std::fprintf(stderr, "sshd: %s\n", err->c_str());
        return 2;
    }
    sshd.set_authorized_keys({client.public_line});
    write_file(dir / "kh_sshd", "[127.0.0.1]:" + std::to_string(sshd.port()) + " " + sshd.host_public_key() + "\n");

    auto host = mesh_ssh::generate_private_key(mesh_ssh::KeyAlgorithm::Ed25519);
    if (!host) return 2;
    mesh_ssh::MeshSshSettings settings;
    if (argc > 3) settings.output_read_size = std::strtoull(argv[3], nullptr, 10);
    mesh_ssh::MeshSshServer mesh(settings);
    mesh_ssh::MeshSshServerConfig config;
    config.host_key = host->private_text;
    auto bound = mesh.start(config);
    if (!bound) return 2;
    mesh.set_authorized_pubkeys({client.public_line});
    write_file(dir / "kh_mesh", "[127.0.0.1]:" + std::to_string(bound->port) + " " + host->public_line + "\n");

    Target to_sshd{sshd.port(), sshd.user().name, client.private_path.string(), (dir / "kh_sshd").string()};
    Target to_mesh{bound->port, "mesh", client.private_path.string(), (dir / "kh_mesh").string()};
    std::vector<double> a, b;
    for (int i = 0; i < runs; ++i) {
        bool mesh_first = i % 2 == 0;
        for (int k = 0; k < 2; ++k) {
            bool is_mesh = (k == 0) == mesh_first;
            double s = fetch(is_mesh ? to_mesh : to_sshd, file, (dir / "home").string());
            if (s < 0) return 1;
            (is_mesh ? a : b).push_back(s);
            std::printf("round %d %-5s %6.2f s  %7.1f MiB/s\n", i + 1, is_mesh ? "mesh" : "sshd", s,
                        static_cast<double>(mib) / s);
        }
    }
    double best_mesh = *std::min_element(a.begin(), a.end());
    double best_sshd = *std::min_element(b.begin(), b.end());
    double ratio = best_sshd / best_mesh;
    std::printf("best mesh %.2f s (%.1f MiB/s), sshd %.2f s (%.1f MiB/s), ratio %.2f\n", best_mesh,
                static_cast<double>(mib) / best_mesh, best_sshd, static_cast<double>(mib) / best_sshd, ratio);
    return ratio >= 1.0 ? 0 : 3;
}
