/*
 * Fills the configuration markers in a session's start-up script, for opencode or for pi, before
 * the script is run. `session_bootstrap` leaves a script without markers alone; otherwise it looks
 * for a launch record that grants consent, and the record's kind decides which configuration is
 * fetched. Both routes get a token, fetch with it, and fetch once more if `remint_if_rejected`
 * swapped the token. The pi route also reads the host's own models and settings and merges the
 * generated ones over them, so the user's other entries survive. Where consent or configuration is
 * lacking, the markers become `{}` and a notice goes back with the script.
 */
#include "services/agents/ovx_bootstrap.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "filelog/log.hpp"
#include "services/auth/auth_service.hpp"
#include "services/auth/auth_token.hpp"
#include "services/ssh/ssh_exec.hpp"
#include "services/store/database.hpp"
#include "services/vault_crypto/vault_bytes.hpp"

namespace orv::ovx_bootstrap {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "orvantix_terminal::services::ovx_bootstrap";

template <typename... Args>
void warn(const std::string& sid8, fmt::format_string<Args...> f, Args&&... args) {
    log::at(log::Level::Warn, kTarget, "[OvxBootstrap] [{}] {}", sid8, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void info(const std::string& sid8, fmt::format_string<Args...> f, Args&&... args) {
    log::at(log::Level::Info, kTarget, "[OvxBootstrap] [{}] {}", sid8, fmt::format(f, std::forward<Args>(args)...));
}

// Builds the result in a second string, so text put in is not searched again: a value that happens
// to contain the marker is not expanded. Replacing "M" by "{}" in "aMb" appends "a" and "{}",
// moves `pos` to 2, then appends the tail "b". `from` must not be empty, or `pos` would never move
// on.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, pos)) {
        out.append(s, pos, at - pos);
        out.append(to);
        pos = at + from.size();
    }
    // A match moves `pos` past at least one character, so 0 here means there was none and `s`
    // stays as it is.
    if (pos == 0) return;
    out.append(s, pos, std::string::npos);
    s = std::move(out);
}

bool contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

// Strict on type: a missing key, the string "true" or the number 1 all count as false, so a
// malformed record cannot turn a launch flag or consent on.
bool is_true(const json::Value& o, std::string_view key) {
    auto it = o.find(key);
    return it != o.end() && it->is_boolean() && it->get<bool>();
}
bool string_equals(const json::Value& o, std::string_view key, std::string_view want) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

// A missing status is kept apart from a number in the error text: 3 gives "Some(3)", no status
// gives "None".
std::string status_text(const std::optional<std::uint32_t>& status) {
    return status ? fmt::format("Some({})", *status) : std::string("None");
}

// Base64 of the UTF-16LE form of an ASCII text.
std::string utf16le_base64(std::string_view ascii) {
    std::vector<std::uint8_t> bytes;
    for (char c : ascii) {
        // Low byte first, then a zero high byte: "A" becomes 41 00. This holds for ASCII alone; a
        // multi-byte UTF-8 character would come out as several wrong ones.
        bytes.push_back(static_cast<std::uint8_t>(c));
        bytes.push_back(0);
    }
    return vault::base64_encode(bytes);
}

std::string text_or_none(const std::optional<std::string>& v) { return v ? *v : std::string("none"); }

}  // namespace

// The exit codes are read by `probe_pi_file`: 3 says the file is not there, 1 that it could not be
// read. The bytes go to the raw output stream, so the console's encoding does not alter them.
// `file_name` lands inside a single-quoted PowerShell string and so must hold no single quote; the
// doubled braces are `fmt` escapes for single ones.
std::string windows_probe(std::string_view file_name) {
    return fmt::format(
        "$f = Join-Path $env:USERPROFILE '.pi\\agent\\{}'\n"
        "if (-not (Test-Path -LiteralPath $f)) {{ exit 3 }}\n"
        "try {{ $b = [IO.File]::ReadAllBytes($f); $o = [Console]::OpenStandardOutput(); $o.Write($b, 0, $b.Length); "
        "$o.Flush(); exit 0 }} catch {{ exit 1 }}\n",
        file_name);
}

// A platform that is not known counts as not Windows, so `run_host_script` then picks `sh`.
bool is_windows_platform(const std::optional<std::string>& platform) {
    // Unicode lower-casing maps no letter outside ASCII onto the letters of "windows".
    return platform && contains(text::ascii_lower(*platform), "windows");
}

