#include "services/agents/opencode_service.hpp"

#include <sqlcipher/sqlite3.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/io_error.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "filelog/log.hpp"
#include "paths/paths.hpp"
#include "platform/child_process.hpp"
#include "services/agents/agent_paths.hpp"
#include "services/agents/opencode_workspace_service.hpp"
#include "services/auth/auth_service.hpp"
#include "services/auth/auth_token.hpp"

namespace orv {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "orvantix_terminal::services::opencode_service";
}  // namespace

json::Value TuiLaunchSpec::to_value() const {
    json::Ordered out = json::Ordered::object();
    out["binaryPath"] = binary_path;
    json::Ordered e = json::Ordered::object();
    for (const auto& [k, v] : env) e[k] = v;
    out["env"] = std::move(e);
    out["cwd"] = cwd;
    out["args"] = args;
    return json::in_order(out);
}

std::string OpencodeServiceError::display() const {
    switch (kind) {
        case Kind::Runtime:
            return "runtime resolution failed: " + detail;
        case Kind::Io:
            return "io: " + detail;
        case Kind::HomeDirUnavailable:
            return "home directory not available";
    }
    return detail;
}

namespace opencode_service {

OpencodeResult<fs::path> tabs_root() {
    auto data = agent_paths::framework_app_data_dir();
    if (!data) return std::unexpected(OpencodeServiceError::io(data.error()));
    return *data / "opencode-tabs";
}

OpencodeResult<fs::path> tabs_dir(const std::string& session_id) {
    if (session_id.empty() || session_id == "." || session_id == ".." ||
        session_id.find_first_of("/\\:") != std::string::npos || session_id.find('\0') != std::string::npos)
        return std::unexpected(OpencodeServiceError::io("unusable agent session id: " + session_id));
    auto root = tabs_root();
    if (!root) return std::unexpected(std::move(root.error()));
    return *root / session_id;
}

// ---- configuration ----

namespace {

bool is_model_key(const std::string& k) {
    return k == "model" || k == "provider" || k == "small_model" || k == "small_models" || k == "enabled_providers" ||
           k == "disabled_providers";
}

json::Value build_config(const std::optional<json::Value>& settings, const std::optional<McpEndpoint>& mcp,
                         const std::string& session_id) {
    json::Value config = json::Value::object();
    config["$schema"] = std::string(kSchemaUrl);
    if (settings && settings->is_object())
        for (const auto& [k, v] : settings->items())
            if (!is_model_key(k)) config[k] = v;
    if (!mcp) {
        log::at(log::Level::Warn, kTarget,
                "[Opencode] session_id:{} MCP handle not ready — config carries no mcp block", session_id);
        return config;
    }
    if (!config.contains("mcp") || !config["mcp"].is_object()) config["mcp"] = json::Value::object();
    config["mcp"]["terminal"] =
        json::Value{{"type", "remote"},  {"url", mcp->url},
                    {"enabled", true},   {"headers", {{"Authorization", "Bearer " + mcp->token}}},
                    {"timeout", 150000}, {"oauth", false}};
    return config;
}

}  // namespace

std::string write_opencode_json(const fs::path& dir, const std::optional<json::Value>& settings,
                                const std::optional<McpEndpoint>& mcp, const std::string& session_id) {
    auto config = build_config(settings, mcp, session_id);
    std::string compact = json::compact(config);
    std::string pretty = config.dump(2);
    if (auto st = write_private_file_atomic(dir / "opencode.json", pretty); !st)
        log::at(log::Level::Warn, kTarget, "[Opencode] session_id:{} write opencode.json failed: {}", session_id,
                st.error());
    else
        log::at(log::Level::Info, kTarget, "[Opencode] session_id:{} wrote opencode.json bytes:{}", session_id,
                pretty.size());
    return compact;
}

// ---- resume ----

namespace {

constexpr const char* kResumeQuery =
    "SELECT id FROM session WHERE directory = ?1 AND parent_id IS NULL AND time_archived IS NULL ORDER BY "
    "time_updated DESC LIMIT 1";

enum class Lookup { Found, NoRow, Failed };

Lookup query_db(const fs::path& db_path, int flags, const std::string& directory, std::string& id) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(db_path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> hold(db, sqlite3_close);
    if (rc != SQLITE_OK) return Lookup::Failed;
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, kResumeQuery, -1, &st, nullptr) != SQLITE_OK) return Lookup::Failed;
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(st, sqlite3_finalize);
    sqlite3_bind_text(st, 1, directory.data(), static_cast<int>(directory.size()), SQLITE_TRANSIENT);
    rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) return Lookup::NoRow;
    if (rc != SQLITE_ROW) return Lookup::Failed;
    const auto* text = sqlite3_column_text(st, 0);
    if (text == nullptr) return Lookup::Failed;
    id.assign(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
    return Lookup::Found;
}

