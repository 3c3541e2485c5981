// The writer: compact text of generic and ordered values, strings escaped the one way, floats in their
// shortest round-trip form, and the ordered value carried inside a generic one.
#include "core/json.hpp"
#include "core/json_form.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/utf8.hpp"

namespace orv::json {
namespace {

// Writes a float the shortest way that reads back to the same value, with a decimal point or an exponent
// so that it never reads back as an integer: 22.0, 1.5, 1e16, 1.8446744073709552e19, 0.0001, 1e-7.
std::string shortest_float(double d) {
    if (!std::isfinite(d)) return "null";
    std::string out;
    if (std::signbit(d)) out.push_back('-');
    d = std::fabs(d);
    if (d == 0) return out + "0.0";
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    (void)ec;
    std::string_view sci(buf, static_cast<std::size_t>(p - buf));
    auto epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos))
        if (c != '.') digits.push_back(c);
    int exp10 = std::stoi(std::string(sci.substr(epos + 1)));
    int length = static_cast<int>(digits.size());
    int k = exp10 - (length - 1);  // value = digits * 10^k
    int kk = length + k;           // 10^(kk-1) <= value < 10^kk
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else if (length == 1) {
        out += digits;
        out += fmt::format("e{}", kk - 1);
    } else {
        out.push_back(digits[0]);
        out.push_back('.');
        out += digits.substr(1);
        out += fmt::format("e{}", kk - 1);
    }
    return out;
}

// The binary subtype that marks a value written by `in_order`: its bytes are the compact text.
constexpr std::uint8_t kInOrderSubtype = 0x6f;

template <typename J>
bool holds_in_order(const J& v) {
    return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kInOrderSubtype;
}

// Bytes that go out as they stand: printable ASCII but the quote and the backslash.
constexpr auto kPlainByte = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return plain;
}();

// True when none of the eight bytes of `w` needs more than a copy: no control byte, quote, backslash or
// non-ASCII byte.
inline bool plain_word(std::uint64_t w) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    auto has_zero_byte = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
    const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
    return ((w & kHigh) | below_space | has_zero_byte(w ^ (kOnes * '"')) | has_zero_byte(w ^ (kOnes * '\\'))) == 0;
}

// The end of the run of plain bytes that starts at `i`: eight at a time, then byte by byte.
inline std::size_t plain_run_end(const unsigned char* p, std::size_t n, std::size_t i) {
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (!plain_word(w)) break;
    }
    while (i < n && kPlainByte[p[i]]) ++i;
    return i;
}

void append_escape(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Two-byte escapes by the byte that needs them (0 for none).
    static constexpr auto kShort = [] {
        std::array<char, 128> e{};
        e['"'] = '"';
        e['\\'] = '\\';
        e['\b'] = 'b';
        e['\f'] = 'f';
        e['\n'] = 'n';
        e['\r'] = 'r';
        e['\t'] = 't';
        return e;
    }();
    if (c < kShort.size() && kShort[c] != 0) {
        const char escape[2] = {'\\', kShort[c]};
        out.append(escape, 2);
        return;
    }
    const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
    out.append(escape, 6);
}

template <typename J>
void append_json(std::string& out, const J& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null:
            out += "null";
            break;
        case nlohmann::json::value_t::boolean:
            out += v.template get<bool>() ? "true" : "false";
            break;
        case nlohmann::json::value_t::number_integer:
            out += fmt::format("{}", v.template get<std::int64_t>());
            break;
        case nlohmann::json::value_t::number_unsigned:
            out += fmt::format("{}", v.template get<std::uint64_t>());
            break;
        case nlohmann::json::value_t::number_float:
            out += shortest_float(v.template get<double>());
            break;
        case nlohmann::json::value_t::string:
            append_string(out, v.template get_ref<const std::string&>());
            break;
        case nlohmann::json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : v) {
                if (!first) out.push_back(',');
                first = false;
                append_json(out, item);
            }
            out.push_back(']');
            break;
        }
        case nlohmann::json::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out.push_back(',');
                first = false;
                append_string(out, it.key());
                out.push_back(':');
                append_json(out, it.value());
            }
            out.push_back('}');
            break;
        }
        case nlohmann::json::value_t::binary:
            if (holds_in_order(v)) {
                const auto& bytes = v.get_binary();
                out.append(bytes.begin(), bytes.end());
            } else {
                out += "null";
            }
            break;
        case nlohmann::json::value_t::discarded:
            out += "null";
            break;
    }
}

}  // namespace

std::string format_float(double d) { return shortest_float(d); }