// The script itself is not part of the command line: `sh -s` reads it from standard input, which
// spares it any quoting. For Windows the reader is passed as base64, which has no quotes or spaces
// for the shell in between to interpret.
std::string run_host_script(const std::optional<std::string>& platform) {
    if (!is_windows_platform(platform)) return "sh -s";
    return std::string(kPowerShellPrefix) + utf16le_base64(kStdinReader);
}

// Both ids must match, and `ovx_auth` must be true with `launch_claude` not true. The order of the
// tests settles records with several flags: opencode with pi gives Opencode, codex with pi gives
// nothing. A record passed over does not end the search, so a later one with the same ids can
// still answer.
std::optional<LaunchKind> find_launch_kind(std::string_view records, std::string_view record_id,
                                           std::string_view host_id) {
    auto doc = json::parse_strict(records);
    // Records that cannot be parsed give no kind, which `session_bootstrap` treats as consent not
    // given.
    if (!doc || !doc->is_array()) return std::nullopt;
    for (const auto& e : *doc) {
        if (!e.is_object() || !string_equals(e, "id", record_id) || !string_equals(e, "host_id", host_id)) continue;
        if (is_true(e, "launch_claude") || !is_true(e, "ovx_auth")) continue;
        if (is_true(e, "launch_opencode")) return LaunchKind::Opencode;
        if (is_true(e, "launch_orvcode")) return LaunchKind::Orvcode;
        if (is_true(e, "launch_codex")) continue;
        if (is_true(e, "launch_pi")) return LaunchKind::Pi;
    }
    return std::nullopt;
}

// ---- the host's pi files ----

rt::Task<ExistingFile> probe_pi_file(RemoteTarget target, std::string probe) {
    auto run = co_await exec_script(target.ssh, target.session_id, target.command_line, std::move(probe),
                                    std::chrono::duration_cast<std::chrono::milliseconds>(kProbeLimit),
                                    OutputLimit::fail_above(kProbeCap));
    if (!run) co_return fail(std::move(run.error()));
    // Only status 3 means "no such file". Any other failure, a missing status included, is an
    // error, because taking an unreadable file for an absent one would make the merge leave out
    // the user's entries.
    if (run->exit_status == 3u) co_return std::optional<std::string>{};
    if (run->exit_status != 0u) co_return fail("read exit_status:" + status_text(run->exit_status));
    auto text = exec_output_text(run->output);
    // A blank file counts as absent; handed on as text, it would fail to parse and block the whole
    // configuration.
    if (utf8::is_blank(text)) co_return std::optional<std::string>{};
    co_return std::optional<std::string>(std::move(text));
}

// The local counterpart of `probe_pi_file`, with the same three answers: the text, nothing for an
// absent or blank file, or an error. Only ENOENT counts as absent; a file that exists but may not
// be opened is an error.
ExistingFile read_local_pi_file(const fs::path& home, std::string_view relative) {
    const auto path = home / relative;
    auto failed = [&](int err) { return fail(fmt::format("read {} failed: {}", relative, os_error_text(err))); };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return failed(errno);
    }
    std::string text;
    char buf[65536];
    for (;;) {
        const auto n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        // A read interrupted by a signal has lost nothing and is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, since `close` may overwrite `errno`.
            const int err = errno;
            ::close(fd);
            return failed(err);
        }
        break;
    }
    ::close(fd);
    if (!utf8::is_valid(text)) return fail(fmt::format("read {} failed: stream did not contain valid UTF-8", relative));
    if (utf8::is_blank(text)) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(text));
}

// No text is a success without a document, while text that does not parse is an error:
// `configure_pi` then hands out no documents rather than ones that lack what the user had.
Result<std::optional<json::Value>> parse_existing_pi_config(const std::optional<std::string>& text) {
    if (!text) return std::optional<json::Value>{};
    auto v = json::parse_strict(*text);
    if (!v) return fail("existing pi config unparsable: " + v.error());
    return std::optional<json::Value>(std::move(*v));
}

