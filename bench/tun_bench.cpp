// Throughput of the tunnel helper: iperf3 from namespace A to B over the plain veth, over the same SSH path
// without the tunnel (`ssh -L` on the exit's connection), and through the TUN to `ssh -D`. Run as root;
// prints one line per path and the tunnel's cost against the SSH path.
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <string>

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
    int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    TunNet net;
    net.start_exit_services();
    net.start_socks_proxy();
    net.start_in(net.b(), {"/usr/bin/iperf3", "-s", "-B", "198.51.100.10", "-p", "5201"}, net.dir() / "iperf.log");
    auto up = [&] { return read_file(net.dir() / "iperf.log").find("listening") != std::string::npos; };
    wait_until(up, 5s);

    double plain = iperf_mbits(net, "198.51.100.10", "5201", seconds);

    net.start_in(net.a(),
                 {"/usr/bin/ssh", "-v", "-N", "-L", "127.0.0.1:5202:198.51.100.10:5201", "-i",
                  (net.dir() / "client_key").string(), "-o", "StrictHostKeyChecking=no", "-o",
                  "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "root@203.0.113.7"},
                 net.dir() / "forward.log");
    auto fwd = [&] {
        return read_file(net.dir() / "forward.log").find("Local forwarding listening") != std::string::npos;
    };
    wait_until(fwd, 10s);
    double ssh_path = iperf_mbits(net, "127.0.0.1", "5202", seconds);

    auto stop = net.dir() / "stop";
    auto ready = net.dir() / "ready";
    write_file(stop, "active");
    pid_t helper = net.start_in(net.a(),
                                {ORV_TUN_HELPER_PATH, "--proxy", "socks5://127.0.0.1:41080", "--stop-file",
                                 stop.string(), "--ready-file", ready.string(), "--bypass", "203.0.113.7/32"},
                                net.dir() / "helper.log");
    wait_until([&] { return fs::exists(ready); }, 10s);
    double tunnel = iperf_mbits(net, "198.51.100.10", "5201", seconds);
    fs::remove(stop);
    net.wait_exit(helper, 10s);

    std::printf("iperf3 A->B, %d s each\n", seconds);
    std::printf("  plain veth            %10.1f Mbit/s\n", plain);
    std::printf("  SSH path (ssh -L)     %10.1f Mbit/s\n", ssh_path);
    std::printf("  tunnel (TUN+ssh -D)   %10.1f Mbit/s\n", tunnel);
    if (ssh_path > 0) std::printf("  tunnel cost over the SSH path: %.1f%%\n", 100.0 * (1.0 - tunnel / ssh_path));
    return 0;
}
