#include "services/vpn/tun_manager.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "filelog/log.hpp"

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
