#include "services/vscode/config_files.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/json.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "filelog/log.hpp"
#include "paths/paths.hpp"

namespace orv::vscode_service {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "orvantix_terminal::services::vscode";
constexpr std::string_view kSetting = "remote.SSH.remotePlatform";

std::string create_error(const fs::path& dir, const std::error_code& ec) {
    return fmt::format("create {} failed: {}", dir.string(), os_error_text(ec.value()));
}

Status create_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(create_error(dir, ec));
    return {};
}

// Replaces a user's file whole: through a temporary file beside the file a link leads to, so the link stays,
// with the old file's mode (or `fresh_mode` for a new one).
Status replace_user_file(const fs::path& path, std::string_view text, unsigned fresh_mode) {
    std::error_code ec;
    fs::path target = fs::exists(path, ec) ? fs::canonical(path, ec) : path;
    if (ec) target = path;
    unsigned mode = fresh_mode;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
    auto written = write_file_atomic(target, text, mode);
    if (!written) return fail(fmt::format("write {} failed: {}", path.string(), written.error()));
    return {};
}

bool is_username_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._@\\").find(c) != std::string_view::npos;
}

// A path written between double quotes in ssh_config must not end the quoting or the line.
Status check_config_path(const fs::path& p) {
    const auto s = p.string();
    if (s.find_first_of("\"\n\r") != std::string::npos)
        return fail(fmt::format("unsupported path for ssh_config: {}", text::debug_quoted(s)));
    return {};
}

std::string alias_block(std::string_view alias, std::uint16_t port, std::string_view user, const fs::path& key,
                        const fs::path& known_hosts, std::string_view host_key_alias) {
    return fmt::format(
        "# BEGIN orvterminal {0}\nHost {0}\n  HostName 127.0.0.1\n  Port {1}\n  User {2}\n  IdentityFile \"{3}\"\n"
        "  IdentitiesOnly yes\n  UserKnownHostsFile \"{4}\"\n  HostKeyAlias {5}\n"
        "  StrictHostKeyChecking accept-new\n  ConnectTimeout 15\n# END orvterminal {0}\n",
        alias, port, user, key.string(), known_hosts.string(), host_key_alias);
}

std::string replace_block(const std::string& text, std::string_view alias, const std::string& block) {
    const auto begin = fmt::format("# BEGIN orvterminal {}\n", alias);
    const auto end = fmt::format("# END orvterminal {}\n", alias);
    if (auto b = text.find(begin); b != std::string::npos)
        if (auto e = text.find(end, b); e != std::string::npos)
            return text.substr(0, b) + block + text.substr(e + end.size());
    if (text.empty()) return block;
    return text + (text.ends_with('\n') ? "" : "\n") + "\n" + block;
}

std::optional<fs::path> home_dir() {
    for (const char* name : {"HOME", "USERPROFILE"})
        if (const char* v = std::getenv(name); v && *v) return fs::path(v);
    return std::nullopt;
}

// The user's ~/.ssh, made 0700 as OpenSSH makes it when it is missing; an existing one is left as it is.
Status ensure_ssh_dir(const fs::path& ssh_dir) {
    if (::mkdir(ssh_dir.c_str(), 0700) == 0 || errno == EEXIST) return {};
    if (errno != ENOENT) return fail(create_error(ssh_dir, std::error_code(errno, std::generic_category())));
    if (auto made = create_dirs(ssh_dir.parent_path()); !made) return made;
    if (::mkdir(ssh_dir.c_str(), 0700) == 0 || errno == EEXIST) return {};
    return fail(create_error(ssh_dir, std::error_code(errno, std::generic_category())));
}

Status include_managed(const fs::path& managed) {
    auto home = home_dir();
    if (!home) return fail("cannot resolve home directory");
    const auto ssh_dir = *home / ".ssh";
    if (auto made = ensure_ssh_dir(ssh_dir); !made) return made;
    const auto config = ssh_dir / "config";
    auto text = read_optional(config);
    if (!text) return fail(std::move(text.error()));
    auto next = insert_include(*text, fmt::format("Include \"{}\"", managed.string()));
    if (!next) return {};
    if (auto w = replace_user_file(config, *next, 0600); !w) return w;
    log::at(log::Level::Info, kTarget, "[VSCode] include added config:{} managed:{}", config.string(),
            managed.string());
    return {};
}

