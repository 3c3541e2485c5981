// Download throughput through the local proxy: curl fetches N MiB (by default 4 GiB) from an HTTP server on loopback
// directly, through the proxy's SOCKS5 side and through its HTTP CONNECT tunnel (the same listener, direct egress),
// and through a plain relay with nothing of ours in it (blocking splice, a thread per direction, the same unpaced
// congestion control as the proxy's pump on loopback), the yardstick of what any relay costs on this machine.
//
//   proxy_bench [MiB=4096] [runs=3]
//
// The roads take turns in every round, so a change in the machine's load falls on all of them alike; it
// prints every round, each road's median and the ratio of its median throughput to the direct one and to the
// plain relay's (like for like: both relays send with the same congestion control), with the goal beside the
// proxy's ratios to direct, and exits with 3 when one of them is below that goal of 0.8.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_measure.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "e2e/forward/http_fixture.hpp"
#include "plain_relay.hpp"
#include "services/proxy/proxy_server.hpp"

using namespace orv;
using namespace orv::testing;
int main(int argc, char** argv) {
    // 4 GiB a round: direct takes under half a second even then, and a round of 1 GiB moved by a quarter between
    // runs on the same quiet machine.
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4096;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::uint64_t bytes = mib << 20;

    HttpFixture server;
    namespace asio = boost::asio;
    asio::ip::tcp::acceptor acceptor(rt::executor(), {asio::ip::address_v4::loopback(), 0});
    const auto proxy = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    ProxyShared shared;
    rt::CancelToken token;
    rt::spawn(proxy_server::serve(std::move(acceptor), shared, token));

    PlainRelay plain(server.port());

    struct Road {
        const char* name;
        std::vector<std::string> args;
        std::uint16_t port;
        bool ours;  // held to the goal
        std::vector<double> seconds;
    };
    std::vector<Road> roads = {{"direct", {}, server.port(), false, {}},
                               {"plain", {}, plain.port(), false, {}},
                               {"socks5", {"--socks5", proxy}, server.port(), true, {}},
                               {"connect", {"-p", "-x", "http://" + proxy}, server.port(), true, {}}};
    for (int round = 0; round < runs; ++round) {
        for (auto& road : roads) {
            double s = curl_download(road.args, road.port, bytes);
            if (s < 0) return 1;
            road.seconds.push_back(s);
            std::printf("round %d %-8s %7.3f s  %8.1f MiB/s\n", round + 1, road.name, s, static_cast<double>(mib) / s);
        }
    }
    const double direct = median(roads[0].seconds);
    const double plain_median = median(roads[1].seconds);
    bool below = false;
    for (const auto& road : roads) {
        const double m = median(road.seconds);
        const double ratio = direct / m;
        std::printf("%-8s median %7.3f s  %8.1f MiB/s  ratio to direct %.2f%s  to the plain relay %.2f\n", road.name, m,
                    static_cast<double>(mib) / m, ratio, road.ours ? " (goal >= 0.8)" : "", plain_median / m);
        if (road.ours && ratio < 0.8) below = true;
    }
    token.cancel();
    return below ? 3 : 0;
}