// Merges by provider name, one level deep. With providers a and b on the host and b and c
// generated, the result has the host's a and the generated b and c; the generated b replaces the
// old one whole, its fields are not mixed. Other top-level keys of the host's document are kept.
json::Value merge_pi_models(const std::optional<json::Value>& existing, const json::Value& generated) {
    json::Value doc = existing && existing->is_object() ? *existing : json::Value::object();
    json::Value providers = json::Value::object();
    if (auto it = doc.find("providers"); it != doc.end() && it->is_object()) providers = *it;
    // A generated document that is not an object, or has no `providers` object, adds nothing.
    if (auto it = generated.is_object() ? generated.find("providers") : generated.end();
        generated.is_object() && it != generated.end() && it->is_object())
        for (auto& [name, entry] : it->items()) providers[name] = entry;
    doc["providers"] = std::move(providers);
    return doc;
}

// Merges top-level keys only, the generated value winning: {"a":{"x":1},"b":2} with {"a":{"y":3}}
// gives {"a":{"y":3},"b":2}, so the nested x is gone.
json::Value merge_pi_settings(const std::optional<json::Value>& existing, const json::Value& generated) {
    json::Value doc = existing && existing->is_object() ? *existing : json::Value::object();
    if (generated.is_object())
        for (auto& [name, value] : generated.items()) doc[name] = value;
    return doc;
}

// ---- marker values ----

std::string shell_safe_json(std::string_view json_text) {
    std::string out;
    out.reserve(json_text.size());
    for (char c : json_text) {
        // Outside strings JSON has none of these, so the escapes keep the document as it was.
        if (c == '\'')
            out += "\\u0027";
        else if (c == '`')
            out += "\\u0060";
        else if (c == '$')
            out += "\\u0024";
        else
            out += c;
    }
    return out;
}

std::string marker_text(const json::Value& doc) { return shell_safe_json(json::compact(doc)); }

// Answers the notice to show, or nothing when the configuration went in. The marker is replaced on
// both paths, with `{}` as the fallback so that valid JSON stands in its place. The notice tells
// consent withheld from consent given but no configuration to be had.
std::optional<std::string> apply_opencode_config(std::string& script, bool consent,
                                                 const std::optional<std::string>& config) {
    if (consent && config) {
        replace_all(script, kOpencodeMarker, shell_safe_json(*config));
        return std::nullopt;
    }
    replace_all(script, kOpencodeMarker, "{}");
    return std::string(consent ? kOpencodeUnavailableNotice : kConsentOffNotice);
}

// The models and settings go in together or not at all, so the script never gets one without the
// other.
std::optional<std::string> apply_pi_config(std::string& script, bool consent,
                                           const std::optional<std::pair<std::string, std::string>>& docs) {
    if (consent && docs) {
        replace_all(script, kPiModelsMarker, shell_safe_json(docs->first));
        replace_all(script, kPiSettingsMarker, shell_safe_json(docs->second));
        return std::nullopt;
    }
    replace_all(script, kPiModelsMarker, "{}");
    replace_all(script, kPiSettingsMarker, "{}");
    return std::string(consent ? kPiUnavailableNotice : kConsentOffNotice);
}

// Completes `apply_opencode_config` (true) or `apply_pi_config` (false): after the pair, none of
// the three markers is left in the script as plain text.
void blank_other_markers(std::string& script, bool opencode_applied) {
    if (opencode_applied) {
        replace_all(script, kPiModelsMarker, "{}");
        replace_all(script, kPiSettingsMarker, "{}");
    } else {
        replace_all(script, kOpencodeMarker, "{}");
    }
}

// ---- token and configuration ----