std::string flavour_dir(const fs::path& cli) {
    const auto s = cli.string();
    if (s.find("Insiders") != std::string::npos) return "Code - Insiders";
    if (s.find("VSCodium") != std::string::npos) return "VSCodium";
    return "Code";
}

std::string quoted(std::string_view s) { return fmt::format("\"{}\"", s); }

std::size_t count_of(std::string_view text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The new text with the alias's entry spliced into the existing setting object, or the error.
Result<std::string> splice_alias(std::string text, const json::Value& object, std::string_view alias,
                                 std::string_view platform) {
    if (count_of(text, quoted(kSetting)) != 1) return fail("ambiguous remote.SSH.remotePlatform occurrences");
    auto b = text.find('{', text.find(quoted(kSetting)));
    if (b == std::string::npos) return fail("malformed remotePlatform object");
    if (!object.contains(std::string(alias))) {
        const auto piece = fmt::format(" {}: {}{}", quoted(alias), quoted(platform), object.empty() ? " " : ",");
        return text.insert(b + 1, piece);
    }
    auto at = text.find(quoted(alias), b);
    if (at == std::string::npos) return fail("alias entry not found textually");
    auto colon = text.find(':', at + alias.size() + 2);
    if (colon == std::string::npos) return fail("malformed alias entry");
    auto open = text.find('"', colon + 1);
    if (open == std::string::npos) return fail("malformed alias value");
    auto close = text.find('"', open + 1);
    if (close == std::string::npos) return fail("malformed alias value");
    return text.replace(open + 1, close - open - 1, platform);
}

Result<std::string> spliced_settings(const std::string& text, std::string_view alias, std::string_view platform) {
    if (utf8::is_blank(text))
        return fmt::format("{{\n  {}: {{\n    {}: {}\n  }}\n}}\n", quoted(kSetting), quoted(alias), quoted(platform));
    auto root = json::parse_strict(text);
    if (!root) return fail(fmt::format("settings.json is not plain JSON (comments?): {}", root.error()));
    if (!root->is_object()) return fail("settings.json root is not an object");
    auto it = root->find(std::string(kSetting));
    Result<std::string> next = fail("");
    if (it != root->end()) {
        if (!it->is_object()) return fail("remote.SSH.remotePlatform is not an object");
        next = splice_alias(text, *it, alias, platform);
    } else {
        auto b = text.find('{');
        if (b == std::string::npos) return fail("settings.json has no root object");
        const auto piece = fmt::format(" {}: {{ {}: {} }}{}", quoted(kSetting), quoted(alias), quoted(platform),
                                       root->empty() ? " " : ",");
        next = text.substr(0, b + 1) + piece + text.substr(b + 1);
    }
    if (!next) return next;
    auto again = json::parse_strict(*next);
    if (!again) return fail(fmt::format("spliced settings.json failed to re-parse: {}", again.error()));
    const auto* entry = again->contains(std::string(kSetting)) ? &(*again)[std::string(kSetting)] : nullptr;
    if (!entry || !entry->is_object() || !entry->contains(std::string(alias)) ||
        (*entry)[std::string(alias)] != json::Value(std::string(platform)))
        return fail("spliced settings.json failed verification");
    return next;
}

bool already_seeded(const std::string& text, std::string_view alias, std::string_view platform) {
    if (utf8::is_blank(text)) return false;
    auto root = json::parse_strict(text);
    if (!root || !root->is_object() || !root->contains(std::string(kSetting))) return false;
    const auto& entry = (*root)[std::string(kSetting)];
    return entry.is_object() && entry.contains(std::string(alias)) &&
           entry[std::string(alias)] == json::Value(std::string(platform));
}

}  // namespace

std::mutex& config_lock() {
    static std::mutex m;
    return m;
}

std::string sanitize_id(std::string_view id) {
    std::string out;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < id.size() && chars < 24; ++chars) {
        const auto cp = utf8::decode(id, i);
        const auto c = cp.value;
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            out.push_back(static_cast<char>(c));
        else if (c >= 'A' && c <= 'Z')
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        else
            out.push_back('-');
        i += cp.len ? cp.len : 1;
    }
    return out.empty() ? "x" : out;
}

