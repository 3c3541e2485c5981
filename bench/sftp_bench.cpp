// SFTP transfer throughput: one file downloaded and uploaded through our SFTP service (its own connection to a
// test sshd, key authentication) and through OpenSSH's `sftp` in batch mode on the same sshd.
//
//   sftp_bench [MiB=1024] [runs=3] [both|sftp|ours|raw|pipe] [read block] [read window]  (0 or absent: the service defaults)
//
// "pipe" runs our side against a local sftp-server over pipes (no SSH). "raw" only reads the file through `cat` on a channel of our connection (the ceiling a download can reach).
//
// Needs root (the sshd fixture logs in a local test account). Prints the best time of each side per
// direction and the ratio of our throughput to OpenSSH's (above 1: ours is faster).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "core/runtime.hpp"
#include "paths.hpp"
#include "services/known_hosts.hpp"
#include "services/sftp_pipe_stream.hpp"
#include "services/sftp_service.hpp"
#include "services/ssh_connect.hpp"
#include "services/ssh_service_v2.hpp"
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

bool same_size(const stdfs::path& a, std::uint64_t bytes) {
    std::error_code ec;
    return stdfs::file_size(a, ec) == bytes && !ec;
}

// Seconds for one `sftp -b` run of `command`; negative when it failed.
double openssh_run(const SshdServer& sshd, const TestKeyPair& key, const TempDir& work, const std::string& command) {
    write_file(work / "batch", command + "\n");
    ProcessOptions o;
    o.args = {"-q", "-F", "/dev/null", "-b", (work / "batch").string(), "-P", std::to_string(sshd.port()),
              "-i", key.private_path.string(), "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
              "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
              sshd.user().name + "@127.0.0.1"};
    o.timeout = std::chrono::minutes(10);
    auto t0 = Clock::now();
    auto r = run_process("/usr/bin/sftp", o);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (r.exit_code != 0) {
        std::fprintf(stderr, "sftp failed: exit %d: %s\n", r.exit_code, r.err.c_str());
        return -1;
    }
    return s;
}

struct Ours {
    std::shared_ptr<SftpService> sftp;
    std::string id = "bench";
};

Result<Ours> our_session(const SshdServer& sshd, const TestKeyPair& key, std::shared_ptr<KnownHostsService> kh,
                         std::uint32_t block, std::size_t window) {
    SftpTimings t;
    if (block) t.block = block;
    if (window) t.window = window;
    Ours o{std::make_shared<SftpService>(t)};
    o.sftp->set_known_hosts(std::move(kh));
    SshConnectParams p;
    p.host = "127.0.0.1";
    p.port = sshd.port();
    p.username = sshd.user().name;
    p.private_key_pem = key.private_text;
    auto c = rt::block_on(o.sftp->connect_with_host(o.id, p));
    if (!c) return fail(c.error());
    return o;
}

// Our client and service on a local sftp-server over pipes, without SSH: the ceiling of the client itself.
Result<Ours> our_pipe_session(std::uint32_t block, std::size_t window) {
    SftpTimings t;
    if (block) t.block = block;
    if (window) t.window = window;
    Ours o{std::make_shared<SftpService>(t)};
    auto child = spawn_child_stream("/usr/lib/openssh/sftp-server", {});
    if (!child) return fail(child.error());
    auto c = rt::block_on(o.sftp->connect_stream(o.id, child->stream));
    if (!c) return fail(c.error());
    return o;
}

// Seconds for one transfer of ours; negative when it failed.
double ours_run(Ours& o, bool download, const std::string& from, const std::string& to) {
    auto t0 = Clock::now();
    auto r = download ? rt::block_on(o.sftp->download(nullptr, o.id, "t", from, to))
                      : rt::block_on(o.sftp->upload(nullptr, o.id, "t", from, to));
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r) {
        std::fprintf(stderr, "ours failed: %s\n", r.error().c_str());
        return -1;
    }
    return s;
}

// Seconds to read `path` whole through `cat` on an exec channel of our own connection: the ceiling that the
// connection itself sets for a download.
double raw_channel_run(const SshdServer& sshd, const TestKeyPair& key, std::shared_ptr<KnownHostsService> kh,
                       const std::string& path, std::uint64_t bytes) {
    SshConnectParams p;
    p.host = "127.0.0.1";
    p.port = sshd.port();
    p.username = sshd.user().name;
    p.private_key_pem = key.private_text;
    auto ctx = ssh_service_v2::check_connect_preconditions(kh, p.host, p.port, false, std::nullopt);
    if (!ctx) return -1;
    auto conn = rt::block_on(dial_and_authenticate("bench", p, std::move(*ctx), ssh_client_config(std::nullopt)));
    if (!conn) {
        std::fprintf(stderr, "raw: %s\n", conn.error().c_str());
        return -1;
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
    auto got = rt::block_on(run(*conn, path));
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    rt::block_on((*conn)->disconnect());
    return got == bytes ? s : -1;
}

double best(double a, double b) { return a < 0 ? b : (b < 0 ? a : std::min(a, b)); }

void report(const char* what, std::uint64_t mib, double theirs, double ours) {
    if (theirs > 0) std::printf("%s sftp : %.3f s  %.1f MiB/s\n", what, theirs, mib / theirs);
    if (ours > 0) std::printf("%s ours : %.3f s  %.1f MiB/s\n", what, ours, mib / ours);
    if (theirs > 0 && ours > 0) std::printf("%s ratio (our throughput / sftp): %.3f\n", what, theirs / ours);
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::string mode = argc > 3 ? argv[3] : "both";
    const auto block = static_cast<std::uint32_t>(argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 0);
    const std::size_t window = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 0;
    const std::uint64_t bytes = mib << 20;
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

    auto paths = std::make_shared<Paths>(data.path());
    paths->set_user("bench", "bench");
    auto kh = std::make_shared<KnownHostsService>(paths);

    double down_theirs = -1, down_ours = -1, up_theirs = -1, up_ours = -1;
    int failures = 0;
    for (int i = 0; i < runs; ++i) {
        if (mode != "ours") {
            auto d = openssh_run(sshd, key, work, "get " + remote_src.string() + " " + local_dst.string());
            failures += d < 0 || !same_size(local_dst, bytes);
            down_theirs = best(down_theirs, d);
            auto u = openssh_run(sshd, key, work, "put " + local_src.string() + " " + remote_dst.string());
            failures += u < 0 || !same_size(remote_dst, bytes);
            up_theirs = best(up_theirs, u);
        }
        if (mode == "raw") {
            auto d = raw_channel_run(sshd, key, kh, remote_src.string(), bytes);
            std::printf("raw channel read: %.3f s  %.1f MiB/s\n", d, mib / d);
            continue;
        }
        if (mode != "sftp") {
            auto o = mode == "pipe" ? our_pipe_session(block, window) : our_session(sshd, key, kh, block, window);
            if (!o) {
                std::fprintf(stderr, "our session: %s\n", o.error().c_str());
                return 1;
            }
            auto d = ours_run(*o, true, remote_src.string(), local_dst.string());
            failures += d < 0 || !same_size(local_dst, bytes);
            down_ours = best(down_ours, d);
            auto u = ours_run(*o, false, local_src.string(), remote_dst.string());
            failures += u < 0 || !same_size(remote_dst, bytes);
            up_ours = best(up_ours, u);
            rt::block_on(o->sftp->disconnect_all());
        }
    }
    report("download", mib, down_theirs, down_ours);
    report("upload  ", mib, up_theirs, up_ours);
    stdfs::remove_all(remote_dir);
    return failures ? 1 : 0;
}
