// Output throughput of an SSH shell: a remote shell printing a large file through our client (connection,
// session actor, batching, UTF-8 decoding) into the terminal stream's channel, against OpenSSH's own client
// reading the same file from the same sshd through a terminal as a tab does (`ssh -tt host cat FILE >
// /dev/null`); `ssh -T` (no terminal) is timed beside them for reference only, as the server's terminal sets
// the pace of both terminal paths.
//
//   ssh_shell_bench [MiB=1024] [runs=3]
//
// Needs root (the sshd fixture logs in a local test account). The paths take turns in every run. Prints the
// best time of each path and the ratio of our throughput to `ssh -tt`'s, then the CPU time per GiB that our
// client (every thread of this process during the transfer) and `ssh -tt` (the child's own user and system
// time) spend on the same output, medians of the runs, and their ratio ours over ssh's (goal at most 1.0);
// exits with 3 when that ratio is above its goal.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "bench_measure.hpp"
#include "core/json.hpp"
#include "paths/paths.hpp"
#include "services/known_hosts/known_hosts.hpp"
#include "services/ssh/ssh_connect.hpp"
#include "services/ssh/ssh_exec.hpp"
#include "services/ssh/ssh_shell.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double cpu_seconds(const rusage& ru) {
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(ru.ru_utime) + s(ru.ru_stime);
}

double own_cpu_seconds() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return cpu_seconds(ru);
}

// Wall-clock seconds of one transfer and the CPU seconds its client spent on it.
struct Took {
    double wall = -1;
    double cpu = -1;
};

// What a page's channel costs: every message is turned into its JSON text; the text is then dropped.
class ChannelSink : public orv::EventSink {
public:
    void emit(std::string_view, std::string_view, const orv::json::Value&) override {}
    void channel_send(std::uint64_t, const orv::json::Value& message) override {
        auto text = orv::json::compact(message);
        std::lock_guard l(m_);
        json_bytes_ += text.size();
        if (message["event"] == "ssh_data") {
            data_bytes_ += message["data"].get_ref<const std::string&>().size();
            ++data_events_;
        }
        if (message["event"] == "ssh_disconnected") {
            done_ = true;
            cv_.notify_all();
        }
    }
    void wait_end() {
        std::unique_lock l(m_);
        cv_.wait(l, [&] { return done_; });
    }
    std::uint64_t data_bytes() const { return data_bytes_; }
    std::uint64_t data_events() const { return data_events_; }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::uint64_t data_bytes_ = 0;
    std::uint64_t data_events_ = 0;
    std::uint64_t json_bytes_ = 0;
};

void make_file(const fs::path& path, std::uint64_t mib) {
    std::string line;
    for (int i = 0; i < 127; ++i) line += static_cast<char>('!' + i % 90);
    line += '\n';
    std::string block;
    while (block.size() < (1u << 20)) block += line;
    block.resize(1u << 20);
    std::ofstream out(path, std::ios::binary);
    for (std::uint64_t i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

// OpenSSH's client; with `tty` it asks for a terminal as our shell does (`ssh -tt`), which shows what the
// server's terminal costs on its own.
Took run_plain(const orv::testing::SshdServer& sshd, const fs::path& key, const fs::path& file, bool tty = false) {
    std::vector<std::string> args{"ssh",
                                  tty ? "-tt" : "-T",
                                  "-i",
                                  key.string(),
                                  "-p",
                                  std::to_string(sshd.port()),
                                  "-o",
                                  "StrictHostKeyChecking=no",
                                  "-o",
                                  "UserKnownHostsFile=/dev/null",
                                  "-o",
                                  "LogLevel=ERROR",
                                  sshd.user().name + "@127.0.0.1",
                                  "cat " + file.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    auto started = Clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, "/usr/bin/ssh", &fa, nullptr, argv.data(), environ) != 0) return {};
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "ssh exited with %d\n", status);
    return {std::chrono::duration<double>(Clock::now() - started).count(), cpu_seconds(ru)};
}

Took run_ours(std::shared_ptr<orv::SshService> ssh, const orv::SshConnectParams& params, const fs::path& file,
              std::uint64_t& bytes_out, std::uint64_t& events_out) {
    auto sink = std::make_shared<ChannelSink>();
    auto events = std::make_shared<orv::EventEmitter>();
    events->attach(sink);
    auto stream = std::make_shared<orv::TerminalStream>();
    stream->register_channel(std::make_shared<orv::FrontendTerminalChannel>(orv::FrontendChannel(1, events)));
    auto flow = std::make_shared<orv::TerminalFlow>();
    auto connected = orv::rt::block_on(orv::ssh_client_connect(ssh, "bench", params, std::nullopt));
    if (!connected) {
        std::fprintf(stderr, "connect failed: %s\n", connected.error().c_str());
        return {};
    }
    orv::pty::TerminalContext ctx{stream, flow, events};
    auto opened = orv::rt::block_on(orv::ssh_v2_open_shell(ssh, "bench", 200, 50, ctx, nullptr, nullptr));
    if (!opened) {
        std::fprintf(stderr, "open_shell failed: %s\n", opened.error().c_str());
        return {};
    }
    std::string command = "stty -echo; exec cat " + file.string() + "\n";
    auto started = Clock::now();
    const double cpu_before = own_cpu_seconds();
    auto written = orv::rt::block_on(ssh->write("bench", std::vector<std::uint8_t>(command.begin(), command.end())));
    if (!written) return {};
    sink->wait_end();
    bytes_out = sink->data_bytes();
    events_out = sink->data_events();
    return {std::chrono::duration<double>(Clock::now() - started).count(), own_cpu_seconds() - cpu_before};
}