namespace {

// Turns the typed error into text, the form in which `remint_if_rejected` can also write a later
// failure back into the same variable.
Result<std::string> token_result(const TokenResult& t) {
    if (t) return *t;
    return fail(t.error().display());
}

std::string base_url_of(const AuthService& auth) { return auth.api_origin().value_or(auth.default_origin()); }

// Shared by the helpers below, which hold it by reference while suspended. That works because
// `session_bootstrap` owns it and awaits them before it returns.
struct Prep {
    BootstrapContext ctx;
    std::string sid8;
    std::string record;
};

rt::Task<std::optional<std::string>> opencode_config(Prep& p, LaunchKind kind) {
    auto& auth = p.ctx.agents.auth;
    auto minted = co_await auth_service::ensure_ovx_token(auth);
    auto token = token_result(minted);
    const auto base = base_url_of(*auth);
    std::optional<std::string> config;
    if (token) {
        OvxCredentials creds{*token, base};
        config = co_await opencode_service::server_config_for_launch(p.ctx.agents, creds, p.sid8, kind);
    }
    // Asked after the fetch, so that a key marked rejected by then is noticed. The fetch is
    // repeated once at most, and its result replaces the first, even when it is empty.
    const bool reminted = co_await remint_if_rejected(auth, token, p.sid8);
    if (reminted) {
        OvxCredentials creds{*token, base};
        config = co_await opencode_service::server_config_for_launch(p.ctx.agents, creds, p.sid8, kind);
    }
    // A failed re-mint leaves its error in `token`, so this covers that case as well as a first
    // mint that failed.
    if (!token) {
        warn(p.sid8, "ovx token unavailable for bootstrap error:{}", token.error());
        co_return std::nullopt;
    }
    if (!config) {
        warn(p.sid8, "ovx catalog unavailable for bootstrap record:{}", p.record);
        co_return std::nullopt;
    }
    info(p.sid8, "ovx config substituted record:{} agent:{}", p.record, launch_kind_name(kind));
    co_return config;
}

rt::Task<std::optional<PiConfigBundle>> pi_bundle(Prep& p) {
    auto& auth = p.ctx.agents.auth;
    auto minted = co_await auth_service::ensure_ovx_token(auth);
    auto token = token_result(minted);
    const auto base = base_url_of(*auth);
    std::optional<PiConfigBundle> bundle;
    if (!token) {
        warn(p.sid8, "ovx token unavailable for pi bootstrap error:{}", token.error());
    } else {
        OvxCredentials creds{*token, base};
        bundle = co_await opencode_service::run_init_pi(p.ctx.agents, creds, p.sid8);
    }
    // Answers false at once when there is no token, so `*token` below is read only when one is
    // held.
    const bool reminted = co_await remint_if_rejected(auth, token, p.sid8);
    if (reminted) {
        OvxCredentials creds{*token, base};
        bundle = co_await opencode_service::run_init_pi(p.ctx.agents, creds, p.sid8);
    }
    if (!bundle) warn(p.sid8, "ovx pi bundle unavailable for bootstrap record:{}", p.record);
    co_return bundle;
}

// The host's existing models and settings documents, or the first error.
using ExistingDocs = std::pair<std::optional<json::Value>, std::optional<json::Value>>;

// One unparsable document fails the pair, the models' error being given first.
Result<ExistingDocs> parse_both(const std::optional<std::string>& models, const std::optional<std::string>& settings) {
    auto m = parse_existing_pi_config(models);
    if (!m) return fail(std::move(m.error()));
    auto s = parse_existing_pi_config(settings);
    if (!s) return fail(std::move(s.error()));
    return std::make_pair(std::move(*m), std::move(*s));
}

// This machine's files under $HOME (the profile folder of a desktop session).
Result<ExistingDocs> local_pi_files() {
    // No home folder is an error, not "no files": what the user already has is then unknown and
    // must not be merged as if empty.
    const char* home = std::getenv("HOME");
    if (home == nullptr || !utf8::is_valid(home)) return fail("HOME not set");
    auto models = read_local_pi_file(home, kModelsPath);
    if (!models) return fail(std::move(models.error()));
    auto settings = read_local_pi_file(home, kSettingsPath);
    if (!settings) return fail(std::move(settings.error()));
    return parse_both(*models, *settings);
}

// The host's existing models and settings documents, or the first error.
rt::Task<Result<ExistingDocs>> existing_pi_files(const BootstrapTarget& target) {
    // A target that is not remote is this machine, whose files are read directly without a probe.
    const auto* remote = std::get_if<RemoteTarget>(&target);
    if (!remote) co_return local_pi_files();
    // The probes run one after the other, and a failure of the first spares the host the second.
    std::string models_probe = remote->windows ? windows_probe("models.json") : std::string(kPosixModelsProbe);
    auto models = co_await probe_pi_file(*remote, std::move(models_probe));
    if (!models) co_return fail(std::move(models.error()));
    std::string settings_probe = remote->windows ? windows_probe("settings.json") : std::string(kPosixSettingsProbe);
    auto settings = co_await probe_pi_file(*remote, std::move(settings_probe));
    if (!settings) co_return fail(std::move(settings.error()));
    co_return parse_both(*models, *settings);
}

// Runs only once consent is found, hence the fixed `true` below. The bundle comes first, so the
// host's files are not read when there is nothing to merge into them. `docs` is set only if both
// the bundle and the host's files were obtained; otherwise the script gets `{}` and the notice
// that pi's configuration is unavailable.
rt::Task<std::optional<std::string>> configure_pi(Prep& p, const BootstrapTarget& target, std::string& script) {
    auto bundle = co_await pi_bundle(p);
    std::optional<std::pair<std::string, std::string>> docs;
    if (bundle) {
        auto existing = co_await existing_pi_files(target);
        if (!existing) {
            warn(p.sid8, "ovx pi config read failed record:{} error:{}", p.record, existing.error());
        } else {
            auto models = merge_pi_models(existing->first, bundle->models);
            auto settings = merge_pi_settings(existing->second, bundle->settings);
            info(p.sid8, "ovx pi config substituted record:{}", p.record);
            docs = std::make_pair(json::compact(models), json::compact(settings));
        }
    }
    auto notice = apply_pi_config(script, true, docs);
    blank_other_markers(script, false);
    co_return notice;
}

}  // namespace