Result<std::string> read_optional(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec) && !ec) return std::string();
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(fmt::format("read {} failed: {}", path.string(), os_error_text(errno)));
    std::ostringstream s;
    s << in.rdbuf();
    auto text = s.str();
    if (!utf8::is_valid(text))
        return fail(fmt::format("read {} failed: stream did not contain valid UTF-8", path.string()));
    return text;
}

std::optional<std::string> insert_include(std::string_view text, std::string_view include_line) {
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    const bool bom = text.starts_with(kBom);
    if (bom) text.remove_prefix(kBom.size());
    for (std::string_view rest = text;;) {
        auto nl = rest.find('\n');
        auto piece = rest.substr(0, nl);
        while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t' || piece.front() == '\r'))
            piece.remove_prefix(1);
        while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t' || piece.back() == '\r'))
            piece.remove_suffix(1);
        if (piece == include_line) return std::nullopt;
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    std::string out(bom ? kBom : "");
    out += include_line;
    out += '\n';
    if (!text.empty()) {
        out += '\n';
        out += text;
    }
    return out;
}

Result<std::string> write_ssh_alias(const fs::path& dir, std::string_view record_id, std::string_view host_key_id,
                                    std::uint16_t port, std::string_view username) {
    bool ok = !username.empty() && username.size() <= 64;
    for (char c : username) ok = ok && is_username_char(c);
    if (!ok) return fail(fmt::format("unsupported ssh username: {}", text::debug_quoted(username)));
    const auto alias = "ot-vscode-" + sanitize_id(record_id);
    const auto managed = dir / "ssh_config", key = dir / "id_ed25519", known = dir / "known_hosts";
    for (const auto& p : {managed, key, known})
        if (auto checked = check_config_path(p); !checked) return fail(std::move(checked.error()));
    if (auto made = create_dirs(dir); !made) return fail(std::move(made.error()));
    const auto block = alias_block(alias, port, username, key, known, "orvterminal-" + sanitize_id(host_key_id));
    std::lock_guard l(config_lock());
    auto text = read_optional(managed);
    if (!text) return fail(std::move(text.error()));
    if (auto w = write_private_file_atomic(managed, replace_block(*text, alias, block)); !w)
        return fail(fmt::format("write {} failed: {}", managed.string(), w.error()));
    if (auto included = include_managed(managed); !included) return fail(std::move(included.error()));
    return alias;
}

Result<fs::path> settings_path(const fs::path& cli) {
    fs::path base;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/')
        base = xdg;
    else if (auto home = home_dir())
        base = *home / ".config";
    else
        return fail("cannot resolve VS Code settings path");
    return base / flavour_dir(cli) / "User" / "settings.json";
}

Result<bool> seed_remote_platform(const fs::path& cli, std::string_view alias, std::string_view platform) {
    auto path = settings_path(cli);
    if (!path) return fail(std::move(path.error()));
    std::lock_guard l(config_lock());
    auto read = read_optional(*path);
    if (!read) return fail(std::move(read.error()));
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    const bool bom = std::string_view(*read).starts_with(kBom);
    const std::string text = bom ? read->substr(kBom.size()) : *read;
    if (platform != "linux" && platform != "macOS" && platform != "windows")
        return fail(fmt::format("unsupported remote platform: {}", text::debug_quoted(platform)));
    bool alias_ok = !alias.empty();
    for (char c : alias) alias_ok = alias_ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
    if (!alias_ok) return fail(fmt::format("unsupported alias: {}", text::debug_quoted(alias)));
    if (already_seeded(text, alias, platform)) return false;
    auto next = spliced_settings(text, alias, platform);
    if (!next) return fail(std::move(next.error()));
    if (auto made = create_dirs(path->parent_path()); !made) return fail(std::move(made.error()));
    if (auto w = replace_user_file(*path, (bom ? std::string(kBom) : std::string()) + *next, 0644); !w)
        return fail(std::move(w.error()));
    log::at(log::Level::Info, kTarget, "[VSCode] remotePlatform seeded alias:{} platform:{} settings:{}", alias,
            platform, path->string());
    return true;
}

}  // namespace orv::vscode_service
