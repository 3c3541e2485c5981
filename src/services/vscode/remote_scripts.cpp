#include "services/vscode/remote_scripts.hpp"

#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "services/vscode/code_cli.hpp"
#include "services/vscode/ordered_fields.hpp"

namespace orv {

namespace {

// Lines split at line feeds, one carriage return before each dropped, trimmed; an empty text has none.
std::vector<std::string_view> marker_lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(orv::text::trim(line));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// A decimal number with an optional leading "+" and nothing else, fitting in T.
template <typename T>
std::optional<T> parse_decimal(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    T v{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::vector<std::string_view> fields(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && text::is_ascii_space(s[i])) ++i;
        std::size_t j = i;
        while (j < s.size() && !text::is_ascii_space(s[j])) ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

bool is_address(std::string_view a) {
    if (a.empty() || a.size() > 64) return false;
    for (char c : a)
        if (text::hex_digit(c) < 0 && c != '.' && c != ':' && c != '%') return false;
    return true;
}

void read_sshd(std::string_view value, vscode_service::VscodeRemoteInfo& info) {
    auto f = fields(value);
    if (f.size() != 4 || !is_address(f[2])) return;
    auto port = parse_decimal<std::uint16_t>(f[3]);
    if (!port || *port == 0) return;
    info.sshd_addr = std::string(f[2]);
    info.sshd_port = *port;
}

}  // namespace

namespace vscode_service {

json::Ordered VscodeRemoteInfo::to_json() const {
    json::Ordered o;
    o["user"] = vscode::or_null(user);
    o["home"] = vscode::or_null(home);
    o["memTotalKb"] = vscode::or_null(mem_total_kb);
    o["sshdAddr"] = vscode::or_null(sshd_addr);
    o["sshdPort"] = vscode::or_null(sshd_port);
    o["osName"] = vscode::or_null(os_name);
    o["prepared"] = prepared;
    return o;
}

Result<std::string> prepare_script(std::string_view public_key) {
    auto key = check_public_key(public_key);
    if (!key) return key;
    return fmt::format(R"sh(set -u
OT_PUBKEY='{}'
mkdir -p "$HOME/.ssh" && chmod 700 "$HOME/.ssh"
touch "$HOME/.ssh/authorized_keys" && chmod 600 "$HOME/.ssh/authorized_keys"
grep -qF -- "$OT_PUBKEY" "$HOME/.ssh/authorized_keys" 2>/dev/null || printf '%s\n' "$OT_PUBKEY" >> "$HOME/.ssh/authorized_keys"
ot_key=''
if grep -qF -- "$OT_PUBKEY" "$HOME/.ssh/authorized_keys" 2>/dev/null; then ot_key=1; else
  echo "the key could not be added to $HOME/.ssh/authorized_keys" >&2; fi
echo "{}$(id -un)"
echo "{}$HOME"
echo "{}${{SSH_CONNECTION:-}}"
echo "{}$(uname -s 2>/dev/null || echo unknown)"
ot_mem_kb=''
if [ -r /proc/meminfo ]; then
  ot_mem_kb=$(awk '$1 == "MemTotal:" {{ print $2; exit }}' /proc/meminfo)
elif command -v sysctl >/dev/null 2>&1; then
  ot_bytes=$(sysctl -n hw.memsize 2>/dev/null || true)
  if [ -n "$ot_bytes" ]; then ot_mem_kb=$((ot_bytes / 1024)); fi
fi
echo "{}${{ot_mem_kb:-0}}"
if [ -z "$ot_key" ]; then exit 1; fi
echo "{}"
)sh",
                       *key, kUserMarker, kHomeMarker, kSshdMarker, kOsMarker, kMemMarker, kPreparedLine);
}

std::string stop_script() {
    return fmt::format(R"sh(set -u
ot_user=$(id -un)
ot_n=$(pgrep -u "$ot_user" -f '[.]vscode-server' 2>/dev/null | wc -l | tr -d '[:space:]')
pkill -u "$ot_user" -f '[.]vscode-server' 2>/dev/null || true
echo "{}${{ot_n:-0}}"
)sh",
                       kKilledMarker);
}

VscodeRemoteInfo parse_prepare_output(std::string_view output) {
    VscodeRemoteInfo info;
    for (auto line : marker_lines(output)) {
        auto value = [&](std::string_view marker) { return line.substr(marker.size()); };
        if (line.starts_with(kUserMarker)) {
            if (!value(kUserMarker).empty()) info.user = std::string(value(kUserMarker));
        } else if (line.starts_with(kHomeMarker)) {
            if (!value(kHomeMarker).empty()) info.home = std::string(value(kHomeMarker));
        } else if (line.starts_with(kSshdMarker)) {
            read_sshd(value(kSshdMarker), info);
        } else if (line.starts_with(kOsMarker)) {
            auto os = value(kOsMarker);
            if (!os.empty() && os != "unknown" && os.size() <= 32) info.os_name = std::string(os);
        } else if (line.starts_with(kMemMarker)) {
            auto kb = parse_decimal<std::uint64_t>(value(kMemMarker));
            if (kb && *kb > 0) info.mem_total_kb = *kb;
        } else if (line == kPreparedLine) {
            info.prepared = true;
        }
    }
    return info;
}

std::optional<std::uint32_t> parse_killed_count(std::string_view output) {
    for (auto line : marker_lines(output)) {
        if (!line.starts_with(kKilledMarker)) continue;
        if (auto n = parse_decimal<std::uint32_t>(line.substr(kKilledMarker.size()))) return n;
    }
    return std::nullopt;
}

}  // namespace vscode_service

namespace vscode {

std::string output_summary(std::string_view output) {
    std::string joined;
    for (auto piece : fields(output)) {
        if (!joined.empty()) joined += ' ';
        joined += piece;
    }
    return std::string(utf8::truncate(joined, 400));
}

std::string exit_text(std::optional<std::uint32_t> status) {
    return status ? fmt::format("Some({})", *status) : std::string("None");
}

}  // namespace vscode
}  // namespace orv
