// The restore of a workspace of many small files through the real core (`orvterm_invoke`) against `unzip` on the
// same archive: N files of 100 to 4,000 bytes (one in ten random, the rest text) in F folders are backed up once by
// the core; then each round unpacks that archive into a fresh folder twice, once by `unzip -q` and once by the
// core's `opencode_workspace_restore` (the order alternating from round to round), timed from the start of unzip
// to its end and from the request to the core's answer. Memory: unzip's peak resident size, and how far the core's
// resident memory grows during its restore (its high-water mark, reset just before, less what it held then).
//
//   workspace_restore_bench [files=100000] [folders=100] [rounds=3] [new|over]
//
// With "over", each side unpacks into a folder that already holds the archive's files (unpacked there by unzip
// first, untimed), as a restore over the workspace it was taken of: unzip with -o, the core replacing each file.
//
// Prints every round, the medians and the ratio of the core's median time to unzip's (the goal is 1.0 or less);
// exits with 3 when it is above. Both sides unpack into the same file system, with the archive in the page cache.
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_measure.hpp"
#include "support/invoke_driver.hpp"
#include "support/temp_dir.hpp"

using namespace orv::testing;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

extern char** environ;

namespace {

constexpr auto kLongCall = std::chrono::minutes(10);

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void make_tree(const fs::path& root, int files, int folders) {
    std::mt19937 rng(97);
    std::uniform_int_distribution<int> size(100, 4000);
    for (int d = 0; d < folders; ++d) fs::create_directories(root / fmt::format("dir{:03}", d));
    for (int i = 0; i < files; ++i) {
        const int n = size(rng);
        std::string content;
        content.reserve(static_cast<std::size_t>(n));
        if (i % 10 == 0) {
            while (static_cast<int>(content.size()) < n) content += static_cast<char>(rng());
        } else {
            while (static_cast<int>(content.size()) < n)
                content += fmt::format("line {} of file {}\n", content.size(), i);
        }
        content.resize(static_cast<std::size_t>(n));
        std::ofstream(root / fmt::format("dir{:03}", i % folders) / fmt::format("file{:06}.txt", i), std::ios::binary)
            << content;
    }
}

void reset_peak(pid_t pid) { std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5"; }

// A line of the process's status in KiB ("VmHWM", "VmRSS"), or -1.
long status_kib(pid_t pid, const std::string& key) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(key + ":")) return std::atol(line.c_str() + key.size() + 1);
    return -1;
}

struct Run {
    double seconds = -1;
    double mib = -1;  // unzip: its peak resident size; the core: its growth during the restore
};

// `unzip -q` of the archive into `target`, timed, with its peak resident size from its own usage record.
Run unzip_into(const fs::path& zip, const fs::path& target, bool over = false) {
    std::vector<std::string> args{"unzip", over ? "-oq" : "-q", zip.string(), "-d", target.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const auto t0 = Clock::now();
    const int rc = ::posix_spawn(&pid, "/usr/bin/unzip", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return {};
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    return {seconds_since(t0), static_cast<double>(usage.ru_maxrss) / 1024.0};
}

Run core_into(InvokeDriver& h, const fs::path& zip, const fs::path& target) {
    const long held = status_kib(h.pid(), "VmRSS");
    reset_peak(h.pid());
    const auto t0 = Clock::now();
    auto a =
        h.call("opencode_workspace_restore", {{"targetPath", target.string()}, {"zipPath", zip.string()}}, kLongCall);
    const double s = seconds_since(t0);
    if (!a.contains("ok")) {
        std::fprintf(stderr, "restore failed: %s\n", a.dump().c_str());
        return {};
    }
    return {s, static_cast<double>(status_kib(h.pid(), "VmHWM") - held) / 1024.0};
}

}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int folders = argc > 2 ? std::atoi(argv[2]) : 100;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    const bool over = argc > 4 && std::string(argv[4]) == "over";
    TempDir home;
    const auto ws = home / "ws";
    make_tree(ws, files, folders);
    const auto zip = home / "ws.zip";
    InvokeDriver h(home);
    auto made = h.call("opencode_workspace_create", {{"label", "bench"}, {"path", ws.string()}});
    if (!made.contains("ok")) {
        std::fprintf(stderr, "create failed: %s\n", made.dump().c_str());
        return 1;
    }
    const auto t0 = Clock::now();
    auto backed =
        h.call("opencode_workspace_backup", {{"id", made["ok"]["id"]}, {"destPath", zip.string()}}, kLongCall);
    if (!backed.contains("ok")) {
        std::fprintf(stderr, "backup failed: %s\n", backed.dump().c_str());
        return 1;
    }
    std::printf("%d files in %d folders; backup %.2f s, archive %.1f MiB; restored into %s\n", files, folders,
                seconds_since(t0), static_cast<double>(fs::file_size(zip)) / (1 << 20),
                over ? "a folder holding them" : "a new folder");
    std::vector<double> ours, theirs;
    for (int r = 0; r < rounds; ++r) {
        const auto u_target = home / fmt::format("unzip{}", r);
        const auto c_target = home / fmt::format("core{}", r);
        if (over && (unzip_into(zip, u_target).seconds < 0 || unzip_into(zip, c_target).seconds < 0)) return 1;
        Run u, c;
        if (r % 2 == 0) {
            u = unzip_into(zip, u_target, over);
            c = core_into(h, zip, c_target);
        } else {
            c = core_into(h, zip, c_target);
            u = unzip_into(zip, u_target, over);
        }
        if (u.seconds < 0 || c.seconds < 0) return 1;
        std::printf("round %d: unzip %.2f s (peak %.1f MiB)  core %.2f s (grew %.1f MiB)  ratio %.2f\n", r + 1,
                    u.seconds, u.mib, c.seconds, c.mib, c.seconds / u.seconds);
        theirs.push_back(u.seconds);
        ours.push_back(c.seconds);
        fs::remove_all(u_target);
        fs::remove_all(c_target);
    }
    const double ratio = median(ours) / median(theirs);
    std::printf("median: unzip %.2f s  core %.2f s  time ratio %.2f (core over unzip; goal 1.0 or less)\n",
                median(theirs), median(ours), ratio);
    h.finish();
    return ratio > 1.0 ? 3 : 0;
}
