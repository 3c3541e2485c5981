// What the download benchmarks share: the median of their rounds, the summing up of a server's rounds, and one
// curl download of the loopback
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

// A line of one side's rounds (seconds for `mib` MiB each): the median and the first round, as time and
// throughput.
inline void print_rounds(const char* what, const std::vector<double>& seconds, double mib) {
    const double m = median(seconds), first = seconds.front();
    std::printf("%-10s median %6.2f s (%7.1f MiB/s)  first %6.2f s (%7.1f MiB/s)\n", what, m, mib / m, first,
                mib / first);
}

// The ratio of our throughput to the other side's, medians and first rounds, printed under `what`; the ratio
// of the medians.
inline double print_ratio(const char* what, const std::vector<double>& ours, const std::vector<double>& theirs) {
    const double ratio = median(theirs) / median(ours), first = theirs.front() / ours.front();
    std::printf("%s ratio %.2f (medians)  first round %.2f\n", what, ratio, first);
    return ratio;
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