// The same file over an exec channel of our connection, no PTY and no actor: what the connection alone gives.
double run_exec(std::shared_ptr<orv::SshService> ssh, const orv::SshConnectParams& params, const fs::path& file) {
    auto connected = orv::rt::block_on(orv::ssh_client_connect(ssh, "bench-exec", params, std::nullopt));
    if (!connected) return -1;
    auto staged = ssh->take_staged("bench-exec");
    auto [receiver, sender] = orv::make_session_commands(orv::rt::executor());
    ssh->insert_live("bench-exec", orv::LiveSession{staged->params, sender, staged->handle});
    std::uint64_t seen = 0;
    auto count = [&seen](std::string_view c) { seen += c.size(); };
    auto started = Clock::now();
    auto out = orv::rt::block_on(orv::exec_script(ssh, "bench-exec", "cat " + file.string(), "", std::chrono::hours(1),
                                                  orv::OutputLimit::keep_tail(0), count));
    auto took = std::chrono::duration<double>(Clock::now() - started).count();
    if (!out) std::fprintf(stderr, "exec failed: %s\n", out.error().c_str());
    orv::rt::block_on(orv::ssh_client_disconnect(ssh, "bench-exec"));
    return took;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    if (auto why = orv::testing::SshdServer::unavailable()) {
        std::fprintf(stderr, "sshd not available: %s\n", why->c_str());
        return 2;
    }
    orv::testing::TempDir keys, data;
    auto key = orv::testing::make_key_pair(keys.path(), "client", "ed25519");
    orv::testing::SshdServer sshd;
    sshd.set_authorized_keys({key.public_line});
    if (auto err = sshd.start()) {
        std::fprintf(stderr, "sshd: %s\n", err->c_str());
        return 2;
    }
    // Readable by the test account.
    fs::path dir = fs::path("/tmp") / ("orv-ssh-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    auto file = dir / "out.txt";
    make_file(file, mib);
    ::chmod(file.c_str(), 0644);

    auto paths = std::make_shared<orv::Paths>(data.path());
    paths->set_user("bench", "bench");
    auto ssh = std::make_shared<orv::SshService>();
    ssh->set_known_hosts(std::make_shared<orv::KnownHostsService>(paths));
    orv::SshConnectParams params;
    params.host = "127.0.0.1";
    params.port = sshd.port();
    params.username = sshd.user().name;
    params.private_key_pem = key.private_text;

    const double gib = static_cast<double>(mib) / 1024.0;
    double best_plain = 1e9, best_tty = 1e9, best_ours = 1e9;
    std::vector<double> tty_cpu, our_cpu;
    std::uint64_t bytes = 0, events = 0;
    for (int i = 0; i < runs; ++i) {
        auto p = run_plain(sshd, key.private_path, file);
        auto t = run_plain(sshd, key.private_path, file, true);
        auto o = run_ours(ssh, params, file, bytes, events);
        auto e = run_exec(ssh, params, file);
        std::printf(
            "run %d: ssh -T cat %.3f s, ssh -tt cat %.3f s (CPU %.3f s), ours %.3f s (CPU %.3f s, %llu bytes to the "
            "channel in %llu events), our exec channel %.3f s\n",
            i + 1, p.wall, t.wall, t.cpu, o.wall, o.cpu, static_cast<unsigned long long>(bytes),
            static_cast<unsigned long long>(events), e);
        if (p.wall > 0) best_plain = std::min(best_plain, p.wall);
        if (t.wall > 0) best_tty = std::min(best_tty, t.wall);
        if (o.wall > 0) best_ours = std::min(best_ours, o.wall);
        if (t.cpu > 0) tty_cpu.push_back(t.cpu / gib);
        if (o.cpu > 0) our_cpu.push_back(o.cpu / gib);
    }
    const double total = static_cast<double>(mib) * 1048576.0;
    auto mib_s = [total](double s) { return total / s / 1048576.0; };
    std::printf(
        "best: ssh -tt cat %.3f s (%.1f MiB/s), ours %.3f s (%.1f MiB/s); ratio ours/ssh -tt %.3f  (ssh -T "
        "cat, no terminal: %.3f s, %.1f MiB/s)\n",
        best_tty, mib_s(best_tty), best_ours, mib_s(best_ours), best_tty / best_ours, best_plain, mib_s(best_plain));
    fs::remove_all(dir);
    if (tty_cpu.empty() || our_cpu.empty()) return 1;
    const double tty = orv::testing::median(tty_cpu), ours = orv::testing::median(our_cpu);
    std::printf("CPU per GiB (median of the runs): ssh -tt %.3f s, ours %.3f s; ratio %.3f (goal <= 1.0)\n", tty, ours,
                ours / tty);
    return ours / tty <= 1.0 ? 0 : 3;
}
