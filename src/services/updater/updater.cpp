#include "services/updater/updater.hpp"

#include <unistd.h>
#include <limits>
#include <string_view>

#include "core/utf8.hpp"
#include "env/env.hpp"
#include "filelog/log.hpp"
#include "ids/ids.hpp"
#include "services/updater/minisign.hpp"
#include "services/updater/package_cache.hpp"
#include "services/updater/package_install.hpp"
#include "services/updater/update_version.hpp"
#include "utils/http_client.hpp"
#include "utils/web_service_request.hpp"

namespace orv {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr std::string_view kTarget = "orvantix_terminal::services::updater";
constexpr std::string_view kCheckChannel[] = {"beta", "stable"};
constexpr std::chrono::seconds kCheckLimit{60};

template <typename... Args>
void note(log::Level level, fmt::format_string<Args...> f, Args&&... args) {
    log::at(level, kTarget, "[Updater] {}", fmt::format(f, std::forward<Args>(args)...));
}

// None, or Some("text"), as the status lines show an optional text.
std::string shown(const std::optional<std::string>& v) { return v ? fmt::format("Some({:?})", *v) : "None"; }

std::int64_t elapsed_ms(Clock::time_point since) { return duration_cast<milliseconds>(Clock::now() - since).count(); }

double size_mb(std::size_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

// A copy of a slot of the pending update, taken under its lock.
template <typename T>
std::optional<T> copy_of(std::mutex& m, const std::optional<T>& slot) {
    std::lock_guard l(m);
    return slot;
}

rt::Task<void> sleep_until(Clock::time_point when) {
    auto now = Clock::now();
    if (when > now) co_await rt::sleep(when - now);
}

}  // namespace

// ---- records ----

json::Ordered UpdateStatus::to_json() const {
    json::Ordered o;
    o["checking"] = checking;
    o["available"] = available;
    o["downloading"] = downloading;
    o["downloaded"] = downloaded;
    o["installing"] = installing;
    o["version"] = version ? json::Ordered(*version) : json::Ordered(nullptr);
    o["progress"] = progress;
    o["error"] = error ? json::Ordered(*error) : json::Ordered(nullptr);
    return o;
}

json::Ordered UpdateCheckResult::to_json() const {
    json::Ordered o;
    o["available"] = available;
    o["version"] = version ? json::Ordered(*version) : json::Ordered(nullptr);
    if (skipped_in_flight) o["skipped_in_flight"] = true;
    if (no_manifest) o["no_manifest"] = true;
    return o;
}

// ---- the service ----

UpdaterService::UpdaterService(UpdaterConfig config) : config_(std::move(config)) {}

UpdaterService::UpdaterService(std::string base_url) { config_.base_url = std::move(base_url); }

void UpdaterService::set_host(UpdaterHost host) { host_ = std::move(host); }

UpdateStatus UpdaterService::status() const {
    std::lock_guard l(status_m_);
    return status_;
}

void UpdaterService::set_status(const std::function<void(UpdateStatus&)>& change) {
    std::lock_guard l(status_m_);
    change(status_);
}

void UpdaterService::emit_status() {
    auto s = status();
    note(log::Level::Info,
         "status checking:{} available:{} downloading:{} downloaded:{} installing:{} version:{} progress:{:.1f}% "
         "error:{}",
         s.checking, s.available, s.downloading, s.downloaded, s.installing, shown(s.version), s.progress,
         shown(s.error));
    if (host_.show_phase) host_.show_phase(s.available, s.downloaded, s.version);
    if (host_.emit) host_.emit("update-status", json::Value(s.to_json()));
}

void UpdaterService::push_progress(double percent) {
    set_status([&](UpdateStatus& s) { s.progress = percent; });
    auto s = status();
    if (host_.emit) host_.emit("update-status", json::Value(s.to_json()));
}

Result<std::shared_ptr<HttpClient>> UpdaterService::client() {
    std::lock_guard l(client_m_);
    if (client_) return client_;
    HttpClient::Options o;
    o.user_agent = qj_http_client::user_agent();
    auto built = HttpClient::build(std::move(o));
    if (!built) return built;
    client_ = *built;
    return client_;
}

std::optional<std::string> UpdaterService::channel_to_send() {
    std::optional<std::string> stored;
    if (host_.read_setting)
        if (auto v = host_.read_setting("update_channel"); v && *v) stored = **v;
    auto channel = env::reconcile_update_channel(stored ? std::optional<std::string_view>(*stored) : std::nullopt);
    for (auto c : kCheckChannel)
        if (channel == c) return channel;
    return std::nullopt;
}

// ---- the check ----

rt::Task<Result<UpdateCheckResult>> UpdaterService::check_for_updates(bool force) {
    {
        std::lock_guard l(status_m_);
        auto& s = status_;
        if (s.checking || s.downloading || s.installing) {
            note(log::Level::Info, "skipping check already in progress checking:{} downloading:{} installing:{}",
                 s.checking, s.downloading, s.installing);
            co_return UpdateCheckResult{s.available, s.version, true, false};
        }
        s.checking = true;
        s.error.reset();
    }
    emit_status();
    auto result = co_await finish_check(force);
    if (!result) {
        set_status([&](UpdateStatus& s) {
            s.checking = false;
            s.error = result.error();
        });
        emit_status();
    }
    co_return result;
}

rt::Task<Result<UpdateCheckResult>> UpdaterService::finish_check(bool force) {
    auto read_channel = [this] { return channel_to_send(); };
    auto sent_channel = co_await rt::spawn_blocking(std::move(read_channel));
    auto channel = env::current_update_channel();
    const auto& current = config_.current_version;
    auto url = updater::check_url(config_.base_url, config_.platform, force ? "0.0.0" : current, sent_channel);
    note(log::Level::Info, "check starting current_version:{} platform:{} channel:{}", current, config_.platform,
         channel);
    note(log::Level::Info, "url:{}", url);
    if (http::origin_of(url).empty()) {
        std::string why = "relative URL without a base";
        note(log::Level::Error, "url parse error:{}", why);
        co_return fail(why);
    }
    auto cookie = host_.session_cookie ? host_.session_cookie() : std::nullopt;
    auto request_id = ids::new_session_id();
    auto ua = qj_http_client::user_agent();
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    http::Headers headers{{"User-Agent", ua},
                          {"OV-Version", current},
                          {"OV-Request-Id", request_id},
                          {"OV-Timestamp", std::to_string(now.count())}};
    if (sent_channel) headers.emplace_back("OV-Channel", *sent_channel);
    if (cookie) headers.emplace_back("Cookie", *cookie);
    for (const auto& [name, value] : headers)
        if (!http::is_valid_header_value(value)) co_return fail(fmt::format("invalid HTTP header value for {}", name));
    auto http = client();
    if (!http) {
        note(log::Level::Error, "failed to build updater error:{}", http.error());
        co_return fail(http.error());
    }
    note(log::Level::Debug, "request headers ua:{} request_id:{} session_cookie:{}", ua, request_id,
         cookie ? "attached" : "none (logged out)");

    updater::CheckRequest req{url, std::move(headers), current, config_.target, force, kCheckLimit};
    auto ask = [client = *http, req = std::move(req)] { return updater::check_manifest(*client, req); };
    auto outcome = co_await rt::spawn_blocking(std::move(ask));
    if (!outcome) {
        note(log::Level::Error, "check failed error:{}", outcome.error());
        co_return fail(outcome.error());
    }
    if (outcome->answer == updater::CheckAnswer::NoManifest) {
        note(log::Level::Info, "no update available (server 204/empty)");
        set_status([](UpdateStatus& s) {
            s.checking = false;
            s.available = false;
            s.error.reset();
        });
        emit_status();
        co_return UpdateCheckResult{false, std::nullopt, false, true};
    }
    if (outcome->answer == updater::CheckAnswer::NoUpdate) {
        note(log::Level::Info, "already up to date version:{}", current);
        set_status([](UpdateStatus& s) {
            s.checking = false;
            s.available = false;
        });
        emit_status();
        co_return UpdateCheckResult{false, std::nullopt, false, false};
    }

    auto update = std::move(*outcome->update);
    auto version = update.version;
    note(log::Level::Info, "update available new_version:{} current_version:{}", version, current);
    // The package held for an earlier version must never be installed under this version's name.
    bool stale_bytes = false;
    {
        std::lock_guard l(pending_->package_bytes_m);
        if (pending_->package_bytes && pending_->package_version != version) {
            pending_->package_bytes.reset();
            stale_bytes = true;
        }
    }
    set_status([&](UpdateStatus& s) {
        s.checking = false;
        s.available = true;
        s.version = version;
        if (stale_bytes) {
            s.downloaded = false;
            s.progress = 0;
        }
    });
    emit_status();
    {
        std::lock_guard l(pending_->update_object_m);
        pending_->update_object = std::move(update);
    }
    if (version != current && host_.add_notification)
        host_.add_notification("updater.new_version", 1, "新版本可用", "v" + version + " 已发布");
    co_return UpdateCheckResult{true, version, false, false};
}

// ---- the download ----

rt::Task<Result<bool>> UpdaterService::download_update() {
    {
        std::lock_guard l(status_m_);
        auto& s = status_;
        if (!s.available) {
            note(log::Level::Warn, "download_update called but no update available");
            co_return fail(std::string("No update available"));
        }
        if (s.downloaded) {
            note(log::Level::Info, "update already downloaded skipping");
            co_return true;
        }
        if (s.downloading) {
            note(log::Level::Info, "download already in progress skipping");
            co_return false;
        }
        if (s.installing) {
            note(log::Level::Info, "install in progress skipping download");
            co_return false;
        }
        s.downloading = true;
        s.progress = 0;
    }
    emit_status();

    std::optional<updater::UpdateObject> update;
    {
        std::lock_guard l(pending_->update_object_m);
        update = pending_->update_object;
        if (!update) {
            note(log::Level::Error, "no pending Update object check_for_updates must be called first");
            set_status([](UpdateStatus& s) { s.downloading = false; });
            emit_status();
            co_return fail(std::string("No pending update to download"));
        }
    }

    auto key = config_.public_key;
    auto signature = update->signature;
    // The recorded size and digest sit beside the package in a folder the user can write: the signature of
    // the update found is checked again before the cached bytes are trusted.
    auto look_up = [dir = config_.cache_dir, version = update->version, key, signature] {
        updater::PackageCheck signed_by_key = [&](std::string_view bytes) {
            return updater::minisign_verify(key, signature, bytes);
        };
        try {
            return updater::verify_cached_package(dir, version, signed_by_key);
        } catch (const std::exception&) {
            return std::optional<std::string>{};
        }
    };
    auto cached = co_await rt::spawn_blocking(std::move(look_up));

    auto ready = [&](std::string bytes) {
        auto size = bytes.size();
        {
            std::lock_guard l(pending_->package_bytes_m);
            pending_->package_bytes = std::move(bytes);
            pending_->package_version = update->version;
        }
        set_status([](UpdateStatus& s) {
            s.downloading = false;
            s.downloaded = true;
            s.progress = 100;
        });
        emit_status();
        return size;
    };
    auto announce = [&] {
        if (host_.remove_notification) host_.remove_notification("updater.new_version");
        if (host_.add_notification)
            host_.add_notification("updater.ready_to_install", 1, "点击升级", "新版本已下载完成");
    };

    if (cached) {
        auto size = ready(std::move(*cached));
        note(log::Level::Info, "reusing cached download version:{} size_bytes:{} size_mb:{:.1f}", update->version, size,
             size_mb(size));
        announce();
        co_return true;
    }

    note(log::Level::Info, "starting download new_version:{}", update->version);
    auto http = client();
    Result<std::string> bytes = http ? Result<std::string>{} : fail(http.error());
    if (http) {
        updater::DownloadRequest req{*update, config_.base_url, key, {}};
        req.into = config_.cache_dir / updater::kDownloadFile;
        req.max_bytes = config_.max_package_bytes;
        auto self = shared_from_this();
        req.on_chunk = [self](std::uint64_t received, std::optional<std::uint64_t> total) {
            double percent =
                total && *total != 0 ? static_cast<double>(received) / static_cast<double>(*total) * 100 : 0.0;
            self->push_progress(percent);
        };
        auto fetch = [client = *http, req = std::move(req)] { return updater::download_package(*client, req); };
        bytes = co_await rt::spawn_blocking(std::move(fetch));
    }
    if (!bytes) {
        note(log::Level::Error, "download failed error:{}", bytes.error());
        set_status([&](UpdateStatus& s) {
            s.downloading = false;
            s.error = bytes.error();
        });
        emit_status();
        co_return fail(bytes.error());
    }

    auto write = [dir = config_.cache_dir, version = update->version, copy = *bytes] {
        try {
            return updater::write_cached_package(dir, version, copy);
        } catch (const std::exception& e) {
            return Status(fail(std::string(e.what())));
        }
    };
    auto written = co_await rt::spawn_blocking(std::move(write));
    if (written)
        note(log::Level::Info, "cached download to disk version:{}", update->version);
    else
        note(log::Level::Warn, "failed to cache download err:{}", written.error());
    auto size = ready(std::move(*bytes));
    note(log::Level::Info, "download complete size_bytes:{} size_mb:{:.1f}", size, size_mb(size));
    announce();
    co_return true;
}

// ---- the install ----

rt::Task<Status> UpdaterService::install_update() {
    {
        std::lock_guard l(status_m_);
        auto& s = status_;
        if (!s.downloaded) {
            note(log::Level::Warn, "install_update called but update not downloaded available:{} downloading:{}",
                 s.available, s.downloading);
            co_return fail(std::string("Update not downloaded yet"));
        }
        if (s.installing) {
            note(log::Level::Warn, "install_update called while already installing version:{} — ignoring",
                 shown(s.version));
            co_return fail(std::string("Install already in progress"));
        }
        s.installing = true;
        s.error.reset();
        install_in_progress_->store(true);
    }
    emit_status();

    auto update = copy_of(pending_->update_object_m, pending_->update_object);
    if (!update) {
        note(log::Level::Error, "install called but Update object is missing");
        co_await fail_install("No pending update object");
        co_return fail(std::string("No pending update object"));
    }
    auto bytes = copy_of(pending_->package_bytes_m, pending_->package_bytes);
    if (!bytes) {
        note(log::Level::Error, "install called but downloaded bytes are missing");
        co_await fail_install("No downloaded bytes");
        co_return fail(std::string("No downloaded bytes"));
    }
    note(log::Level::Info, "INSTALL_STEP=schedule new_version:{} size_bytes:{}", update->version, bytes->size());
    if (host_.emit) host_.emit("update:installing", json::Value(update->version));
    auto token = ++install_generation_;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto self = shared_from_this();
    rt::spawn(self->install_watchdog(token, stop));
    rt::spawn(self->install_task(std::move(*update), std::move(*bytes), stop));
    co_return Status{};
}

rt::Task<void> UpdaterService::install_task(updater::UpdateObject update, std::string bytes,
                                            std::shared_ptr<std::atomic<bool>> watchdog_stop) {
    auto self = shared_from_this();
    const auto start = Clock::now();
    note(log::Level::Info, "INSTALL_STEP=task_started new_version:{}", update.version);
    co_await rt::sleep(config_.ipc_flush);
    note(log::Level::Info, "INSTALL_STEP=ipc_flush_complete elapsed_ms:{}", elapsed_ms(start));

    bool app_state = host_.has_app_state && host_.has_app_state();
    if (!app_state) {
        note(log::Level::Warn, "INSTALL_STEP=mesh_shutdown_skipped reason:no_app_state");
    } else {
        note(log::Level::Info, "INSTALL_STEP=mesh_shutdown_begin");
        auto step = Clock::now();
        auto limit_s = duration_cast<std::chrono::seconds>(config_.mesh_limit).count();
        bool done = !host_.shutdown_mesh || co_await rt::with_timeout(config_.mesh_limit, host_.shutdown_mesh());
        if (!done)
            note(log::Level::Error,
                 "mesh shutdown_sidecar timed out after {}s — tailscaled may still be running at process::exit",
                 limit_s);
        note(log::Level::Info, "INSTALL_STEP=mesh_shutdown_complete outcome:{} elapsed_ms:{}",
             done ? std::string("ok") : fmt::format("timeout_{}s", limit_s), elapsed_ms(step));
    }
    if (app_state) {
        note(log::Level::Info, "INSTALL_STEP=vpn_shutdown_begin");
        auto step = Clock::now();
        std::optional<bool> gone = true;
        if (host_.release_tun_helper)
            gone = co_await rt::with_timeout(config_.tun_limit, host_.release_tun_helper(config_.tun_wait));
        std::string outcome = "ok";
        if (!gone) {
            outcome = fmt::format("timeout_{}s", duration_cast<std::chrono::seconds>(config_.tun_limit).count());
        } else if (!*gone) {
            note(log::Level::Error,
                 "TUN helper still running at install handoff — installer may fail on ot-tun-helper");
            outcome = "helper_still_alive";
        }
        note(log::Level::Info, "INSTALL_STEP=vpn_shutdown_complete outcome:{} elapsed_ms:{}", outcome,
             elapsed_ms(step));
    }
    note(log::Level::Info, "INSTALL_STEP=pre_install_exit total_elapsed_ms:{} platform:{}", elapsed_ms(start), "linux");
    watchdog_stop->store(true);
    co_await rt::sleep(config_.settle);

    auto install = [dir = config_.install_dir, &bytes, limit = config_.max_unpacked_bytes] {
        try {
            return updater::install_package(bytes, dir, limit);
        } catch (const std::exception& e) {
            return Status(fail(std::string(e.what())));
        }
    };
    auto installed = co_await rt::spawn_blocking(std::move(install));
    if (!installed) {
        note(log::Level::Error, "INSTALL_STEP=install_failed error:{} elapsed_ms:{}", installed.error(),
             elapsed_ms(start));
        co_await fail_install("Install failed: " + installed.error());
        if (host_.emit) host_.emit("update:installFailed", json::Value(installed.error()));
        co_return;
    }
    note(log::Level::Info, "INSTALL_STEP=install_returned elapsed_ms:{}", elapsed_ms(start));
    note(log::Level::Info, "INSTALL_STEP=pre_app_restart elapsed_ms:{}", elapsed_ms(start));
    if (app_state) co_await quit_cleanup(start);
    co_await rt::sleep(config_.settle);
    auto program = config_.install_dir / updater::kProgramName;
    note(log::Level::Info, "relaunching program:{}", program.string());
    if (!host_.restart) co_return;
    auto restarted = host_.restart(program);
    if (restarted) co_return;
    // The install folder is already swapped and the quit steps are done: going on would leave the program
    // marked installing, over a tree that is gone, and a later quit would skip its own teardown.
    auto line = fmt::format("[Updater] restart failed error:{} — ending the process", restarted.error());
    if (!host_.end_process) {
        log::at(log::Level::Error, kTarget, "{}", line);
        co_return;
    }
    host_.end_process(line);
}

rt::Task<void> UpdaterService::quit_cleanup(Clock::time_point start) {
    // The same steps, with the same routines, as the normal quit; their outcomes do not stop the restart.
    if (host_.cancel_for_quit) {
        try {
            co_await rt::with_timeout(2 * config_.quit_limit, host_.cancel_for_quit());
        } catch (const std::exception&) {}
    }
    auto tokens = host_.take_share_tokens ? host_.take_share_tokens() : std::vector<std::string>{};
    if (!tokens.empty() && host_.revoke_share) {
        note(log::Level::Info, "INSTALL_STEP=exit_cleanup_share_revoke count:{}", tokens.size());
        auto revoke_all = [](UpdaterHost host, std::vector<std::string> all) -> rt::Task<void> {
            for (auto& token : all) {
                try {
                    co_await host.revoke_share(std::move(token));
                } catch (const std::exception&) {}
            }
        };
        co_await rt::with_timeout(config_.quit_limit, revoke_all(host_, std::move(tokens)));
    }
    if (host_.tracker_started && host_.tracker_started() && host_.flush_tracking) {
        try {
            co_await rt::with_timeout(config_.quit_limit, host_.flush_tracking());
        } catch (const std::exception&) {}
    }
    note(log::Level::Info, "INSTALL_STEP=exit_cleanup_complete elapsed_ms:{}", elapsed_ms(start));
    if (host_.mark_cleaned_up) host_.mark_cleaned_up();
}

rt::Task<void> UpdaterService::install_watchdog(std::uint64_t token, std::shared_ptr<std::atomic<bool>> stop) {
    auto self = shared_from_this();
    co_await rt::sleep(config_.watchdog);
    if (stop->load()) co_return;
    auto current = install_generation_.load();
    if (current != token) {
        note(log::Level::Info,
             "watchdog superseded my_token:{} current_token:{} — newer install in flight, standing down", token,
             current);
        co_return;
    }
    if (!status().installing) co_return;
    note(log::Level::Error, "INSTALL_STEP=watchdog_fired installing_flag_stuck_after:{}s token:{}",
         duration_cast<std::chrono::seconds>(config_.watchdog).count(), token);
    co_await fail_install("Install task did not finish pre-install phase (timeout or aborted)");
}

rt::Task<void> UpdaterService::fail_install(std::string message) {
    note(log::Level::Warn, "fail_install msg:{}", message);
    {
        std::lock_guard l(status_m_);
        status_.installing = false;
        install_in_progress_->store(false);
        status_.downloaded = false;
        status_.error = message;
    }
    auto remove = [dir = config_.cache_dir] {
        try {
            updater::remove_cached_package(dir);
        } catch (const std::exception&) {}
    };
    co_await rt::spawn_blocking(std::move(remove));
    emit_status();
}

// ---- schedule, manual check, idle install, reinstall ----

void UpdaterService::start() {
    auto first = duration_cast<std::chrono::seconds>(config_.first_check).count();
    auto period = duration_cast<std::chrono::seconds>(config_.check_period).count();
    note(log::Level::Info, "scheduling checks first_in:{}s then_every:{}s ({}min)", first, period, period / 60);
    rt::spawn(shared_from_this()->startup_update_check());
    rt::spawn(shared_from_this()->idle_install_task());
}

rt::Task<void> UpdaterService::startup_update_check() {
    auto self = shared_from_this();
    auto clear = [dir = config_.cache_dir, version = config_.current_version, install = config_.install_dir] {
        try {
            updater::clear_stale_cache(dir, version);
            // What an install or a download that was killed half-way left behind.
            updater::remove_leftover_staging(install);
            std::error_code ec;
            std::filesystem::remove(dir / updater::kDownloadFile, ec);
        } catch (const std::exception&) {}
    };
    co_await rt::spawn_blocking(std::move(clear));
    co_await rt::sleep(config_.first_check);
    note(log::Level::Info, "running initial check after startup delay");
    co_await silent_check_and_download();
    // Ticks are not skipped: one that fell due during a long check fires as soon as it ends.
    auto next = Clock::now() + config_.check_period;
    for (;;) {
        co_await sleep_until(next);
        next += config_.check_period;
        note(log::Level::Info, "running periodic check");
        co_await silent_check_and_download();
    }
}

rt::Task<void> UpdaterService::silent_check_and_download() {
    auto result = co_await check_for_updates(false);
    if (!result) {
        note(log::Level::Error, "silent check failed error:{}", result.error());
        co_return;
    }
    if (!result->available) {
        note(log::Level::Info, "no update available");
        co_return;
    }
    note(log::Level::Info, "update found new_version:{} starting silent download", result->version.value_or("?"));
    auto downloaded = co_await download_update();
    if (!downloaded)
        note(log::Level::Error, "silent download failed error:{}", downloaded.error());
    else if (*downloaded)
        note(log::Level::Info, "silent download complete ready to install");
}

bool UpdaterService::idle_install_due(Clock::time_point& idle_since) {
    updater::IdleSettings settings;
    try {
        settings = updater::read_idle_settings(host_.read_setting);
    } catch (const std::exception&) {
        settings = {false, 60};
    }
    auto mesh = host_.mesh_inbound_sessions ? host_.mesh_inbound_sessions() : 0;
    auto s = status();
    auto ssh = host_.ssh_sessions ? host_.ssh_sessions() : std::optional<std::size_t>(0);
    auto pty = host_.terminal_sessions ? host_.terminal_sessions() : std::optional<std::size_t>(0);
    // Without a way to ask, the window counts as shown.
    bool visible = !host_.main_window_visible || host_.main_window_visible();
    bool active = !ssh || !pty || visible || *ssh > 0 || *pty > 0 || mesh > 0;
    auto now = Clock::now();
    if (active) idle_since = now;
    auto idle = now - idle_since;
    auto threshold = config_.idle_minute * static_cast<std::int64_t>(settings.minutes);
    if (!settings.enabled || !s.downloaded || s.installing || active || idle < threshold) return false;
    if (idle_install_claimed_.exchange(true)) return false;
    note(log::Level::Info,
         "Automatically installing staged update after idle period idle_secs:{} threshold_secs:{} version:{}",
         duration_cast<std::chrono::seconds>(idle).count(), duration_cast<std::chrono::seconds>(threshold).count(),
         s.version.value_or("?"));
    return true;
}

rt::Task<void> UpdaterService::idle_install_task() {
    auto self = shared_from_this();
    auto idle_since = Clock::now();
    auto next = idle_since + config_.idle_period;
    for (;;) {
        co_await sleep_until(next);
        next += config_.idle_period;
        if (host_.has_app_state && !host_.has_app_state()) continue;
        auto look = [this, &idle_since] { return idle_install_due(idle_since); };
        bool due = co_await rt::spawn_blocking(std::move(look));
        if (!due) continue;
        if (auto ok = co_await install_update(); !ok)
            note(log::Level::Error, "Idle update install failed error:{}", ok.error());
        co_return;
    }
}

rt::Task<Status> UpdaterService::reinstall_current() {
    note(log::Level::Info, "reinstall_current requested version:{}", config_.current_version);
    auto checked = co_await check_for_updates(true);
    if (!checked) co_return fail(checked.error());
    if (checked->skipped_in_flight)
        co_return fail(std::string("Another update operation is in progress — try again in a moment."));
    if (checked->no_manifest) co_return fail(std::string("The update channel returned no usable version manifest."));
    if (!checked->available)
        co_return fail(
            fmt::format("Reinstall unavailable: the update channel serves an older version than this build ({}).",
                        config_.current_version));
    auto downloaded = co_await download_update();
    if (!downloaded) co_return fail(downloaded.error());
    if (!*downloaded) {
        auto deadline = Clock::now() + config_.reinstall_wait;
        for (;;) {
            auto s = status();
            if (s.downloaded) break;
            if (!s.downloading) co_return fail(std::string("Update download did not complete"));
            if (Clock::now() >= deadline)
                co_return fail(std::string("Timed out waiting for the in-flight update download"));
            co_await rt::sleep(config_.reinstall_poll);
        }
    }
    co_return co_await install_update();
}

// ---- settings and places ----

namespace updater {

IdleSettings read_idle_settings(const std::function<Result<std::optional<std::string>>(std::string_view)>& read) {
    IdleSettings out;
    if (!read) return out;
    auto enabled = read("auto_install_when_idle");
    out.enabled = enabled && *enabled && **enabled == "true";
    auto minutes = read("auto_install_idle_minutes");
    if (!minutes || !*minutes) return out;
    auto text = utf8::trim(**minutes);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return out;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return out;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return out;
        value = value * 10 + digit;
    }
    out.minutes = std::clamp<std::uint64_t>(value, 1, 1440);
    return out;
}

std::filesystem::path running_install_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path{} : exe.parent_path();
}

}  // namespace updater

}  // namespace orv
