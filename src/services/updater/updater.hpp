// The updater: checks the update channel, downloads and verifies a new build, keeps it in the package cache
// and installs it on request or when the program sits idle, then relaunches the program.
//
// The status is one record behind a short lock; every change the front end must see is pushed as the
// "update-status" event and shown in the tray through the host. The host is how the updater reaches what
// lies above it (events, tray, settings, the account's session, the other services' quit steps).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "services/updater/package_install.hpp"
#include "services/updater/update_client.hpp"

namespace orv {

class HttpClient;

struct UpdateStatus {
    bool checking = false;
    bool available = false;
    bool downloading = false;
    bool downloaded = false;
    bool installing = false;
    std::optional<std::string> version;
    double progress = 0;
    std::optional<std::string> error;

    // The eight keys in their fixed order; progress always as a float ("0.0").
    json::Ordered to_json() const;
};

struct UpdateCheckResult {
    bool available = false;
    std::optional<std::string> version;
    bool skipped_in_flight = false;
    bool no_manifest = false;

    // `available` and `version`, then the two flags only when true.
    json::Ordered to_json() const;
};

// Timings and places; the defaults are the product's, tests shorten the timings.
struct UpdaterConfig {
    std::string base_url;
    std::string current_version = ORV_VERSION;
    std::string platform = "linux-x64";
    // The manifest's key for this build's package.
    std::string target;
    // Base64 of the minisign public key file that signs the packages.
    std::string public_key;
    std::filesystem::path cache_dir;
    std::filesystem::path install_dir;
    // Bounds of a package: what its download may be, and what it may unpack to.
    std::uint64_t max_package_bytes = updater::kMaxPackageBytes;
    std::uint64_t max_unpacked_bytes = updater::kMaxUnpackedBytes;

    std::chrono::milliseconds first_check{std::chrono::seconds(30)};
    std::chrono::milliseconds check_period{std::chrono::seconds(600)};
    std::chrono::milliseconds idle_period{std::chrono::seconds(300)};
    // How long one minute of the idle setting lasts.
    std::chrono::milliseconds idle_minute{std::chrono::seconds(60)};
    std::chrono::milliseconds ipc_flush{300};
    std::chrono::milliseconds settle{120};
    std::chrono::milliseconds watchdog{std::chrono::seconds(60)};
    std::chrono::milliseconds mesh_limit{std::chrono::seconds(15)};
    std::chrono::milliseconds tun_wait{std::chrono::seconds(12)};
    std::chrono::milliseconds tun_limit{std::chrono::seconds(20)};
    std::chrono::milliseconds quit_limit{std::chrono::seconds(3)};
    std::chrono::milliseconds reinstall_wait{std::chrono::seconds(900)};
    std::chrono::milliseconds reinstall_poll{std::chrono::seconds(1)};

    // The product's values, with the test-only overrides of ORVTERMINAL_TEST_UPDATE_SCHEDULE_MS
    // ("first,period"), ORVTERMINAL_TEST_IDLE_TIMING_MS ("check,minute"), ORVTERMINAL_TEST_INSTALL_DIR and
    // ORVTERMINAL_TEST_UPDATER_PUBKEY (the last only while `base_url` is reached on loopback), and a smaller
    // package bound from ORVTERMINAL_TEST_UPDATE_MAX_PACKAGE_BYTES.
    static UpdaterConfig from_env(std::string base_url, std::string public_key, std::filesystem::path data_dir);
};

// What the updater needs from the program around it. Every member may be left empty: the step is then
// skipped as when its service is absent.
struct UpdaterHost {
    std::function<void(std::string_view name, const json::Value& payload)> emit;
    std::function<void(bool available, bool downloaded, const std::optional<std::string>& version)> show_phase;
    std::function<void(std::string id, int level, std::string title, std::string message)> add_notification;
    std::function<void(const std::string& id)> remove_notification;
    std::function<Result<std::optional<std::string>>(std::string_view key)> read_setting;
    // "session_id=<id>" when the check may carry the session: signed in on the default origin.
    std::function<std::optional<std::string>()> session_cookie;
    // Whether the application state is there (the install's service steps need it).
    std::function<bool()> has_app_state;
    // Pre-install steps.
    std::function<rt::Task<void>()> shutdown_mesh;
    std::function<rt::Task<bool>(std::chrono::milliseconds wait)> release_tun_helper;
    // Quit-time steps after a successful install: the same routines as the normal quit.
    std::function<rt::Task<void>()> cancel_for_quit;
    std::function<std::vector<std::string>()> take_share_tokens;
    std::function<rt::Task<void>(std::string token)> revoke_share;
    std::function<bool()> tracker_started;
    std::function<rt::Task<void>()> flush_tracking;
    std::function<void()> mark_cleaned_up;
    // Replaces the process with `program` started with the relaunch flag; returns only on failure.
    std::function<Status(const std::filesystem::path& program)> restart;
    // Ends the process at once, after a failed relaunch (the quit cleanup has already run), writing `last_line`
    // to the log first even though the relaunch has already stopped the log writer.
    std::function<void(std::string_view last_line)> end_process;
    // Idle check inputs; none means the count could not be read.
    std::function<std::optional<std::size_t>()> ssh_sessions;
    std::function<std::optional<std::size_t>()> terminal_sessions;
    std::function<std::size_t()> mesh_inbound_sessions;
    std::function<bool()> main_window_visible;
};

// The update found by the last check and, once downloaded, its package.
class PendingUpdate {
public:
    std::mutex update_object_m;
    std::optional<updater::UpdateObject> update_object;
    std::mutex package_bytes_m;
    std::optional<std::string> package_bytes;
    // The version the held package was downloaded for.
    std::string package_version;
};

class UpdaterService : public std::enable_shared_from_this<UpdaterService> {
public:
    explicit UpdaterService(UpdaterConfig config);
    explicit UpdaterService(std::string base_url);

