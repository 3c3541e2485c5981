// list_port_forwards calls from the MCP TypeScript SDK client, one session making them one after another, against
// the core's MCP server (started by the headless harness) and, in turn within each round, against the MCP SDK's
// own streamable-HTTP server (tests/e2e/mcp/sdk/sdk_server.mjs). Prints each round's calls per second, median
// and the medians of the first and the last tenth of the calls for both, the ratio of ours over the SDK's calls
// per second, and the median ratio of the rounds with the first round's beside it. Goal: at least 1.0 over
// 30,000 calls with the last tenth's median no higher than the first's.
//   mcp_bench [calls per run, 30000] [rounds, 3]
#include <cstdio>
#include <string>
#include <vector>

#include "../tests/e2e/mcp/mcp_support.hpp"
#include "bench_measure.hpp"
#include "support/live_process.hpp"

namespace {

using namespace orv::testing;

struct Run {
    double calls_per_s = -1;
    double median_ms = 0, p99_ms = 0, first_ms = 0, last_ms = 0;
};

Run run_client(const std::string& url, const std::string& token, const std::string& calls) {
    ProcessOptions o;
    o.args = {sdk_dir() + "/bench.mjs", url, token, calls};
    o.timeout = std::chrono::minutes(15);
    auto r = run_process(node_path(), o);
    if (r.exit_code != 0) {
        std::fprintf(stderr, "bench.mjs failed: %s\n", r.err.c_str());
        return {};
    }
    auto v = orv::json::parse_strict(r.out);
    if (!v) {
        std::fprintf(stderr, "bench.mjs printed %s\n", r.out.c_str());
        return {};
    }
    auto num = [&](const char* key) { return (*v)[key].get<double>(); };
    return {num("calls_per_s"), num("median_ms"), num("p99_ms"), num("first_tenth_median_ms"),
            num("last_tenth_median_ms")};
}

void print_run(const char* who, const Run& r) {
    std::printf("  %-4s %7.0f calls/s  median %.2f ms  p99 %.2f ms  first tenth %.2f ms  last tenth %.2f ms\n", who,
                r.calls_per_s, r.median_ms, r.p99_ms, r.first_ms, r.last_ms);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string calls = argc > 1 ? argv[1] : "30000";
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
    if (auto why = sdk_unavailable()) {
        std::fprintf(stderr, "%s\n", why->c_str());
        return 1;
    }
    McpHarness m;
    const std::string sdk_token = "sdk-peer-token";
    LiveProcess sdk(node_path(), {sdk_dir() + "/sdk_server.mjs", sdk_token}, {});
    auto sdk_url = sdk.read_line(std::chrono::seconds(30));
    if (!sdk_url) {
        std::fprintf(stderr, "the SDK server did not start\n");
        return 1;
    }
    std::printf("mcp list_port_forwards over the SDK client, %s calls a run, one session:\n", calls.c_str());
    std::vector<double> ratios;
    for (int i = 0; i < rounds; ++i) {
        auto ours = run_client(m.ep.url, m.ep.token, calls);
        auto peer = run_client(*sdk_url, sdk_token, calls);
        if (ours.calls_per_s <= 0 || peer.calls_per_s <= 0) return 1;
        ratios.push_back(ours.calls_per_s / peer.calls_per_s);
        std::printf("round %d: ratio %.2f\n", i + 1, ratios.back());
        print_run("ours", ours);
        print_run("sdk", peer);
        std::fflush(stdout);
    }
    std::printf("calls per second, ours over the SDK server: ratio %.2f (median of %d rounds; first round %.2f)\n",
                median(ratios), rounds, ratios.front());
    sdk.close_input();
    m.harness.finish();
    return 0;
}