// A private copy of the database (and its write-ahead log), opened read-write, for a database the agent holds
// locked or that cannot be opened read-only.
std::optional<std::string> query_copy(const fs::path& db_path, const std::string& directory) {
    std::string tmpl = (fs::temp_directory_path() / ".tmpXXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return std::nullopt;
    const fs::path tmp(tmpl);
    std::optional<std::string> out;
    std::error_code ec;
    fs::copy_file(db_path, tmp / "opencode.db", ec);
    if (!ec) {
        fs::path wal = db_path.string() + "-wal";
        if (fs::exists(wal, ec)) fs::copy_file(wal, tmp / "opencode.db-wal", ec);
        std::string id;
        if (!ec && query_db(tmp / "opencode.db", SQLITE_OPEN_READWRITE, directory, id) == Lookup::Found) out = id;
    }
    fs::remove_all(tmp, ec);
    return out;
}

std::optional<fs::path> agent_data_root() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && *xdg != '\0') return fs::path(xdg);
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return fs::path(home) / ".local" / "share";
    return std::nullopt;
}

}  // namespace

std::optional<std::string> last_agent_session(const std::string& directory) {
    auto root = agent_data_root();
    if (!root) return std::nullopt;
    for (const char* name : {"orvcode", "opencode"}) {
        auto db_path = *root / name / "opencode.db";
        std::string id;
        auto r = query_db(db_path, SQLITE_OPEN_READONLY, directory, id);
        if (r == Lookup::Found) return id;
        if (r == Lookup::NoRow) continue;
        std::error_code ec;
        if (!fs::exists(db_path, ec)) continue;
        if (auto copied = query_copy(db_path, directory)) return copied;
    }
    return std::nullopt;
}

// ---- launch ----

namespace {

OpencodeResult<RuntimeResult<OpencodeRuntimePaths>> guarded_extract() {
    try {
        return opencode_runtime::extract();
    } catch (const std::exception& e) {
        return std::unexpected(OpencodeServiceError::io(std::string("runtime resolution panicked: ") + e.what()));
    }
}

std::optional<json::Value> parse_settings(const std::optional<std::string>& text, const std::string& session_id) {
    if (!text || text::trim(*text).empty()) return std::nullopt;
    auto v = json::parse_strict(*text);
    if (!v) {
        log::at(log::Level::Warn, kTarget, "[Opencode] session_id:{} ignoring invalid workspace settings JSON: {}",
                session_id, v.error());
        return std::nullopt;
    }
    if (!v->is_object()) return std::nullopt;
    return *v;
}

Status make_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(io_error_text(ec));
    return {};
}

std::string path_with_tool(const fs::path& tool_dir) {
    const char* path = std::getenv("PATH");
    if (path == nullptr || *path == '\0') return tool_dir.string();
    return tool_dir.string() + ":" + path;
}

// The variables the agent gets on top of the terminal's environment.
std::map<std::string, std::string> launch_env(const fs::path& tab, const std::string& compact,
                                              const OpencodeRuntimePaths& bins,
                                              const std::optional<OvxCredentials>& identity, const Paths* paths,
                                              const std::string& sid) {
    std::map<std::string, std::string> env;
    env["OPENCODE_CONFIG_DIR"] = tab.string();
    if (compact.size() <= kMaxConfigEnvBytes)
        env["OPENCODE_CONFIG_CONTENT"] = compact;
    else
        log::at(log::Level::Warn, kTarget,
                "[Opencode] session_id:{} config too large for env bytes:{} max:{} — relying on config dir only", sid,
                compact.size(), kMaxConfigEnvBytes);
    env["OPENCODE_MANAGED_BY_HOST"] = "1";
    env["OPENCODE_DISABLE_AUTOUPDATE"] = "1";
    if (bins.ovx_bin && bins.ovx_bin->has_parent_path()) env["PATH"] = path_with_tool(bins.ovx_bin->parent_path());
    if (!identity) return env;
    env["OVX_API_KEY"] = identity->api_key;
    env["OVX_BASE_URL"] = identity->base_url;
    env["OVX_DISABLE_AUTO_UPDATE"] = "1";
    if (paths)
        if (auto cfg = ovx_config_path(*paths)) env["OVX_CONFIG"] = cfg->string();
    env["OPENCODE_DISABLE_MODELS_FETCH"] = "1";
    env["OPENCODE_DISABLE_FILETIME_CHECK"] = "1";
    return env;
}

}  // namespace

