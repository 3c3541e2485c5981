// What the download benchmarks share: the median of their rounds, and one curl download of the loopback
// HTTP fixture's "/bytes/<n>" timed from the start of curl to its end.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace orv::testing {

// The middle value; the mean of the two middle ones for an even count.
inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const auto n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Seconds for curl to download `bytes` from the fixture on `server`, with `road` (proxy options) before the
// URL and no proxy taken from the environment; negative when it failed or got another length.
inline double curl_download(const std::vector<std::string>& road, std::uint16_t server, std::uint64_t bytes) {
    ProcessOptions o;
    o.args = {"-sS", "--noproxy", "", "-o", "/dev/null", "-w", "%{size_download}"};
    o.args.insert(o.args.end(), road.begin(), road.end());
    o.args.push_back("http://127.0.0.1:" + std::to_string(server) + "/bytes/" + std::to_string(bytes));
    o.env = {{"http_proxy", std::nullopt}, {"ALL_PROXY", std::nullopt}, {"all_proxy", std::nullopt}};
    o.timeout = std::chrono::minutes(10);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = run_process("/usr/bin/curl", o);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (r.exit_code != 0 || r.out != std::to_string(bytes)) {
        std::fprintf(stderr, "curl failed: exit %d out %s err %s\n", r.exit_code, r.out.c_str(), r.err.c_str());
        return -1;
    }
    return s;
}

}  // namespace orv::testing
