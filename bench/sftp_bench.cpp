// SFTP transfer throughput: one file downloaded and uploaded through our SFTP service (its own connection to a
// test sshd, key authentication) and through OpenSSH's `sftp` in batch mode on the same sshd.
//
//   sftp_bench [MiB=1024] [runs=3] [both|sftp|ours|raw|pipe] [read block] [read window] [write block] [write window]
//   (0 or absent: the service defaults)
//
// "pipe" runs our side against a local sftp-server over pipes (no SSH). "raw" only reads the file through `cat`
// on a channel of our connection (the ceiling a download can reach).
//
// SFTP_BENCH_ONLY=down or =up limits a run to one direction. SFTP_BENCH_DELAY_MS=300 puts a relay in front of
// sshd that delays every byte that long each way (a 600 ms round trip), at no rate limit: both clients go
// through it, and OpenSSH's sftp is then timed in a session it has already opened, as ours is.
//
// Each round opens one session of ours and runs its download first, then its upload, which starts from what the
// download measured of the link (with SFTP_BENCH_ONLY=up the upload is the session's first transfer).
//
// Needs root (the sshd fixture logs in a local test account). Prints the best time of each side per direction,
// and the ratio of our throughput to OpenSSH's (above 1: ours is faster) from the best times and as the median
// of the ratios of each pair of back-to-back runs.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "paths/paths.hpp"
#include "services/known_hosts/known_hosts.hpp"
#include "services/sftp/sftp_pipe_stream.hpp"
#include "services/sftp/sftp_service.hpp"
#include "services/ssh/ssh_connect.hpp"
#include "services/ssh/ssh_service.hpp"
#include "support/delay_relay.hpp"
#include "support/openssh_sftp.hpp"
#include "support/process.hpp"
#include "support/sshd_server.hpp"

using namespace orv;
using namespace orv::testing;
using Clock = std::chrono::steady_clock;
namespace stdfs = std::filesystem;

namespace {

// A file of `mib` MiB of random bytes (one random MiB repeated), owned by uid:gid.
void make_file(const stdfs::path& p, std::uint64_t mib, uid_t uid, gid_t gid) {
    std::mt19937_64 gen(42);
    std::string block(1u << 20, '\0');
    for (std::size_t i = 0; i < block.size(); i += 8) {
        auto v = gen();
        std::memcpy(block.data() + i, &v, 8);
    }
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    for (std::uint64_t i = 0; i < mib; ++i) f.write(block.data(), static_cast<std::streamsize>(block.size()));
    f.close();
    if (::chown(p.c_str(), uid, gid) != 0) std::perror("chown");
}

// User plus system seconds used so far by this process (RUSAGE_SELF) or its waited-for children.
double cpu_seconds(int who) {
    rusage u{};
    ::getrusage(who, &u);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return secs(u.ru_utime) + secs(u.ru_stime);
}

// The wall time of one transfer and the client's processor time for it; negative seconds when it failed.
struct Run {
    double seconds = -1, cpu = 0;
};

Run best(Run a, Run b) {
    if (a.seconds < 0) return b;
    if (b.seconds < 0) return a;
    return b.seconds < a.seconds ? b : a;
}

bool same_size(const stdfs::path& a, std::uint64_t bytes) {
    std::error_code ec;
    return stdfs::file_size(a, ec) == bytes && !ec;
}

// Where both clients dial: sshd itself, or the delaying relay in front of it.
struct Target {
    std::uint16_t port = 0;
    bool delayed = false;
};

// One `sftp -b` run of `command` (its processor time includes the `ssh` it runs); over a delayed link only the
// command is timed, in a session already open.
Run openssh_run(const SshdServer& sshd, const TestKeyPair& key, const TempDir& work, const Target& target,
                const std::string& command) {
    auto args = openssh_options(key.private_path);
    args.insert(args.begin(), {"-q", "-P", std::to_string(target.port)});
    args.push_back(sshd.user().name + "@127.0.0.1");
    auto c0 = cpu_seconds(RUSAGE_CHILDREN);
    if (target.delayed) {
        auto took = openssh_sftp_in_session(args, command);
        if (!took) std::fprintf(stderr, "sftp failed: %s\n", command.c_str());
        return took ? Run{*took, cpu_seconds(RUSAGE_CHILDREN) - c0} : Run{};
    }
    write_file(work / "batch", command + "\n");
    ProcessOptions o;
    o.args = args;
    o.args.insert(o.args.begin(), {"-b", (work / "batch").string()});
    o.timeout = std::chrono::minutes(10);
    auto t0 = Clock::now();
    auto r = run_process("/usr/bin/sftp", o);
    Run run{std::chrono::duration<double>(Clock::now() - t0).count(), cpu_seconds(RUSAGE_CHILDREN) - c0};
    if (r.exit_code != 0) {
        std::fprintf(stderr, "sftp failed: exit %d: %s\n", r.exit_code, r.err.c_str());
        return {};
    }
    return run;
}

struct Ours {
    std::shared_ptr<SftpService> sftp;
    std::string id = "bench";
};

// Request sizes and windows given on the command line; 0 keeps the service's default.
struct Sizes {
    std::uint32_t block = 0, write_block = 0;
    std::size_t window = 0, write_window = 0;