// True only when `token` now holds a different key, which tells the caller to fetch again. False
// covers the rest: no token, a token not rejected, a failed re-mint (its error is then in
// `token`), or the same key once more.
rt::Task<bool> remint_if_rejected(std::shared_ptr<AuthService> auth, Result<std::string>& token,
                                  const std::string& sid8) {
    if (!token || !auth_service::is_rejected_ovx_token(*auth, *token)) co_return false;
    info(sid8, "ovx key rejected, re-minting once");
    auto fresh = co_await auth_service::ensure_ovx_token(auth);
    if (!fresh) {
        token = fail(fresh.error().display());
        co_return false;
    }
    // The same key would only be rejected again, so a second fetch is not worth making.
    if (*fresh == *token) co_return false;
    token = std::move(*fresh);
    co_return true;
}

rt::Task<PreparedBootstrap> session_bootstrap(BootstrapContext ctx, BootstrapTarget target, std::string session_id,
                                              std::string script, std::optional<std::string> record_id,
                                              std::optional<std::string> record_host_id) {
    // Noted before any replacement, since the choice of notice further down still depends on which
    // markers the script came with.
    const bool opencode_marker = contains(script, kOpencodeMarker);
    const bool pi_markers = contains(script, kPiModelsMarker) || contains(script, kPiSettingsMarker);
    if (!opencode_marker && !pi_markers) co_return PreparedBootstrap{std::move(script), std::nullopt};
    Prep p{std::move(ctx), std::string(utf8::truncate(session_id, 8)), text_or_none(record_id)};
    std::optional<LaunchKind> kind;
    // Consent needs both ids, a database and a matching record. A failed or empty read of the
    // setting leaves `kind` unset, so trouble here withholds the configuration rather than giving
    // it out.
    if (record_id && record_host_id && p.ctx.db) {
        auto records = p.ctx.db->get_setting(kRecordsKey);
        if (records && *records) kind = find_launch_kind(**records, *record_id, *record_host_id);
    }
    PreparedBootstrap out{std::move(script), std::nullopt};
    if (!kind) {
        info(p.sid8, "ovx config delivery skipped reason:consent_absent record:{}", p.record);
        // A script with any pi marker takes the pi route, and `blank_other_markers` gets the
        // opposite flag to clear the rest. With only the opencode marker, `!pi_markers` is true
        // and the pi markers are the ones blanked.
        out.notice = pi_markers ? apply_pi_config(out.script, false, std::nullopt)
                                : apply_opencode_config(out.script, false, std::nullopt);
        blank_other_markers(out.script, !pi_markers);
        co_return out;
    }
    // From here the record's kind decides, not the markers found: Opencode and Orvcode share the
    // path below, and the kind is passed on to the configuration fetch.
    if (*kind == LaunchKind::Pi) {
        out.notice = co_await configure_pi(p, target, out.script);
        co_return out;
    }
    auto config = co_await opencode_config(p, *kind);
    out.notice = apply_opencode_config(out.script, true, config);
    blank_other_markers(out.script, true);
    co_return out;
}

}  // namespace orv::ovx_bootstrap
