#include "services/vpn/tun_manager.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "filelog/log.hpp"
#include "platform/child_process.hpp"

namespace orv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "orvantix_terminal::services::tun_manager";

template <typename... Args>
void tun_log(log::Level level, fmt::format_string<Args...> f, Args&&... args) {
    log::at(level, kTarget, "[VPN] {}", fmt::format(f, std::forward<Args>(args)...));
}

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) return "";
    auto e = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(b, e - b + 1);
}

bool regular_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::string debug_list(const std::vector<fs::path>& paths) {
    std::string out = "[";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i) out += ", ";
        out += "\"";
        for (char c : paths[i].string()) {
            if (c == '\\' || c == '"') out += '\\';
            out += c;
        }
        out += "\"";
    }
    return out + "]";
}

}  // namespace

std::optional<ActiveHelper> TunManager::take_active() {
    std::lock_guard lock(mutex_);
    return std::exchange(active_, std::nullopt);
}

void TunManager::set_active(ActiveHelper helper) {
    std::lock_guard lock(mutex_);
    active_ = std::move(helper);
}

std::optional<std::uint32_t> TunManager::stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

void TunManager::set_stopping(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    stopping_ = pid;
}

void TunManager::clear_stopping(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    if (stopping_ == pid) stopping_.reset();
}

namespace tun_manager {

bool process_alive(std::uint32_t pid) {
    if (pid == 0) return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno == EPERM;
    // A process that has ended but not been reaped yet is gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    return line[close + 2] != 'Z' && line[close + 2] != 'X';
}

Result<fs::path> locate_helper(const TunManager& tun) {
    fs::path program;
    if (tun.program_path()) {
        program = *tun.program_path();
    } else {
        std::error_code ec;
        program = fs::read_symlink("/proc/self/exe", ec);
        if (ec) return fail("current_exe: " + ec.message());
    }
    fs::path own = program.parent_path();
    std::vector<fs::path> candidates{own / kHelperFileName, own / "ot-tun-helper" / "ot_tun_helper"};
    fs::path up = own;
    for (int k = 1; k <= 3 && up.has_parent_path() && up != up.root_path(); ++k) {
        up = up.parent_path();
        candidates.push_back(up / "target" / "debug" / kHelperFileName);
        candidates.push_back(up / "target" / "release" / kHelperFileName);
    }
    std::vector<fs::path> tried;
    for (const auto& c : candidates) {
        if (regular_file(c)) return c;
        tried.push_back(c);
    }
    return fail(std::string(kHelperFileName) + " not found; tried " + debug_list(tried));
}

namespace {

// `path` and every folder above it are root's and writable by no other user (a symbolic link's own mode
// means nothing: only its owner's folder decides who may change it).
Status root_owned_chain(const fs::path& path) {
    for (fs::path p = path;; p = p.parent_path()) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return fail(p.string() + ": " + last_os_error());
        if (st.st_uid != 0) return fail(p.string() + " is not owned by root");
        if (!S_ISLNK(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            return fail(p.string() + " is writable by users other than root");
        }
        if (p == p.root_path() || !p.has_parent_path()) return {};
    }
}

}  // namespace

Status replaceable_only_by_root(const fs::path& program) {
    // The path as given, and where its links lead.
    if (auto given = root_owned_chain(program); !given) return given;
    std::error_code ec;
    auto real = fs::canonical(program, ec);
    if (ec) return fail(program.string() + ": " + ec.message());
    return root_owned_chain(real);
}

Result<fs::path> helper_to_launch(const TunManager& tun) {
    if (::geteuid() == 0) return locate_helper(tun);
    const fs::path installed = kInstalledHelper;
    if (!regular_file(installed)) {
        return fail(std::string(kHelperFileName) + " not found; tried " + debug_list({installed}));
    }
    if (auto safe = replaceable_only_by_root(installed); !safe) {
        return fail("refusing to run " + installed.string() + " as root: " + safe.error());
    }
    return installed;
}

std::optional<std::string> helper_log_error(const TunManager& tun, std::chrono::system_clock::time_point launch) {
    auto path = tun.data_dir() / "logs" / "ot-tun-helper.log";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                          std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    if (modified + std::chrono::seconds(2) < launch) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find(" ERROR ") != std::string::npos) return trim(line);
    }
    return std::nullopt;
}

void cleanup_leftovers(TunManager& tun) {
    if (auto helper = locate_helper(tun)) {
        auto old = helper->parent_path() / (std::string(kHelperFileName) + ".old");
        std::error_code ec;
        if (fs::exists(fs::symlink_status(old, ec))) {
            if (fs::remove(old, ec)) {
                tun_log(log::Level::Info, "removed upgrade leftover {}", old.string());
            } else {
                tun_log(log::Level::Debug, "upgrade leftover still locked {} err:{}", old.string(), ec.message());
            }
        }
    }
    std::error_code ec;
    fs::directory_iterator it(tun.data_dir() / "vpn", ec);
    if (ec) return;
    for (const auto& entry : it) {
        auto name = entry.path().filename().string();
        if (!name.starts_with("tun-active-") && !name.starts_with("tun-ready-")) continue;
        tun_log(log::Level::Warn, "clearing stale TUN file {}", entry.path().string());
        std::error_code ignored;
        fs::remove(entry.path(), ignored);
    }
}