// Runs of plain bytes and of non-ASCII bytes are copied whole; only the bytes that need an escape go one by one.
void append_string(std::string& out, std::string_view s) {
    // Room for an escape every few dozen bytes (the line ends of terminal text) without growing the text again.
    out.reserve(out.size() + s.size() + s.size() / 16 + 2);
    out.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const std::size_t run = plain_run_end(p, n, i);
        out.append(s.data() + i, run - i);
        i = run;
        if (i == n) break;
        if (p[i] >= 0x80) {
            // Text read from outside is valid UTF-8 already; anything else is written as U+FFFD, a byte
            // each, so the output always is. A character never reaches past a run of non-ASCII bytes.
            std::size_t end = i + 1;
            while (end < n && p[end] >= 0x80) ++end;
            utf8::append_lossy(out, s.substr(i, end - i), utf8::Replace::EachByte);
            i = end;
            continue;
        }
        append_escape(out, p[i]);
        ++i;
    }
    out.push_back('"');
}

void append_value(std::string& out, const Value& v) { append_json(out, v); }

std::string compact(const Value& v) {
    std::string out;
    append_json(out, v);
    return out;
}

std::string compact(const Ordered& v) {
    std::string out;
    append_json(out, v);
    return out;
}

namespace {

// A check that `text` is what `compact` prints for the value it parses to, by one pass over the text without
// building anything. It answers false for anything it cannot tell that cheaply (fractions and exponents,
// integers near the limits, non-ASCII bytes, \u escapes), so a false is no fault: such text takes the long way.
class CompactForm {
public:
    explicit CompactForm(std::string_view text) : t_(text) {}
    bool whole() { return value(0) && i_ == t_.size(); }

private:
    static constexpr std::size_t kMaxIntegerDigits = 18;  // always within both integer types

    bool value(std::size_t depth) {
        if (i_ >= t_.size() || depth > kMaxDepth) return false;
        switch (t_[i_]) {
            case '{':
                return object(depth);
            case '[':
                return array(depth);
            case '"':
                return string().has_value();
            case 't':
                return word("true");
            case 'f':
                return word("false");
            case 'n':
                return word("null");
            default:
                return integer();
        }
    }
    bool word(std::string_view w) {
        if (t_.substr(i_, w.size()) != w) return false;
        i_ += w.size();
        return true;
    }
    bool integer() {
        if (i_ < t_.size() && t_[i_] == '-') ++i_;
        const std::size_t begin = i_;
        while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
        const std::size_t digits = i_ - begin;
        if (digits == 0 || digits > kMaxIntegerDigits) return false;
        // No leading zero, and no "-0" (it prints as "0").
        if (t_[begin] == '0' && (digits > 1 || (begin > 0 && t_[begin - 1] == '-'))) return false;
        return i_ == t_.size() || (t_[i_] != '.' && t_[i_] != 'e' && t_[i_] != 'E');
    }
    // The text of a string as written, without its quotes; only escapes `compact` writes itself pass.
    std::optional<std::string_view> string() {
        if (i_ >= t_.size() || t_[i_] != '"') return std::nullopt;
        const std::size_t begin = ++i_;
        while (i_ < t_.size()) {
            const auto c = static_cast<unsigned char>(t_[i_]);
            if (c == '"') return t_.substr(begin, i_++ - begin);
            if (c < 0x20 || c >= 0x80) return std::nullopt;
            if (c == '\\') {
                if (++i_ >= t_.size()) return std::nullopt;
                const char e = t_[i_];
                if (e != '"' && e != '\\' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't')
                    return std::nullopt;
            }
            ++i_;
        }
        return std::nullopt;
    }
    bool array(std::size_t depth) {
        ++i_;
        if (i_ < t_.size() && t_[i_] == ']') return ++i_, true;
        for (;;) {
            if (!value(depth + 1)) return false;
            if (i_ >= t_.size()) return false;
            if (t_[i_] == ']') return ++i_, true;
            if (t_[i_++] != ',') return false;
        }
    }
    // Keys in strictly ascending byte order: sorted, and none given twice.
    bool object(std::size_t depth) {
        ++i_;
        if (i_ < t_.size() && t_[i_] == '}') return ++i_, true;
        std::optional<std::string_view> previous;
        for (;;) {
            auto key = string();
            if (!key || key->find('\\') != std::string_view::npos) return false;
            if (previous && !(*previous < *key)) return false;
            previous = key;
            if (i_ >= t_.size() || t_[i_++] != ':' || !value(depth + 1)) return false;
            if (i_ >= t_.size()) return false;
            if (t_[i_] == '}') return ++i_, true;
            if (t_[i_++] != ',') return false;
        }
    }

    std::string_view t_;
    std::size_t i_ = 0;
};

}  // namespace

bool is_compact_form(std::string_view text) { return CompactForm(text).whole(); }

Value in_order(const Ordered& v) {
    auto text = compact(v);
    return Value::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kInOrderSubtype);
}

bool is_in_order(const Value& v) { return holds_in_order(v); }

Value plain(const Value& v) {
    if (!holds_in_order(v)) return v;
    const auto& bytes = v.get_binary();
    return Value::parse(bytes.begin(), bytes.end());
}

}  // namespace orv::json
