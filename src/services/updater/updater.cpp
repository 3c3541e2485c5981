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
#include "services/updater/updater_detail.hpp"
#include "utils/http_client.hpp"
#include "utils/web_service_request.hpp"

namespace orv {

using namespace updater::detail;

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr std::string_view kCheckChannel[] = {"beta", "stable"};
constexpr std::chrono::seconds kCheckLimit{60};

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