rt::Task<OpencodeResult<TuiLaunchSpec>> prepare_tui(std::shared_ptr<AuthService> auth, std::shared_ptr<Paths> paths,
                                                    std::optional<McpEndpoint> mcp, PrepareRequest req) {
    const auto& sid = req.session_id;
    auto runtime = co_await rt::spawn_blocking(guarded_extract);
    if (!runtime) co_return std::unexpected(std::move(runtime.error()));
    if (!*runtime)
        co_return std::unexpected(
            OpencodeServiceError{OpencodeServiceError::Kind::Runtime, runtime->error().display()});
    const OpencodeRuntimePaths bins = **runtime;

    auto tab = tabs_dir(sid);
    if (!tab) co_return std::unexpected(std::move(tab.error()));
    if (auto st = make_dirs(*tab); !st) co_return std::unexpected(OpencodeServiceError::io(st.error()));

    std::string cwd;
    if (req.workspace_path) {
        cwd = *req.workspace_path;
    } else {
        auto def = default_workspace_path();
        if (!def)
            co_return std::unexpected(
                OpencodeServiceError::io("default workspace path unavailable: " + def.error().display()));
        cwd = def->string();
    }
    if (auto st = make_dirs(cwd); !st) co_return std::unexpected(OpencodeServiceError::io(st.error()));

    std::optional<OvxCredentials> identity;
    auto token = co_await token_mint(auth);
    if (!token) {
        log::at(log::Level::Info, kTarget, "[Opencode] Identity unavailable session_id:{} error:{}", sid,
                token.error().display());
    } else {
        identity = OvxCredentials{*token, auth->api_origin().value_or(auth->default_origin())};
    }
    const auto account = auth->tarsel_id();
    auto settings = parse_settings(req.workspace_settings_json, sid);
    if (identity && (!auth->api_context() || auth->tarsel_id() != account)) {
        log::at(log::Level::Warn, kTarget,
                "[Opencode] Auth session changed during launch, dropping identity session_id:{}", sid);
        identity.reset();
    }
    auto compact = write_opencode_json(*tab, settings, mcp, sid);

    TuiLaunchSpec spec;
    spec.env = launch_env(*tab, compact, bins, identity, paths.get(), sid);
    log::at(log::Level::Info, kTarget, "[Opencode] prepare_tui session_id:{} binary:{} cwd:{} env_keys:{} ovx:{}", sid,
            bins.orvcode_bin.string(), cwd, spec.env.size(), identity ? "yes" : "no");
    if (req.resume) {
        auto lookup = [cwd]() -> std::optional<std::string> {
            try {
                return last_agent_session(cwd);
            } catch (const std::exception&) {
                return std::nullopt;
            }
        };
        if (auto found = co_await rt::spawn_blocking(std::move(lookup)); found && !found->empty()) {
            log::at(log::Level::Info, kTarget, "[Opencode] prepare_tui session_id:{} resume orvcode_session:{}", sid,
                    *found);
            spec.args = {"--session", *found};
        }
    }
    spec.binary_path = utf8::decode_lossy(bins.orvcode_bin.string());
    spec.cwd = utf8::decode_lossy(cwd);
    co_return spec;
}

// ---- clean-up ----