    // Once, at start-up, before `start`.
    void set_host(UpdaterHost host);

    const std::string& base_url() const { return config_.base_url; }
    const UpdaterConfig& config() const { return config_; }
    const std::shared_ptr<PendingUpdate>& pending() const { return pending_; }
    // Set while an install is scheduled; the watchdogs hold while it is.
    bool install_scheduled() const { return install_in_progress_->load(); }
    std::shared_ptr<std::atomic<bool>> install_in_progress() const { return install_in_progress_; }

    UpdateStatus status() const;
    // Logs the status, shows its phase in the tray and sends "update-status".
    void emit_status();

    // The schedule of silent checks and the idle auto-install; returns at once.
    void start();

    rt::Task<Result<UpdateCheckResult>> check_for_updates(bool force);
    // True when the package is ready, false when a download or an install is already running.
    rt::Task<Result<bool>> download_update();
    // Schedules the install and returns; the install runs on its own task.
    rt::Task<Status> install_update();
    rt::Task<void> fail_install(std::string message);
    // The channel's current build, installed over this one.
    rt::Task<Status> reinstall_current();
    rt::Task<void> silent_check_and_download();

private:
    rt::Task<void> startup_update_check();
    rt::Task<void> idle_install_task();
    rt::Task<void> install_task(updater::UpdateObject update, std::string bytes,
                                std::shared_ptr<std::atomic<bool>> watchdog_stop);
    rt::Task<void> install_watchdog(std::uint64_t token, std::shared_ptr<std::atomic<bool>> stop);
    rt::Task<Result<UpdateCheckResult>> finish_check(bool force);
    rt::Task<void> quit_cleanup(std::chrono::steady_clock::time_point start);
    void push_progress(double percent);
    bool idle_install_due(std::chrono::steady_clock::time_point& idle_since);
    Result<std::shared_ptr<HttpClient>> client();
    std::optional<std::string> channel_to_send();
    void set_status(const std::function<void(UpdateStatus&)>& change);

    UpdaterConfig config_;
    UpdaterHost host_;
    mutable std::mutex status_m_;
    UpdateStatus status_;
    std::shared_ptr<std::atomic<bool>> install_in_progress_ = std::make_shared<std::atomic<bool>>(false);
    std::atomic<std::uint64_t> install_generation_{0};
    std::atomic<bool> idle_install_claimed_{false};
    std::shared_ptr<PendingUpdate> pending_ = std::make_shared<PendingUpdate>();
    std::mutex client_m_;
    std::shared_ptr<HttpClient> client_;
};

namespace updater {

// The idle settings: (enabled, threshold in setting minutes).
struct IdleSettings {
    bool enabled = false;
    std::uint64_t minutes = 60;
};
// "auto_install_when_idle" is on only when exactly "true"; "auto_install_idle_minutes" is trimmed, may have
// one leading "+", and is clamped to 1..1440; anything unreadable gives 60.
IdleSettings read_idle_settings(const std::function<Result<std::optional<std::string>>(std::string_view)>& read);

// The folder of the running program, where its install tree lives.
std::filesystem::path running_install_dir();

}  // namespace updater

}  // namespace orv
