// The tunnel helper's launch state and the parts of its launch that need no elevated start: where the helper
// program is, whether a process lives, the first error line of the helper's log, the helper's DNS and session
// options from the proxy settings, the stop request, the wait for a helper still stopping, and the clean-up
// of an earlier run's files at program start.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace orv {

struct ActiveHelper {
    std::filesystem::path stop_file;
    std::optional<std::uint32_t> pid;
};

class TunManager {
public:
    explicit TunManager(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
    const std::filesystem::path& data_dir() const { return data_dir_; }

    std::optional<ActiveHelper> take_active();
    void set_active(ActiveHelper helper);
    std::optional<std::uint32_t> stopping() const;
    void set_stopping(std::uint32_t pid);
    // Clears the stopping slot when it still names `pid` (a newer id is left alone).
    void clear_stopping(std::uint32_t pid);

    // Where the running program sits; tests point it elsewhere.
    void set_program_path(std::filesystem::path path) { program_path_ = std::move(path); }
    const std::optional<std::filesystem::path>& program_path() const { return program_path_; }

private:
    std::filesystem::path data_dir_;
    mutable std::mutex mutex_;
    std::optional<ActiveHelper> active_;
    std::optional<std::uint32_t> stopping_;
    std::optional<std::filesystem::path> program_path_;
};

// The pauses of a launch; tests shorten them.
struct TunLaunchTimings {
    std::chrono::milliseconds probe_limit{5000};
    int ready_checks = 40;
    std::chrono::milliseconds ready_pause{200};
};

struct TunDnsSettings {
    std::string mode;
    std::string address;
    bool operator==(const TunDnsSettings&) const = default;
};

namespace tun_manager {

inline constexpr const char* kHelperFileName = "ot-tun-helper";
// The copy the elevated start runs when this program is not root: installed by root, and named by the polkit
// action (ot-tun-helper/polkit/), so that no other copy gets root through it.
inline constexpr const char* kInstalledHelper = "/usr/lib/orvantix-terminal/ot-tun-helper";
inline constexpr const char* kPkexec = "/usr/bin/pkexec";
inline constexpr std::chrono::milliseconds kStoppingLimit{12000};
inline constexpr std::chrono::milliseconds kStoppingPoll{200};

bool process_alive(std::uint32_t pid);
// The helper executable: beside the program, in the build tree's helper folder, or up to three folders up in
// target/debug or target/release; "{} not found; tried [...]" otherwise.
Result<std::filesystem::path> locate_helper(const TunManager& tun);
// The helper a launch runs: the one `locate_helper` finds when this process is root, else the installed one.
Result<std::filesystem::path> helper_to_launch(const TunManager& tun);
// Refuses a program to run as root that a user other than root could replace: it and every folder above it
// must be root's and writable by nobody else.
Status replaceable_only_by_root(const std::filesystem::path& program);
// The first line of the helper's log holding " ERROR ", when the log was written since `launch` (2 s slack).
std::optional<std::string> helper_log_error(const TunManager& tun, std::chrono::system_clock::time_point launch);
// Deletes the helper's ".old" copy next to it and the stale "tun-active-" and "tun-ready-" files.
void cleanup_leftovers(TunManager& tun);
// Probes the helper, writes its stop file, starts it elevated (the installed helper through pkexec, or the
// located one directly when this process is root) and waits for its ready file; the helper's process id when
// the file held one.
struct TunLaunch {
    std::string proxy_addr;  // "127.0.0.1:<port>"
    std::vector<std::string> bypass;
    std::string dns_mode;
    std::string dns_addr;
    std::uint32_t max_sessions = 2000;
};
rt::Task<Result<std::optional<std::uint32_t>>> start_helper(TunLaunch launch, std::shared_ptr<TunManager> tun,
                                                            TunLaunchTimings timings = {});
// The helper's arguments, in the order it is given them.
std::vector<std::string> helper_args(const TunLaunch& launch, const std::filesystem::path& stop_file,
                                     const std::filesystem::path& ready_file, const std::filesystem::path& log_file);

// Asks the active helper to stop by deleting its stop file; its process id, when known.
std::optional<std::uint32_t> stop_helper(TunManager& tun);
// Waits up to 12 s for a helper asked to stop to be gone.
rt::Task<Status> wait_previous_stopped(std::shared_ptr<TunManager> tun,
                                       std::chrono::milliseconds limit = kStoppingLimit);

}  // namespace tun_manager

namespace vpn_service {
Result<TunDnsSettings> tun_dns_settings(const std::optional<std::string>& mode,
                                        const std::optional<std::string>& server);
Result<std::uint32_t> tun_max_sessions(std::optional<std::uint64_t> value);
}  // namespace vpn_service

}  // namespace orv