    SftpTimings timings() const {
        SftpTimings t;
        if (block) t.block = block;
        if (window) t.window = window;
        if (write_block) t.write_block = write_block;
        if (write_window) t.write_window = write_window;
        return t;
    }
};

Result<Ours> our_session(const SshdServer& sshd, const TestKeyPair& key, std::shared_ptr<KnownHostsService> kh,
                         const Target& target, const Sizes& sizes) {
    Ours o{std::make_shared<SftpService>(sizes.timings())};
    o.sftp->set_known_hosts(std::move(kh));
    SshConnectParams p;
    p.host = "127.0.0.1";
    p.port = target.port;
    p.username = sshd.user().name;
    p.private_key_pem = key.private_text;
    auto c = rt::block_on(o.sftp->connect_with_host(o.id, p));
    if (!c) return fail(c.error());
    return o;
}

// Our client and service on a local sftp-server over pipes, without SSH: the ceiling of the client itself.
Result<Ours> our_pipe_session(const Sizes& sizes) {
    Ours o{std::make_shared<SftpService>(sizes.timings())};
    auto child = spawn_child_stream("/usr/lib/openssh/sftp-server", {});
    if (!child) return fail(child.error());
    auto c = rt::block_on(o.sftp->connect_stream(o.id, child->stream));
    if (!c) return fail(c.error());
    return o;
}

// One transfer of ours (its processor time is the whole process's: nothing else runs meanwhile).
Run ours_run(Ours& o, bool download, const std::string& from, const std::string& to) {
    auto t0 = Clock::now();
    auto c0 = cpu_seconds(RUSAGE_SELF);
    auto r = download ? rt::block_on(o.sftp->download(nullptr, o.id, "t", from, to))
                      : rt::block_on(o.sftp->upload(nullptr, o.id, "t", from, to));
    Run run{std::chrono::duration<double>(Clock::now() - t0).count(), cpu_seconds(RUSAGE_SELF) - c0};
    if (!r) {
        std::fprintf(stderr, "ours failed: %s\n", r.error().c_str());
        return {};
    }
    return run;
}

// Seconds to read `path` whole through `cat` on an exec channel of our own connection: the ceiling that the
// connection itself sets for a download.
Run raw_channel_run(const SshdServer& sshd, const TestKeyPair& key, std::shared_ptr<KnownHostsService> kh,
                    const std::string& path, std::uint64_t bytes) {
    SshConnectParams p;
    p.host = "127.0.0.1";
    p.port = sshd.port();
    p.username = sshd.user().name;
    p.private_key_pem = key.private_text;
    auto ctx = ssh_service_v2::check_connect_preconditions(kh, p.host, p.port, false, std::nullopt);
    if (!ctx) return {};
    auto conn = rt::block_on(dial_and_authenticate("bench", p, std::move(*ctx), ssh_client_config(std::nullopt)));
    if (!conn) {
        std::fprintf(stderr, "raw: %s\n", conn.error().c_str());
        return {};
    }
    auto run = [](std::shared_ptr<SshConnection> c, std::string path) -> rt::Task<std::uint64_t> {
        auto ch = co_await c->open_session();
        if (!ch) co_return 0;
        auto ex = co_await (*ch)->request_exec("cat " + path);
        if (!ex) co_return 0;
        std::uint64_t got = 0;
        for (;;) {
            auto m = co_await (*ch)->recv();
            if (!m) break;
            if (auto* d = std::get_if<ChannelData>(&*m)) got += d->bytes.size();
            if (std::holds_alternative<ChannelEof>(*m)) break;
        }
        co_return got;
    };
    auto t0 = Clock::now();
    auto c0 = cpu_seconds(RUSAGE_SELF);
    auto got = rt::block_on(run(*conn, path));
    Run r{std::chrono::duration<double>(Clock::now() - t0).count(), cpu_seconds(RUSAGE_SELF) - c0};
    rt::block_on((*conn)->disconnect());
    return got == bytes ? r : Run{};
}

// The runs of one direction, OpenSSH's and ours side by side.
struct Direction {
    Run best_theirs, best_ours;
    std::vector<double> ratios;  // of each pair that both finished

