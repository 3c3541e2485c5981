// Throughput of the tunnel helper: iperf3 from namespace A to B over the plain veth, over the same SSH path
// without the tunnel (`ssh -L` on the exit's connection), and through the TUN to `ssh -D`. Run as root:
//
//   tun_bench [seconds per path=5] [rounds=3]
//
// The paths take turns in every round (the helper is started for its path and stopped after it), so a change
// in the machine's load falls on all of them alike; it prints every round, each path's median and the ratio
// of the tunnel's median to the SSH path's, and the tunnel's cost over the SSH path.
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_measure.hpp"
#include "support/temp_dir.hpp"
#include "support/tun_net.hpp"

namespace fs = std::filesystem;
using namespace orv::testing;
using namespace std::chrono_literals;

namespace {

double iperf_mbits(TunNet& net, const std::string& host, const std::string& port, int seconds) {
    auto r = run_cmd({"/usr/sbin/ip", "netns", "exec", net.a(), "/usr/bin/iperf3", "-J", "-c", host, "-p", port, "-t",
                      std::to_string(seconds)});
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    if (j.is_discarded() || !j.contains("end")) {
        std::fprintf(stderr, "iperf3 failed: %s\n", r.out.c_str());
        return 0;
    }
    return j["end"]["sum_received"]["bits_per_second"].get<double>() / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (auto why = tun_net_unavailable()) {
        std::fprintf(stderr, "cannot run: %s\n", why->c_str());
        return 1;
    }
    if (::access("/usr/bin/iperf3", X_OK) != 0) {
        std::fprintf(stderr, "cannot run: no iperf3\n");
        return 1;
    }
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    TunNet net;
    net.start_exit_services();
    net.start_socks_proxy();
    net.start_in(net.b(), {"/usr/bin/iperf3", "-s", "-B", "198.51.100.10", "-p", "5201"}, net.dir() / "iperf.log");
    auto up = [&] { return read_file(net.dir() / "iperf.log").find("listening") != std::string::npos; };
    wait_until(up, 5s);
    net.start_in(net.a(),
                 {"/usr/bin/ssh", "-v", "-N", "-L", "127.0.0.1:5202:198.51.100.10:5201", "-i",
                  (net.dir() / "client_key").string(), "-o", "StrictHostKeyChecking=no", "-o",
                  "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "root@203.0.113.7"},
                 net.dir() / "forward.log");
    auto fwd = [&] {
        return read_file(net.dir() / "forward.log").find("Local forwarding listening") != std::string::npos;
    };
    wait_until(fwd, 10s);

    // The helper routes everything of A through the TUN while it runs: it runs only for its own path.
    auto through_tunnel = [&] {
        auto stop = net.dir() / "stop";
        auto ready = net.dir() / "ready";
        fs::remove(ready);
        write_file(stop, "active");
        pid_t helper = net.start_in(net.a(),
                                    {ORV_TUN_HELPER_PATH, "--proxy", "socks5://127.0.0.1:41080", "--stop-file",
                                     stop.string(), "--ready-file", ready.string(), "--bypass", "203.0.113.7/32"},
                                    net.dir() / "helper.log");
        double mbits = 0;
        if (wait_until([&] { return fs::exists(ready); }, 10s))
            mbits = iperf_mbits(net, "198.51.100.10", "5201", seconds);
        fs::remove(stop);
        if (!net.wait_exit(helper, 10s)) net.stop(helper);
        return mbits;
    };

    std::printf("iperf3 A->B, %d s per path, %d rounds\n", seconds, rounds);
    std::vector<double> plain, ssh_path, tunnel;
    for (int round = 1; round <= rounds; ++round) {
        plain.push_back(iperf_mbits(net, "198.51.100.10", "5201", seconds));
        ssh_path.push_back(iperf_mbits(net, "127.0.0.1", "5202", seconds));
        tunnel.push_back(through_tunnel());
        std::printf("round %d  plain veth %9.1f  SSH path (ssh -L) %8.1f  tunnel (TUN+ssh -D) %8.1f Mbit/s\n", round,
                    plain.back(), ssh_path.back(), tunnel.back());
    }
    const double ssh_median = median(ssh_path);
    const double tunnel_median = median(tunnel);
    std::printf("median   plain veth %9.1f  SSH path (ssh -L) %8.1f  tunnel (TUN+ssh -D) %8.1f Mbit/s\n", median(plain),
                ssh_median, tunnel_median);
    if (ssh_median > 0)
        std::printf("tunnel/SSH path %.2f (first round %.2f); the tunnel's cost over the SSH path: %.1f%%\n",
                    tunnel_median / ssh_median, ssh_path.front() > 0 ? tunnel.front() / ssh_path.front() : 0.0,
                    100.0 * (1.0 - tunnel_median / ssh_median));
    return 0;
}