std::vector<std::string> helper_args(const TunLaunch& launch, const fs::path& stop_file, const fs::path& ready_file,
                                     const fs::path& log_file) {
    std::vector<std::string> args{"--proxy",        "socks5://" + launch.proxy_addr,
                                  "--parent-pid",   std::to_string(::getpid()),
                                  "--stop-file",    stop_file.string(),
                                  "--ready-file",   ready_file.string(),
                                  "--dns",          launch.dns_mode,
                                  "--dns-addr",     launch.dns_addr,
                                  "--max-sessions", std::to_string(launch.max_sessions),
                                  "--log-file",     log_file.string()};
    for (const auto& b : launch.bypass) {
        args.emplace_back("--bypass");
        args.emplace_back(b);
    }
    return args;
}

namespace {

std::atomic<std::uint64_t> g_launch_counter{1};

Status probe(const fs::path& helper, std::chrono::milliseconds limit) {
    // A probe that outlives its limit is killed and reaped, never left behind.
    auto ran = platform::run_group_killed_at_limit(helper, {"--probe"}, {}, limit);
    if (!ran) return fail("TUN helper probe spawn failed: " + ran.error());
    if (std::holds_alternative<platform::ChildKilled>(*ran)) return fail("TUN helper probe timed out");
    int code = std::get<platform::ChildFinished>(*ran).exit_code;
    if (code != 0) {
        return fail("TUN helper binary is stale or damaged (probe exit:" + std::to_string(code) +
                    ") — most likely an app update did not complete. Please reinstall OrvTerminal to restore the VPN "
                    "helper.");
    }
    return {};
}

// The elevated start: pkexec runs the installed helper as root once polkit allows it (a root process starts
// the helper directly). A thread of its own reaps the child whenever it ends and keeps its wait status.
struct Started {
    pid_t pid = -1;
    bool via_pkexec = false;
    static constexpr int kRunning = -1;
    std::shared_ptr<std::atomic<int>> status;
};

std::vector<std::string> elevated_argv(const fs::path& helper, const std::vector<std::string>& args, bool root) {
    std::vector<std::string> argv;
    if (!root) argv.emplace_back(kPkexec);
    argv.push_back(helper.string());
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

Result<Started> start_elevated(const fs::path& helper, const std::vector<std::string>& args) {
    const bool root = ::geteuid() == 0;
    if (!root && ::access(kPkexec, X_OK) != 0) return fail(std::string(kPkexec) + ": " + last_os_error());
    auto argv = elevated_argv(helper, args, root);
    // Everything the child needs is made before the fork: it only calls what is safe between fork and exec.
    std::vector<char*> c;
    for (auto& a : argv) c.push_back(a.data());
    c.push_back(nullptr);
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return fail(last_os_error());
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(null);
        return fail(last_os_error());
    }
    if (pid == 0) {
        ::setsid();
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::close_range(3, ~0U, 0);  // none of this program's descriptors reach the helper
        ::execv(c[0], c.data());
        ::_exit(127);
    }
    ::close(null);
    auto status = std::make_shared<std::atomic<int>>(Started::kRunning);
    std::thread([pid, status] {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
        status->store(st);
    }).detach();
    return Started{pid, !root, status};
}

// The command name /proc shows for a process (any user may read it), or "" once it is gone.
std::string process_name(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return "";
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return "";
    return line.substr(open + 1, close - open - 1);
}

// Waits while pkexec asks polkit (and the user, for as long as the prompt is shown), so that the ready poll
// counts from the helper's own start. The helper runs in pkexec's process once allowed, which then carries
// the helper's name; pkexec's own refusals end it with 126 (not allowed, dialog dismissed) or 127 (no agent,
// failed authentication). The refusal's text, or none once the helper was started (it may have ended since:
// its log says why).
rt::Task<std::optional<std::string>> wait_authenticated(const Started& started, const fs::path& helper) {
    if (!started.via_pkexec) co_return std::nullopt;
    // The kernel keeps the first 15 bytes of a program's file name.
    const std::string name = helper.filename().string().substr(0, 15);
    for (;;) {
        int st = started.status->load();
        if (st != Started::kRunning) {
            if (WIFEXITED(st) && (WEXITSTATUS(st) == 126 || WEXITSTATUS(st) == 127)) {
                co_return "pkexec exit:" + std::to_string(WEXITSTATUS(st));
            }
            co_return std::nullopt;
        }
        if (process_name(started.pid) == name) co_return std::nullopt;
        co_await rt::sleep(std::chrono::milliseconds(50));
    }
}

std::optional<std::uint32_t> read_pid(const fs::path& ready) {
    std::ifstream in(ready, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    auto t = trim(text.str());
    if (!t.empty() && t[0] == '+') t.erase(0, 1);
    if (t.empty() || t.size() > 10 || t.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    auto value = std::stoull(t);
    if (value > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

bool metadata_readable(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

rt::Task<Result<std::optional<std::uint32_t>>> start_helper(TunLaunch launch, std::shared_ptr<TunManager> tun,
                                                            TunLaunchTimings timings) {
    if (auto st = co_await wait_previous_stopped(tun); !st) co_return fail(st.error());
    auto helper = helper_to_launch(*tun);
    if (!helper) co_return fail(helper.error());
    auto path = *helper;
    auto run_probe = [path, limit = timings.probe_limit] { return probe(path, limit); };
    auto probed = co_await rt::spawn_blocking(std::move(run_probe));
    if (!probed) co_return fail(probed.error());
    auto vpn = tun->data_dir() / "vpn";
    std::error_code ec;
    fs::create_directories(vpn, ec);
    if (ec) co_return fail("create vpn dir: " + ec.message());
    auto n = g_launch_counter.fetch_add(1);
    auto stop_file = vpn / ("tun-active-" + std::to_string(n));
    auto ready_file = vpn / ("tun-ready-" + std::to_string(n));
    fs::remove(ready_file, ec);
    {
        std::ofstream out(stop_file, std::ios::binary | std::ios::trunc);
        out << "active";
        if (!out.flush()) co_return fail("write stop file: " + last_os_error());
    }
    auto log_file = tun->data_dir() / "logs" / "ot-tun-helper.log";
    auto args = helper_args(launch, stop_file, ready_file, log_file);
    tun_log(log::Level::Info,
            "launching TUN helper run:{} proxy:{} bypass:{} dns:{} dns_addr:{} max_sessions:{} pid:{}", n,
            launch.proxy_addr, launch.bypass.size(), launch.dns_mode, launch.dns_addr, launch.max_sessions, ::getpid());
    auto began = std::chrono::system_clock::now();
    auto started = start_elevated(path, args);
    if (!started) {
        fs::remove(stop_file, ec);
        co_return fail("elevation failed/denied (" + started.error() + ")");
    }
    auto refused = co_await wait_authenticated(*started, path);
    bool found = false;
    for (int check = 0; !refused && check < timings.ready_checks; ++check) {
        if ((found = metadata_readable(ready_file))) break;
        co_await rt::sleep(timings.ready_pause);
    }
    std::optional<std::uint32_t> pid = found ? read_pid(ready_file) : std::nullopt;
    fs::remove(ready_file, ec);
    if (!found) {
        fs::remove(stop_file, ec);
        if (refused) co_return fail("elevation failed/denied (" + *refused + ")");
        std::string text = "TUN helper did not start (elevation cancelled or setup failed)";
        if (auto line = helper_log_error(*tun, began)) text += " — helper: " + *line;
        co_return fail(text);
    }
    tun->set_active(ActiveHelper{stop_file, pid});
    co_return pid;
}

std::optional<std::uint32_t> stop_helper(TunManager& tun) {
    auto active = tun.take_active();
    if (!active) return std::nullopt;
    if (active->pid) tun.set_stopping(*active->pid);
    tun_log(log::Level::Info, "stopping TUN helper (removing sentinel) helper_pid:{}",
            active->pid ? std::to_string(*active->pid) : std::string("unknown"));
    std::error_code ec;
    fs::remove(active->stop_file, ec);
    return active->pid;
}

rt::Task<Status> wait_previous_stopped(std::shared_ptr<TunManager> tun, std::chrono::milliseconds limit) {
    auto pid = tun->stopping();
    if (!pid) co_return Status{};
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (!process_alive(*pid)) {
            tun->clear_stopping(*pid);
            co_return Status{};
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            co_return fail("The previous TUN helper is still stopping; try again shortly");
        }
        co_await rt::sleep(kStoppingPoll);
    }
}

}  // namespace tun_manager

namespace vpn_service {

Result<TunDnsSettings> tun_dns_settings(const std::optional<std::string>& mode,
                                        const std::optional<std::string>& server) {
    if (!mode || *mode == "virtual") return TunDnsSettings{"virtual", "8.8.8.8"};
    if (*mode != "overTcp") return fail("invalid tunDnsMode '" + *mode + "' (expected overTcp or virtual)");
    std::string text = server ? trim(*server) : "";
    if (text.empty()) text = "8.8.8.8";
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(text, ec);
    if (ec) return fail("invalid tunDnsServer '" + text + "' (must be an IP address)");
    return TunDnsSettings{"over-tcp", address.to_string()};
}

Result<std::uint32_t> tun_max_sessions(std::optional<std::uint64_t> value) {
    if (!value) return 2000u;
    if (*value == 0 || *value > 65535) {
        return fail("invalid tunMaxSessions " + std::to_string(*value) + " (expected 1..=65535)");
    }
    return static_cast<std::uint32_t>(*value);
}

}  // namespace vpn_service

}  // namespace orv
