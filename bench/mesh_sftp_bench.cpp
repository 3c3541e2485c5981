// Put and get of a file through the mesh SFTP service against the same through OpenSSH's sshd (its own
// sftp-server) on loopback, both with OpenSSH's `sftp` client and chacha20-poly1305.
//
//   mesh_sftp_bench [MiB=1024] [runs=2]
//
// Needs root (the sshd fixture logs in a local test account). The servers take turns (ABBA); it prints every
// round, the median and the first round of each and the ratios of the mesh service's throughput to sshd's for
// put and for get (medians, and the first rounds), and exits with 3 when a ratio of the medians is below 1.0.
#include <fcntl.h>
#include <sys/stat.h>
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

// Seconds for one sftp batch; negative when it failed.
double run_batch(const Target& t, const std::string& batch_file, const std::string& home) {
    ProcessOptions o;
    o.args = client_options(t, "-P");
    o.args.insert(o.args.end(), {"-b", batch_file, t.user + "@127.0.0.1"});
    o.env = {{"HOME", home}};
    o.timeout = std::chrono::minutes(10);
    auto start = Clock::now();
    auto r = run_process("/usr/bin/sftp", o);
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (r.exit_code != 0) {
        std::fprintf(stderr, "sftp failed (%d): %s\n", r.exit_code, r.err.c_str());
        return -1;
    }
    return secs;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    int runs = argc > 2 ? std::atoi(argv[2]) : 2;
    MeshBenchPeers peers;
    if (auto why = peers.start(mib)) {
        std::fprintf(stderr, "%s\n", why->c_str());
        return 2;
    }
    auto& dir = peers.dir;
    const auto& local = peers.payload;
    // Both servers write into one folder that either account may use.
    auto shared = dir / "shared";
    std::filesystem::create_directories(shared);
    ::chmod(shared.c_str(), 0777);
    auto& to_mesh = peers.to_mesh;
    auto& to_sshd = peers.to_sshd;
    auto remote = shared.string() + "/remote.bin";
    write_file(dir / "put", "put " + local + " " + remote + "\n");
    write_file(dir / "get", "get " + remote + " " + (dir / "back.bin").string() + "\n");

    std::vector<double> put_mesh, put_sshd, get_mesh, get_sshd;
    for (int i = 0; i < runs; ++i) {
        bool mesh_first = i % 2 == 0;
        for (int k = 0; k < 2; ++k) {
            bool is_mesh = (k == 0) == mesh_first;
            const auto& t = is_mesh ? to_mesh : to_sshd;
            double p = run_batch(t, (dir / "put").string(), peers.home());
            double g = run_batch(t, (dir / "get").string(), peers.home());
            if (p < 0 || g < 0) return 1;
            // The round trip gives back the very bytes.
            auto same = run_process("/usr/bin/cmp", {.args = {local, (dir / "back.bin").string()}});
            if (same.exit_code != 0) {
                std::fprintf(stderr, "round trip differs: %s\n", same.out.c_str());
                return 1;
            }
            std::filesystem::remove(remote);
            std::filesystem::remove(dir / "back.bin");
            (is_mesh ? put_mesh : put_sshd).push_back(p);
            (is_mesh ? get_mesh : get_sshd).push_back(g);
            std::printf("round %d %-5s put %6.2f s  get %6.2f s\n", i + 1, is_mesh ? "mesh" : "sshd", p, g);
        }
    }
    const auto size = static_cast<double>(mib);
    print_rounds("put mesh", put_mesh, size);
    print_rounds("put sshd", put_sshd, size);
    print_rounds("get mesh", get_mesh, size);
    print_rounds("get sshd", get_sshd, size);
    const double put_ratio = print_ratio("put: mesh / sshd throughput:", put_mesh, put_sshd);
    const double get_ratio = print_ratio("get: mesh / sshd throughput:", get_mesh, get_sshd);
    return put_ratio >= 1.0 && get_ratio >= 1.0 ? 0 : 3;
}
