// 1,000 list_port_forwards calls from the MCP TypeScript SDK client against the core's MCP server (started by
// the headless harness); prints the median and the 99th percentile of one call, goal median < 5 ms.
//   mcp_bench [calls]
#include <cstdio>
#include <string>

#include "../tests/e2e/mcp/mcp_support.hpp"

int main(int argc, char** argv) {
    using namespace orv::testing;
    const std::string calls = argc > 1 ? argv[1] : "1000";
    if (auto why = sdk_unavailable()) {
        std::fprintf(stderr, "%s\n", why->c_str());
        return 1;
    }
    McpHarness m;
    ProcessOptions o;
    o.args = {sdk_dir() + "/bench.mjs", m.ep.url, m.ep.token, calls};
    o.timeout = std::chrono::minutes(5);
    auto r = run_process(node_path(), o);
    if (r.exit_code != 0) {
        std::fprintf(stderr, "bench.mjs failed: %s\n", r.err.c_str());
        return 1;
    }
    std::printf("mcp list_port_forwards over the SDK client: %s", r.out.c_str());
    m.harness.finish();
    return 0;
}
