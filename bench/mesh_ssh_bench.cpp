// `ssh <host> cat <1 GiB file>` through the mesh SSH server against the same through OpenSSH's sshd on
// loopback, both with chacha20-poly1305, the output thrown away by the client.
//
//   mesh_ssh_bench [MiB=1024] [runs=3] [largest read from the command's output, bytes]
//
// Needs root (the sshd fixture logs in a local test account). The two servers take turns (ABBA); it prints
// every round, the median and the first round of each and the ratio of the mesh server's throughput to sshd's
// (medians, and the first rounds), and exits with 3 when the ratio of the medians is below 1.0.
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

#include "bench_measure.hpp"
#include "mesh_bench_peers.hpp"
#include "support/process.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_dir.hpp"

using namespace orv;
using namespace orv::testing;
using Clock = std::chrono::steady_clock;

namespace {

using Target = BenchTarget;

// Seconds for one `ssh cat` of the file, its output thrown away; negative when it failed.
double fetch(const Target& t, const std::string& file, const std::string& home) {
    std::vector<std::string> args = client_options(t, "-p");
    args.insert(args.begin(), "ssh");
    args.insert(args.end(), {"-l", t.user, "127.0.0.1", "cat " + file});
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
    auto settings = MeshBenchPeers::no_delay();
    if (argc > 3) settings.output_read_size = std::strtoull(argv[3], nullptr, 10);
    MeshBenchPeers peers;
    if (auto why = peers.start(mib, settings)) {
        std::fprintf(stderr, "%s\n", why->c_str());
        return 2;
    }
    const auto& file = peers.payload;
    auto& to_mesh = peers.to_mesh;
    auto& to_sshd = peers.to_sshd;
    std::vector<double> a, b;
    for (int i = 0; i < runs; ++i) {
        bool mesh_first = i % 2 == 0;
        for (int k = 0; k < 2; ++k) {
            bool is_mesh = (k == 0) == mesh_first;
            double s = fetch(is_mesh ? to_mesh : to_sshd, file, peers.home());
            if (s < 0) return 1;
            (is_mesh ? a : b).push_back(s);
            std::printf("round %d %-5s %6.2f s  %7.1f MiB/s\n", i + 1, is_mesh ? "mesh" : "sshd", s,
                        static_cast<double>(mib) / s);
        }
    }
    print_rounds("mesh", a, static_cast<double>(mib));
    print_rounds("sshd", b, static_cast<double>(mib));
    return print_ratio("mesh / sshd throughput:", a, b) >= 1.0 ? 0 : 3;
}
