/*
 * Produces the configuration a coding agent is launched with, by running the bundled ovx tool and
 * keeping a cached copy in the account's folder. A launch takes the service's config lock, then
 * either reuses the cache, if the last attempt for this account is recent, or runs ovx and stores
 * the result. When the run fails, the cache serves the launch and a background refresh tries
 * again. Since awaits give the user time to sign out or switch, the account is captured first and
 * compared again before a new result is used. Pi launches have their own run, which is not cached.
 */
#include "services/agents/opencode_server_config.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "core/utf8.hpp"
#include "filelog/log.hpp"
#include "paths/paths.hpp"
#include "services/agents/opencode_runtime.hpp"
#include "services/auth/auth_service.hpp"
#include "services/vault_crypto/vault_bytes.hpp"

namespace orv {

namespace fs = std::filesystem;

std::string_view launch_kind_name(LaunchKind kind) {
    switch (kind) {
        case LaunchKind::Opencode:
            return "Opencode";
        case LaunchKind::Orvcode:
            return "Orvcode";
        case LaunchKind::Pi:
            return "Pi";
    }
    return "Opencode";
}

namespace opencode_service {

namespace {

constexpr std::string_view kTarget = "orvantix_terminal::services::opencode_service";
constexpr std::string_view kTag = "[Opencode]";
constexpr std::string_view kProxyProvider = "orvantix-llm-proxy";

template <typename... Args>
void warn(fmt::format_string<Args...> f, Args&&... args) {
    log::at(log::Level::Warn, kTarget, f, std::forward<Args>(args)...);
}
template <typename... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
    log::at(log::Level::Info, kTarget, f, std::forward<Args>(args)...);
}

// Tells a usable block from an empty one: {"provider":{}} fails, as does a value that is not an
// object.
bool has_members(const json::Value& doc, std::string_view key) {
    if (!doc.is_object()) return false;
    auto it = doc.find(key);
    return it != doc.end() && it->is_object() && !it->empty();
}

std::optional<std::string> read_text(const fs::path& path, std::string& error) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        // Taken straight after the failed open, before another call can replace the system's last
        // error.
        error = last_os_error();
        return std::nullopt;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    auto text = ss.str();
    if (!utf8::is_valid(text)) {
        error = "stream did not contain valid UTF-8";
        return std::nullopt;
    }
    return text;
}

// The signed-in account still holds a usable session and is the one captured.
bool same_account(const AuthService& auth, const std::optional<std::string>& account_id) {
    // Both tests are needed: with nobody signed in before or now, the two empty ids would compare
    // equal, and only the missing session gives it away.
    return auth.api_context().has_value() && auth.tarsel_id() == account_id;
}

std::optional<fs::path> ovx_of_runtime() {
    try {
        // May unpack a whole archive, so the coroutines run this function through spawn_blocking.
        // A failed extraction, an exception and a runtime without the tool all come back as none.
        auto runtime = opencode_runtime::extract();
        if (!runtime) return std::nullopt;
        return runtime->ovx_bin;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string exit_text(int code) { return fmt::format("Some({})", code); }

// Logs a run that ended without a usable exit; true when the tool exited with 0.
bool run_succeeded(const AgentContext& ctx, const OvxOutcome& run, std::string_view what, const OvxCredentials& creds,
                   const std::string& sid, std::chrono::seconds limit) {
    // Only Exited carries a meaningful exit code; the other kinds log their own reason and leave
    // before it is read.
    switch (run.kind) {
        case OvxOutcome::Kind::StartFailed:
            warn("{} session_id:{} ovx {} spawn failed: {}", kTag, sid, what, run.error);
            return false;
        case OvxOutcome::Kind::TimedOut:
            warn("{} session_id:{} ovx {} timed_out_secs:{}", kTag, sid, what, limit.count());
            return false;
        case OvxOutcome::Kind::WaitFailed:
            warn("{} session_id:{} ovx {} wait failed: {}", kTag, sid, what, run.error);
            return false;
        case OvxOutcome::Kind::Exited:
            break;
    }
    if (run.exit_code == 0) return true;
    // The log gets just the size of the tool's error output; the text itself goes to
    // report_rejected_key() along with the credentials used.
    warn("{} Ovx {} failed session_id:{} exit:{} stderr_bytes:{}", kTag, what, sid, exit_text(run.exit_code),
         run.err.size());
    if (ctx.auth) report_rejected_key(*ctx.auth, creds, run.err, sid);
    return false;
}

// Every provider's "options"."apiKey" set to `key` where it is present.
void rekey_providers(json::Value& doc, const OvxCredentials* creds) {
    auto it = doc.find("provider");
    if (it == doc.end() || !it->is_object()) return;
    for (auto& [name, provider] : it->items()) {
        if (!provider.is_object()) continue;
        auto opts = provider.find("options");
        if (opts == provider.end() || !opts->is_object()) continue;
        // Null credentials blank the key for storage, real ones fill it in. A provider without an
        // apiKey does not gain one.
        if (opts->contains("apiKey")) (*opts)["apiKey"] = creds ? creds->api_key : std::string();
        // Only the proxy provider's address follows the credentials, so a cached config points at
        // the current server: a base_url of B gives B/api/llm_proxy/v1. When blanking, the address
        // is left alone.
        if (creds && name == kProxyProvider && opts->contains("baseURL"))
            (*opts)["baseURL"] = creds->base_url + "/api/llm_proxy/v1";
    }
}

}  // namespace

std::optional<fs::path> current_user_dir(const Paths& paths) {
    if (!paths.current_account_id()) return std::nullopt;
    return paths.user_data_dir();
}

// Maps an id to a single file name part by replacing bytes outside A-Z, a-z, 0-9, "-" and "_":
// "a/b:1" becomes "a_b_1". Different ids can give the same name, so callers need more to keep
// files apart: the launch file is used under the config lock, and the pi folder adds a uuid.
std::string file_name_part(std::string_view session_id) {
    std::string out(session_id);
    for (auto& c : out) {
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) c = '_';
    }
    return out;
}

namespace {

// What one run of "init-opencode" left in its output file.
std::optional<json::Value> init_opencode_output(const AgentContext& ctx, const OvxOutcome& run,
                                                const OvxCredentials& creds, const std::string& sid,
                                                const fs::path& out, std::chrono::seconds limit) {
    if (!run_succeeded(ctx, run, "init-opencode", creds, sid, limit)) return std::nullopt;
    std::string error;
    auto text = read_text(out, error);
    if (!text) {
        warn("{} session_id:{} ovx init-opencode wrote no output file: {}", kTag, sid, error);
        return std::nullopt;
    }
    auto doc = json::parse_strict(*text);
    if (!doc) {
        warn("{} session_id:{} ovx init-opencode output unparsable: {}", kTag, sid, doc.error());
        return std::nullopt;
    }
    // Output that parses but names no provider counts as a failed run, so it cannot replace a good
    // cache.
    if (!has_members(*doc, "provider")) {
        warn("{} session_id:{} ovx init-opencode output has no provider block — ignoring", kTag, sid);
        return std::nullopt;
    }
    info("{} session_id:{} server config generated via ovx init-opencode", kTag, sid);
    return std::move(*doc);
}

// What one run of "init-pi" left in its output folder.
std::optional<PiConfigBundle> init_pi_output(const AgentContext& ctx, const OvxOutcome& run,
                                             const OvxCredentials& creds, const std::string& sid,
                                             const fs::path& folder, std::chrono::seconds limit) {
    if (!run_succeeded(ctx, run, "init-pi", creds, sid, limit)) return std::nullopt;
    auto models = read_json_file(folder / "models.json");
    if (!models) {
        warn("{} session_id:{} ovx init-pi wrote no readable models.json", kTag, sid);
        return std::nullopt;
    }
    if (!has_members(*models, "providers")) {
        warn("{} session_id:{} ovx init-pi models.json has no providers — ignoring", kTag, sid);
        return std::nullopt;
    }
    // Settings are optional, unlike the models: if the file is missing or unreadable the bundle
    // carries an empty object.
    auto settings = read_json_file(folder / "settings.json");
    info("{} session_id:{} pi config generated via ovx init-pi", kTag, sid);
    return PiConfigBundle{std::move(*models), settings ? std::move(*settings) : json::Value::object()};
}

}  // namespace

rt::Task<std::optional<json::Value>> run_init_opencode(AgentContext ctx, OvxCredentials creds, std::string sid,
                                                       fs::path ovx, fs::path out, std::chrono::seconds limit) {
    std::vector<std::string> args{"init-opencode", "--out", out.string()};
    // The coroutine holds its own copies of the parameters, so they stay valid across this wait
    // even if the caller's are gone.
    auto run = co_await run_ovx(ovx, std::move(args), creds, ctx.paths, limit);
    co_return init_opencode_output(ctx, run, creds, sid, out, limit);
}

void write_server_config(const AgentContext& ctx, const json::Value& config, const std::string& sid) {
    auto dir = ctx.paths ? current_user_dir(*ctx.paths) : std::nullopt;
    if (!dir) return;
    // The key is put back in on every read; the file on disk never holds it.
    json::Value keyless = config;
    rekey_providers(keyless, nullptr);
    std::string bytes;
    try {
        // The strict handler throws on invalid UTF-8 instead of altering the text; the cache file
        // is then left as it was.
        bytes = keyless.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const std::exception& e) {
        warn("{} session_id:{} server config cache serialise failed: {}", kTag, sid, e.what());
        return;
    }
    if (auto st = write_private_file_atomic(*dir / kServerConfigFile, bytes); !st)
        warn("{} session_id:{} server config cache write failed: {}", kTag, sid, st.error());
}

std::optional<json::Value> read_cached_server_config(const AgentContext& ctx, const OvxCredentials& creds,
                                                     const std::string& sid) {
    auto dir = ctx.paths ? current_user_dir(*ctx.paths) : std::nullopt;
    if (!dir) return std::nullopt;
    const auto path = *dir / kServerConfigFile;
    std::string error;
    auto text = read_text(path, error);
    // Not logged, because having no cache yet is an ordinary state.
    if (!text) return std::nullopt;
    auto doc = json::parse_strict(*text);
    if (!doc || !has_members(*doc, "provider")) return std::nullopt;
    // The stored copy has blank keys, so it is of no use to a launch until the current credentials
    // are filled in.
    rekey_providers(*doc, &creds);
    info("{} session_id:{} using cached server config from:{}", kTag, sid, path.string());
    return std::move(*doc);
}

// Decides whether a launch must run ovx. No stamp, or one of another account, means yes; otherwise
// the age decides, cut to whole seconds. An age equal to the window already counts as old, while
// one that is half a second short still counts as recent.
bool needs_refresh(const std::optional<ServerConfigStamp>& stamp, const std::optional<std::string>& account_id,
                   std::chrono::steady_clock::time_point now) {
    if (!stamp || stamp->account_id != account_id) return true;
    auto age = now - stamp->revalidated_at;
    // A stamp later than `now` counts as brand new instead of giving a negative age.
    if (age < std::chrono::steady_clock::duration::zero()) age = std::chrono::steady_clock::duration::zero();
    return std::chrono::duration_cast<std::chrono::seconds>(age) >= kCoalesceWindow;
}

json::Value shape_for_launch(const json::Value& config, LaunchKind kind) {
    // Pi gets the whole document, the other kinds only its "provider" block, or an empty one if
    // there is none.
    if (kind == LaunchKind::Pi) return config;
    json::Value out = json::Value::object();
    out["provider"] = config.contains("provider") ? config["provider"] : json::Value::object();
    return out;
}

rt::Task<std::optional<std::string>> server_config_for_launch(AgentContext ctx, OvxCredentials creds, std::string sid,
                                                              LaunchKind kind) {
    // Orvcode needs only the credentials, so it leaves before ctx.auth and ctx.opencode are
    // dereferenced; for the other kinds both must be set.
    if (kind == LaunchKind::Orvcode) {
        json::Ordered identity = json::Ordered::object();
        identity["api_key"] = creds.api_key;
        identity["base_url"] = creds.base_url;
        co_return json::compact(identity);
    }
    auto& auth = *ctx.auth;
    auto& service = *ctx.opencode;
    // Captured before the first wait, as the reference for the later account checks.
    const auto account = auth.tarsel_id();
    auto ovx = co_await rt::spawn_blocking(ovx_of_runtime);
    std::optional<json::Value> result;
    if (!ovx) {
        warn("{} session_id:{} bundled ovx binary missing — using cached server config only", kTag, sid);
        result = read_cached_server_config(ctx, creds, sid);
    } else {
        // Held across the run, so launches arriving together queue up: the first runs ovx, and the
        // others then find its stamp and read the cache it wrote.
        auto guard = co_await service.server_config_lock().lock();
        // The wait for the lock may have been long, so the account is compared again before its
        // credentials are used for a run.
        if (!same_account(auth, account)) {
            warn("{} session_id:{} auth session changed before ovx run — discarding server config", kTag, sid);
            co_return std::nullopt;
        }
        // Read after the lock is held, so the age is not measured from before the wait.
        const auto now = std::chrono::steady_clock::now();
        auto dir = ctx.paths ? current_user_dir(*ctx.paths) : std::nullopt;
        if (!needs_refresh(service.stamp(), account, now)) {
            result = read_cached_server_config(ctx, creds, sid);
            guard.release();
            // The assignment in this condition runs for both branches below. The stamp is thus set
            // before the run and marks an attempt, not a success: after a failure, launches inside
            // the window use the cache instead of running ovx again.
            info("{} session_id:{} server config revalidated within coalesce window — reusing cache", kTag, sid);
        } else if (service.stamp() = ServerConfigStamp{account, now}; !dir) {
            // The stamp stands even though nothing can run without the account's folder.
            result = read_cached_server_config(ctx, creds, sid);
        } else {
            const auto out = *dir / fmt::format("ovx-config.launch.{}.json", file_name_part(sid));
            auto doc = co_await run_init_opencode(ctx, creds, sid, *ovx, out, service.timings().launch);
            std::error_code ec;
            // Removed ahead of the account check, so the early return below does not leave the
            // file behind.
            fs::remove(out, ec);
            if (!same_account(auth, account)) {
                // Without the stamp the next launch runs ovx again, even if the same account signs
                // back in within the window.
                service.stamp().reset();
                guard.release();
                warn("{} session_id:{} auth session changed during ovx run — discarding server config", kTag, sid);
                co_return std::nullopt;
            }
            if (!doc) {
                result = read_cached_server_config(ctx, creds, sid);
                // The lock is given up first, so waiting launches can go on while the refresh runs
                // on its own.
                guard.release();
                spawn_background_refresh(ctx, *ovx, creds, account);
            } else {
                // Written before the lock is released: a waiting launch will see the fresh stamp
                // and go straight to this cache.
                write_server_config(ctx, *doc, sid);
                guard.release();
                result = std::move(doc);
            }
        }
    }
    if (!result) co_return std::nullopt;
    co_return json::compact(shape_for_launch(*result, kind));
}

void spawn_background_refresh(AgentContext ctx, fs::path ovx, OvxCredentials creds,
                              std::optional<std::string> account_id) {
    // exchange() returns the earlier value, so true means a refresh is already under way and this
    // request is dropped. Setting and testing in one step keeps two callers from both starting
    // one.
    if (!ctx.opencode || ctx.opencode->refresh_in_flight()->exchange(true)) return;
    rt::spawn(background_refresh(std::move(ctx), std::move(ovx), std::move(creds), std::move(account_id)));
}

rt::Task<void> background_refresh(AgentContext ctx, fs::path ovx, OvxCredentials creds,
                                  std::optional<std::string> account_id) {
    const std::string label(kRefreshLabel);
    if (auto dir = ctx.paths ? current_user_dir(*ctx.paths) : std::nullopt) {
        // A fixed name is enough here, as the in-flight flag lets spawn_background_refresh() start
        // only one refresh at a time.
        const auto out = *dir / kRefreshFile;
        auto doc = co_await run_init_opencode(ctx, creds, label, ovx, out, ctx.opencode->timings().refresh);
        std::error_code ec;
        fs::remove(out, ec);
        if (doc) {
            // A result for an account that has since signed out or changed must not reach the
            // cache, whose folder follows the current account.
            if (!same_account(*ctx.auth, account_id)) {
                warn("{} background server config refresh discarded (auth changed)", kTag);
            } else {
                write_server_config(ctx, *doc, label);
                info("{} background server config refresh cached", kTag);
            }
        }
    }
    // Clears the flag that spawn_background_refresh() set. A new early return above would have to
    // do the same, or no later refresh could start.
    ctx.opencode->refresh_in_flight()->store(false);
}

rt::Task<std::optional<PiConfigBundle>> run_init_pi(AgentContext ctx, OvxCredentials creds, std::string sid) {
    auto& auth = *ctx.auth;
    const auto account = auth.tarsel_id();
    // Checked before the runtime is looked up, so a signed-out user does not trigger an unpacking.
    if (!auth.api_context()) {
        warn("{} session_id:{} ovx init-pi skipped — not authenticated", kTag, sid);
        co_return std::nullopt;
    }
    auto ovx = co_await rt::spawn_blocking(ovx_of_runtime);
    if (!ovx) co_return std::nullopt;
    auto dir = ctx.paths ? current_user_dir(*ctx.paths) : std::nullopt;
    if (!dir) co_return std::nullopt;
    auto uuid = vault::new_uuid_v4();
    std::erase(uuid, '-');
    // The uuid, 32 hex digits once its dashes are gone, gives each run a folder of its own. Runs
    // for the same session can therefore overlap without a lock.
    const auto folder = *dir / fmt::format("ovx-pi.{}.{}", file_name_part(sid), uuid);
    // Without the service there are no configured timings, so the run gets 8 seconds.
    const auto limit = ctx.opencode ? ctx.opencode->timings().init_pi : std::chrono::seconds(8);
    std::vector<std::string> args{"init-pi", "--out", folder.string()};
    auto run = co_await run_ovx(*ovx, std::move(args), creds, ctx.paths, limit);
    auto bundle = init_pi_output(ctx, run, creds, sid, folder, limit);
    std::error_code ec;
    // The bundle is in memory by now, so the folder can go, whether or not the run succeeded.
    fs::remove_all(folder, ec);
    // Compared after the run, because the account may have changed while the tool was working; the
    // bundle would then belong to the wrong one.
    if (!same_account(auth, account)) {
        warn("{} session_id:{} auth session changed during ovx init-pi — discarding pi bundle", kTag, sid);
        co_return std::nullopt;
    }
    co_return bundle;
}

}  // namespace opencode_service
}  // namespace orv