    void add(Run theirs, Run ours) {
        best_theirs = best(best_theirs, theirs);
        best_ours = best(best_ours, ours);
        if (theirs.seconds > 0 && ours.seconds > 0) ratios.push_back(theirs.seconds / ours.seconds);
    }
};

void report(const char* what, std::uint64_t mib, Direction& d) {
    auto line = [&](const char* who, Run r) {
        if (r.seconds > 0)
            std::printf("%s %s : %.3f s  %.1f MiB/s  (client CPU %.2f s)\n", what, who, r.seconds, mib / r.seconds,
                        r.cpu);
    };
    line("sftp", d.best_theirs);
    line("ours", d.best_ours);
    if (d.ratios.empty()) return;
    std::sort(d.ratios.begin(), d.ratios.end());
    std::printf("%s ratio (our throughput / sftp): best %.3f, median of %zu pairs %.3f\n", what,
                d.best_theirs.seconds / d.best_ours.seconds, d.ratios.size(), d.ratios[d.ratios.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::string mode = argc > 3 ? argv[3] : "both";
    Sizes sizes;
    sizes.block = static_cast<std::uint32_t>(argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 0);
    sizes.window = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 0;
    sizes.write_block = static_cast<std::uint32_t>(argc > 6 ? std::strtoul(argv[6], nullptr, 10) : 0);
    sizes.write_window = argc > 7 ? std::strtoull(argv[7], nullptr, 10) : 0;
    const std::uint64_t bytes = mib << 20;
    // SFTP_BENCH_ONLY=down or =up measures one direction (for profiling).
    const std::string only = std::getenv("SFTP_BENCH_ONLY") ? std::getenv("SFTP_BENCH_ONLY") : "";
    if (auto why = SshdServer::unavailable()) {
        std::fprintf(stderr, "sshd unavailable: %s\n", why->c_str());
        return 2;
    }
    SshdServer sshd;
    TempDir keys, work, data;
    auto key = make_key_pair(keys.path(), "bench", "ed25519");
    sshd.set_authorized_keys({key.public_line});
    if (auto err = sshd.start()) {
        std::fprintf(stderr, "sshd: %s\n", err->c_str());
        return 2;
    }
    const auto& user = sshd.user();
    const stdfs::path remote_dir = user.home / ("sftp-bench-" + std::to_string(::getpid()));
    stdfs::create_directories(remote_dir);
    if (::chown(remote_dir.c_str(), user.uid, user.gid) != 0) std::perror("chown");
    const auto remote_src = remote_dir / "src.bin", remote_dst = remote_dir / "dst.bin";
    const auto local_src = work / "src.bin", local_dst = work / "dst.bin";
    make_file(remote_src, mib, user.uid, user.gid);
    make_file(local_src, mib, ::getuid(), ::getgid());

    std::optional<DelayRelay> relay;
    Target target{sshd.port()};
    if (const char* ms = std::getenv("SFTP_BENCH_DELAY_MS"); ms && std::atoi(ms) > 0) {
        relay.emplace("127.0.0.1", sshd.port(), std::chrono::milliseconds(std::atoi(ms)));
        target = {relay->port(), true};
    }

    auto paths = std::make_shared<Paths>(data.path());
    paths->set_user("bench", "bench");
    auto kh = std::make_shared<KnownHostsService>(paths);

    Direction down, up;
    int failures = 0;
    // Each transfer of ours runs right after OpenSSH's in the same direction, so a pair sees the same machine.
    for (int i = 0; i < runs; ++i) {
        if (mode == "raw") {
            auto d = raw_channel_run(sshd, key, kh, remote_src.string(), bytes);
            std::printf("raw channel read: %.3f s  %.1f MiB/s  (client CPU %.2f s)\n", d.seconds, mib / d.seconds,
                        d.cpu);
            continue;
        }
        std::optional<Ours> o;
        if (mode != "sftp") {
            auto made = mode == "pipe" ? our_pipe_session(sizes) : our_session(sshd, key, kh, target, sizes);
            if (!made) {
                std::fprintf(stderr, "our session: %s\n", made.error().c_str());
                return 1;
            }
            o = std::move(*made);
        }
        auto pair = [&](Direction& dir, const std::string& command, bool download, const stdfs::path& from,
                        const stdfs::path& to) {
            Run theirs, ours;
            if (mode != "ours") {
                theirs = openssh_run(sshd, key, work, target, command);
                failures += theirs.seconds < 0 || !same_size(to, bytes);
            }
            if (o) {
                ours = ours_run(*o, download, from.string(), to.string());
                failures += ours.seconds < 0 || !same_size(to, bytes);
            }
            dir.add(theirs, ours);
            std::printf("  %s: sftp %.3f s, ours %.3f s\n", download ? "download" : "upload", theirs.seconds,
                        ours.seconds);
        };
        if (only != "up")
            pair(down, "get " + remote_src.string() + " " + local_dst.string(), true, remote_src, local_dst);
        if (only != "down")
            pair(up, "put " + local_src.string() + " " + remote_dst.string(), false, local_src, remote_dst);
        if (o) rt::block_on(o->sftp->disconnect_all());
    }
    report("download", mib, down);
    report("upload  ", mib, up);
    stdfs::remove_all(remote_dir);
    return failures ? 1 : 0;
}
