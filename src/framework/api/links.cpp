#include "framework/api/links.hpp"

#include <algorithm>
#include <array>

#include "core/text.hpp"

namespace orv::framework {

namespace {

bool secret_name(std::string_view key) {
    static constexpr std::array<std::string_view, 12> keys = {
        "token",   "code",       "access_token", "refresh_token", "id_token", "auth_token",
        "session", "session_id", "sessionid",    "secret",        "password", "ticket"};
    auto k = text::ascii_lower(key);
    return std::find(keys.begin(), keys.end(), k) != keys.end() || k.ends_with("_token") || k.starts_with("session");
}

// Judged as written and as a reader decodes it, so "%74oken" hides its value like "token".
bool secret_key(std::string_view key) { return secret_name(key) || secret_name(text::form_decode(key)); }

// Masks the values of one "a=1&b=2" run.
std::string mask_params(std::string_view params) {
    std::string out;
    std::size_t start = 0;
    while (start <= params.size()) {
        auto end = params.find_first_of("&;", start);
        if (end == std::string_view::npos) end = params.size();
        auto part = params.substr(start, end - start);
        auto eq = part.find('=');
        if (eq != std::string_view::npos && secret_key(part.substr(0, eq)) && eq + 1 < part.size()) {
            out.append(part.substr(0, eq + 1));
            out.append("REDACTED");
        } else {
            out.append(part);
        }
        if (end < params.size()) out.push_back(params[end]);
        start = end + 1;
    }
    return out;
}

}  // namespace

std::string mask_link(std::string_view link) {
    std::string out;
    auto q = link.find_first_of("?#");
    if (q == std::string_view::npos) return std::string(link);
    out.append(link.substr(0, q));
    while (q < link.size()) {
        out.push_back(link[q]);
        auto next = link.find('#', q + 1);
        if (next == std::string_view::npos) next = link.size();
        out.append(mask_params(link.substr(q + 1, next - q - 1)));
        q = next;
    }
    return out;
}

std::string debug_argv(const std::vector<std::string>& argv) {
    std::string out = "[";
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        for (char c : mask_link(argv[i])) {
            if (c == '"' || c == '\\') out += '\\';
            if (c == '\n') {
                out += "\\n";
                continue;
            }
            out += c;
        }
        out += '"';
    }
    return out + "]";
}

}  // namespace orv::framework
