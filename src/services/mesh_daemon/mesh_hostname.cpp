#include "services/mesh_daemon/mesh_hostname.hpp"

#include "core/utf8.hpp"

namespace orv::mesh_hostname {
namespace {

// Only characters whose lower case holds ASCII letters matter: every other character becomes "-" anyway.
// Besides the ASCII capitals these are U+0130 (to "i" and a combining dot) and U+212A KELVIN SIGN (to "k").
void append_lower(std::string& out, char32_t c) {
    if (c >= 'A' && c <= 'Z') {
        out += static_cast<char>(c - 'A' + 'a');
    } else if (c == 0x130) {
        out += 'i';
        out += '-';
    } else if (c == 0x212A) {
        out += 'k';
    } else if (c < 0x80) {
        out += static_cast<char>(c);
    } else {
        out += '-';
    }
}

void drop_suffix(std::string& s, std::string_view suffix) {
    if (s.ends_with(suffix)) s.resize(s.size() - suffix.size());
}

}  // namespace

std::string sanitize(std::string_view raw, std::string_view fallback) {
    const auto trimmed = utf8::trim(raw);
    // Lower-cased, with every non-ASCII character already reduced to "-": the suffixes below are ASCII, and
    // a non-ASCII character can never be part of one.
    std::string text;
    for (std::size_t i = 0; i < trimmed.size();) {
        auto cp = utf8::decode(trimmed, i);
        append_lower(text, cp.value);
        i += cp.len;
    }
    drop_suffix(text, ".local");
    drop_suffix(text, ".localdomain");
    drop_suffix(text, ".lan");
    std::string out;
    bool dash = false;
    for (char c : text) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!keep) {
            dash = !out.empty();
            continue;
        }
        if (dash) out += '-';
        dash = false;
        out += c;
    }
    if (out.size() > 63) out.resize(63);
    while (!out.empty() && out.back() == '-') out.pop_back();
    if (out.size() < 2 || out == "invalid" || out.starts_with("invalid-")) return std::string(fallback);
    return out;
}

}  // namespace orv::mesh_hostname
