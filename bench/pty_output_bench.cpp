// Output throughput of a local terminal: a shell printing a large file through our reader into the
// terminal stream's channel, against a plain pseudo-terminal read of the same output with no processing
// (`script -q -c 'cat FILE' /dev/null > /dev/null`).
//
//   pty_output_bench [MiB=1024] [runs=5] [file] [both|plain|ours]
//
// With both, the two paths take turns (ABBA: plain first in odd rounds, ours first in even ones) so that a
// change in the machine's load falls on both alike. Prints every round, the best time of each path and the
// ratio of our throughput to the plain one (best-of and median of the rounds); exits with 3 when the median is
// below 1.0.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "services/terminal/pty_service.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// What a page's channel costs: every message is turned into its JSON text; the text is then dropped.
class ChannelSink : public orv::EventSink {
public:
    void emit(std::string_view, std::string_view name, const orv::json::Value& payload) override {
        if (name == "pty_exit") finish(payload);
    }
    void channel_send(std::uint64_t, const orv::json::Value& message) override {
        auto text = orv::json::compact(message);
        json_bytes_ += text.size();
        ++messages_;
        if (message["event"] == "pty_data")
            data_bytes_ += message["data"].get_ref<const std::string&>().size();
        else if (message["event"] == "pty_exit")
            finish(message);
    }
    void wait_exit() {
        std::unique_lock l(m_);
        cv_.wait(l, [&] { return done_; });
    }
    std::uint64_t data_bytes() const { return data_bytes_; }
    std::uint64_t json_bytes() const { return json_bytes_; }
    std::uint64_t messages() const { return messages_; }

private:
    void finish(const orv::json::Value&) {
        std::lock_guard l(m_);
        done_ = true;
        cv_.notify_all();
    }
    std::atomic<std::uint64_t> data_bytes_{0}, json_bytes_{0}, messages_{0};
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
};

void make_file(const fs::path& p, std::uint64_t bytes) {
    std::error_code ec;
    if (fs::exists(p, ec) && fs::file_size(p, ec) == bytes) return;
    const std::string line =
        "The quick brown fox jumps over the lazy dog 0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ abcdefghij\n";
    std::string block;
    while (block.size() < (1u << 20)) block += line;
    block.resize(1u << 20);
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    for (std::uint64_t done = 0; done < bytes; done += block.size())
        f.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), bytes - done)));
}

double plain_seconds(const fs::path& file) {
    auto cmd = "script -q -c 'cat " + file.string() + "' /dev/null > /dev/null < /dev/null";
    auto start = Clock::now();
    int rc = std::system(cmd.c_str());
    auto secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (rc != 0) std::fprintf(stderr, "script failed: %d\n", rc);
    return secs;
}

double ours_seconds(const fs::path& file, std::uint64_t& data_bytes, std::uint64_t& messages) {
    auto sink = std::make_shared<ChannelSink>();
    orv::pty::TerminalContext ctx;
    ctx.stream = std::make_shared<orv::TerminalStream>();
    ctx.flow = std::make_shared<orv::TerminalFlow>();
    ctx.events->attach(sink);
    ctx.stream->register_channel(std::make_shared<orv::FrontendTerminalChannel>(orv::FrontendChannel(1, ctx.events)));
    orv::PtyService svc;
    orv::PtySpawnRequest req;
    req.session_id = "bench";
    req.cols = 120;
    req.rows = 40;
    req.shell = "/usr/bin/env";
    req.args = std::vector<std::string>{"sh", "-c", "cat " + file.string()};
    auto start = Clock::now();
    auto r = svc.spawn(ctx, req);
    if (!r) {
        std::fprintf(stderr, "spawn failed: %s\n", r.error().c_str());
        std::exit(1);
    }
    sink->wait_exit();
    auto secs = std::chrono::duration<double>(Clock::now() - start).count();
    data_bytes = sink->data_bytes();
    messages = sink->messages();
    [[maybe_unused]] auto k = svc.kill("bench");
    return secs;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    fs::path file = argc > 3 && *argv[3]
                        ? fs::path(argv[3])
                        : fs::temp_directory_path() / ("orv-pty-bench-" + std::to_string(mib) + "m.txt");
    std::string mode = argc > 4 ? argv[4] : "both";
    const std::uint64_t bytes = mib << 20;
    make_file(file, bytes);

    double best_plain = 1e300, best_ours = 1e300;
    std::vector<double> ratios;
    std::uint64_t data_bytes = 0, messages = 0;
    for (int i = 0; i < runs; ++i) {
        // Alternating the two paths lets each pair share the machine's load of the moment.
        double p = 0, o = 0;
        const bool plain_first = i % 2 == 0;
        if (plain_first && mode != "ours") p = plain_seconds(file);
        if (mode != "plain") o = ours_seconds(file, data_bytes, messages);
        if (!plain_first && mode != "ours") p = plain_seconds(file);
        std::printf("run %d: plain %.3f s, ours %.3f s (%llu bytes of text in %llu messages)\n", i + 1, p, o,
                    static_cast<unsigned long long>(data_bytes), static_cast<unsigned long long>(messages));
        std::fflush(stdout);
        best_plain = std::min(best_plain, p);
        best_ours = std::min(best_ours, o);
        if (p > 0 && o > 0) ratios.push_back(p / o);
    }
    double mb = static_cast<double>(bytes) / (1 << 20);
    std::printf("file: %.0f MiB\nplain pty read: best %.3f s (%.1f MiB/s)\nour output path: best %.3f s (%.1f MiB/s)\n",
                mb, best_plain, mb / best_plain, best_ours, mb / best_ours);
    if (!ratios.empty()) {
        std::sort(ratios.begin(), ratios.end());
        double median = ratios.size() % 2 ? ratios[ratios.size() / 2]
                                          : (ratios[ratios.size() / 2 - 1] + ratios[ratios.size() / 2]) / 2;
        std::printf("throughput ratio (ours / plain): best-of %.3f, median of pairs %.3f (goal >= 1.0)\n",
                    best_plain / best_ours, median);
        return median >= 1.0 ? 0 : 3;
    }
    return 0;
}