Status remove_tab_dir(const fs::path& dir, const std::string& sid, CleanupTimings timings) {
    std::string last;
    for (int attempt = 1; attempt <= timings.attempts; ++attempt) {
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(dir, ec)) || ec) return {};
        fs::remove_all(dir, ec);
        if (!ec) {
            log::at(log::Level::Info, kTarget, "[Opencode] cleanup_session session_id:{} removed:{} attempt:{}", sid,
                    dir.string(), attempt);
            return {};
        }
        last = io_error_text(ec);
        if (attempt < timings.attempts) {
            log::at(log::Level::Debug, kTarget,
                    "[Opencode] cleanup_session session_id:{} attempt:{} remove failed (retrying): {}", sid, attempt,
                    last);
            std::this_thread::sleep_for(timings.delay);
        }
    }
    log::at(log::Level::Warn, kTarget,
            "[Opencode] cleanup_session session_id:{} gave up after attempts:{} (kept stale): {}", sid,
            timings.attempts, last);
    return fail(fmt::format("cleanup_session for {} gave up after {} attempts: {}", sid, timings.attempts, last));
}

rt::Task<OpencodeResult<void>> cleanup_session(std::string session_id, CleanupTimings timings) {
    auto dir = tabs_dir(session_id);
    if (!dir) co_return std::unexpected(std::move(dir.error()));
    auto work = [d = *dir, session_id, timings]() -> Status {
        try {
            return remove_tab_dir(d, session_id, timings);
        } catch (const std::exception& e) {
            return fail(std::string("cleanup_session join failed: ") + e.what());
        }
    };
    auto removed = co_await rt::spawn_blocking(std::move(work));
    if (!removed) co_return std::unexpected(OpencodeServiceError::io(removed.error()));
    co_return OpencodeResult<void>{};
}

// ---- the command-line tool ----

std::optional<fs::path> ovx_config_path(const Paths& paths) {
    if (!paths.current_account_id()) return std::nullopt;
    return paths.user_data_dir() / "ovx-cli" / "config.json";
}

std::vector<std::pair<std::string, std::string>> agent_env(const OvxCredentials& creds, const Paths& paths) {
    std::vector<std::pair<std::string, std::string>> env{{"OVX_API_KEY", creds.api_key},
                                                         {"OVX_BASE_URL", creds.base_url},
                                                         {"OVX_DISABLE_AUTO_UPDATE", "1"},
                                                         {"NO_COLOR", "1"}};
    if (auto cfg = ovx_config_path(paths)) {
        std::error_code ec;
        fs::create_directories(cfg->parent_path(), ec);
        env.emplace_back("OVX_CONFIG", cfg->string());
    }
    return env;
}

rt::Task<OvxOutcome> run_ovx(fs::path ovx, std::vector<std::string> args, OvxCredentials creds,
                             std::shared_ptr<Paths> paths, std::chrono::seconds limit) {
    auto work = [ovx = std::move(ovx), args = std::move(args), creds = std::move(creds), paths, limit]() -> OvxOutcome {
        auto env = paths ? agent_env(creds, *paths) : std::vector<std::pair<std::string, std::string>>{};
        try {
            auto run = platform::run_group_killed_at_limit(ovx, args, env, limit);
            if (!run) return {OvxOutcome::Kind::StartFailed, run.error()};
            if (std::holds_alternative<platform::ChildKilled>(*run)) return {OvxOutcome::Kind::TimedOut, {}};
            auto& done = std::get<platform::ChildFinished>(*run);
            return {OvxOutcome::Kind::Exited, {}, done.exit_code, std::move(done.out), std::move(done.err)};
        } catch (const std::exception& e) {
            return {OvxOutcome::Kind::WaitFailed, e.what()};
        }
    };
    co_return co_await rt::spawn_blocking(std::move(work));
}

bool report_rejected_key(AuthService& auth, const OvxCredentials& creds, std::string_view err,
                         const std::string& session_id) {
    auto text = utf8::decode_lossy(err);
    if (text.find("HTTP 401") == std::string::npos) return false;
    bool cleared = auth_service::invalidate_ovx_token(auth, creds.api_key);
    log::at(log::Level::Warn, kTarget, "[Opencode] Ovx key rejected by server session_id:{} cache_cleared:{}",
            session_id, cleared ? "true" : "false");
    return cleared;
}

std::optional<json::Value> read_json_file(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::nullopt;
    std::stringstream ss;
    ss << f.rdbuf();
    auto text = ss.str();
    if (!utf8::is_valid(text)) return std::nullopt;
    auto v = json::parse_strict(text);
    if (!v) return std::nullopt;
    return *v;
}

}  // namespace opencode_service
}  // namespace orv
