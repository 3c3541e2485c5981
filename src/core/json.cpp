#include "core/json.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <set>
#include <system_error>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace orv::json {
namespace {

// The fault texts follow the common JSON reader wording, so that a reply or an argument that fails reads
// the same whichever reader met it.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlChar = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// Recursive descent over the bytes, without exceptions: every step returns false once a fault is recorded.
// Positions follow one rule: a fault at the byte under the cursor counts that byte as read; a fault after a
// consumed token counts what was consumed.
class Parser {
public:
    Parser(std::string_view text, std::size_t max_depth, const ElementSink* sink)
        : s_(text), max_depth_(max_depth), sink_(sink) {}

    std::expected<Node, ParseFault> document() {
        Node root;
        if (!value(root, 0)) return std::unexpected(std::move(fault_));
        skip_ws();
        if (i_ < s_.size()) {
            peek_fail(kTrailingCharacters);
            return std::unexpected(std::move(fault_));
        }
        return root;
    }

private:
    bool fail_at(std::string_view message, std::size_t consumed) {
        fault_ = ParseFault{std::string(message), std::min(consumed, s_.size())};
        return false;
    }
    // The byte under the cursor is the fault.
    bool peek_fail(std::string_view message) { return fail_at(message, i_ + 1); }
    // The fault lies in what was already consumed.
    bool here_fail(std::string_view message) { return fail_at(message, i_); }

    bool eof() const { return i_ >= s_.size(); }
    unsigned char peek() const { return static_cast<unsigned char>(s_[i_]); }

    void skip_ws() {
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++i_;
        }
    }

    // `sunk`: the value is a member's whose array elements go to the sink.
    bool value(Node& n, std::size_t depth, bool sunk = false) {
        skip_ws();
        if (eof()) return peek_fail(kEofValue);
        n.begin = i_;
        bool ok = true;
        switch (peek()) {
            case 'n':
                ok = ident("null");
                n.kind = Node::Kind::Null;
                break;
            case 't':
                ok = ident("true");
                n.kind = Node::Kind::Bool;
                n.boolean = true;
                break;
            case 'f':
                ok = ident("false");
                n.kind = Node::Kind::Bool;
                n.boolean = false;
                break;
            case '"':
                ++i_;
                n.kind = Node::Kind::String;
                ok = string_body(n.text);
                break;
            case '[':
                ok = array(n, depth, sunk);
                break;
            case '{':
                ok = object(n, depth);
                break;
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
                    ok = number(n);
                    break;
                }
                return peek_fail(kExpectedValue);
        }
        n.end = i_;
        return ok;
    }

    bool ident(std::string_view word) {
        ++i_;
        for (std::size_t k = 1; k < word.size(); ++k) {
            if (eof()) return here_fail(kEofValue);
            char c = s_[i_++];
            if (c != word[k]) return here_fail(kExpectedIdent);
        }
        return true;
    }

    bool array(Node& n, std::size_t depth, bool sunk) {
        if (depth + 1 > max_depth_) return peek_fail(kRecursionLimit);
        ++i_;
        n.kind = Node::Kind::Array;
        bool first = true;
        for (;;) {
            skip_ws();
            if (eof()) return peek_fail(kEofList);
            if (peek() == ']') break;
            if (!first) {
                if (peek() != ',') return peek_fail(kExpectedListCommaOrEnd);
                ++i_;
                skip_ws();
                if (eof()) return peek_fail(kEofValue);
                if (peek() == ']') return peek_fail(kTrailingComma);
            }
            first = false;
            if (sunk) {
                Node element;
                if (!value(element, depth + 1)) return false;
                sink_->take(n.begin, std::move(element));
                continue;
            }
            n.items.emplace_back();
            if (!value(n.items.back(), depth + 1)) return false;
        }
        ++i_;
        return true;
    }

    bool object(Node& n, std::size_t depth) {
        if (depth + 1 > max_depth_) return peek_fail(kRecursionLimit);
        ++i_;
        n.kind = Node::Kind::Object;
        bool first = true;
        for (;;) {
            skip_ws();
            if (eof()) return peek_fail(kEofObject);
            if (peek() == '}') break;
            if (!first) {
                if (peek() != ',') return peek_fail(kExpectedObjectCommaOrEnd);
                ++i_;
                skip_ws();
                if (eof()) return peek_fail(kEofValue);
                if (peek() == '}') return peek_fail(kTrailingComma);
            }
            first = false;
            if (peek() != '"') return peek_fail(kKeyMustBeString);
            ++i_;
            Member& m = n.members.emplace_back();
            if (!string_body(m.key)) return false;
            m.key_end = i_;
            skip_ws();
            if (eof()) return peek_fail(kEofObject);
            if (peek() != ':') return peek_fail(kExpectedColon);
            ++i_;
            if (!value(m.value, depth + 1, sink_ != nullptr && sink_->wants(m.key, depth))) return false;
        }
        ++i_;
        return true;
    }

    // After the opening quote; leaves the cursor past the closing one.
    bool string_body(std::string& out) {
        for (;;) {
            if (eof()) return here_fail(kEofString);
            unsigned char c = peek();
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c == '\\') {
                ++i_;
                if (!escape(out)) return false;
                continue;
            }
            if (c < 0x20) {
                ++i_;
                return here_fail(kControlChar);
            }
            if (c < 0x80) {
                out.push_back(static_cast<char>(c));
                ++i_;
                continue;
            }
            if (!utf8_sequence(out)) return false;
        }
    }

    // Not utf8::decode: the error and its column follow the whole sequence read first (a cut-off one is an
    // end of input, an overlong one fails after its last byte).
    bool utf8_sequence(std::string& out) {
        unsigned char c = peek();
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c >= 0xC2 && c <= 0xDF)
            len = 2, cp = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF)
            len = 3, cp = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4)
            len = 4, cp = c & 0x07;
        else
            return peek_fail(kInvalidCodePoint);
        for (std::size_t k = 1; k < len; ++k) {
            if (i_ + k >= s_.size()) return fail_at(kEofString, s_.size());
            unsigned char cc = static_cast<unsigned char>(s_[i_ + k]);
            if (!utf8::is_continuation(cc)) return fail_at(kInvalidCodePoint, i_ + k + 1);
            cp = (cp << 6) | (cc & 0x3F);
        }
        bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
        if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return fail_at(kInvalidCodePoint, i_ + len);
        out.append(s_.substr(i_, len));
        i_ += len;
        return true;
    }

    bool escape(std::string& out) {
        if (eof()) return here_fail(kEofString);
        char c = s_[i_++];
        switch (c) {
            case '"':
                out.push_back('"');
                return true;
            case '\\':
                out.push_back('\\');
                return true;
            case '/':
                out.push_back('/');
                return true;
            case 'b':
                out.push_back('\b');
                return true;
            case 'f':
                out.push_back('\f');
                return true;
            case 'n':
                out.push_back('\n');
                return true;
            case 'r':
                out.push_back('\r');
                return true;
            case 't':
                out.push_back('\t');
                return true;
            case 'u':
                break;
            default:
                return here_fail(kInvalidEscape);
        }
        std::uint32_t cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return here_fail(kLoneSurrogate);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (eof()) return here_fail(kEofString);
            if (s_[i_] != '\\') return peek_fail(kEndOfHexEscape);
            ++i_;
            if (eof()) return here_fail(kEofString);
            if (s_[i_] != 'u') return peek_fail(kEndOfHexEscape);
            ++i_;
            std::uint32_t low = 0;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return here_fail(kLoneSurrogate);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        utf8::append(out, cp);
        return true;
    }

    bool hex4(std::uint32_t& v) {
        if (s_.size() - i_ < 4) return fail_at(kEofString, s_.size());
        v = 0;
        for (int k = 0; k < 4; ++k) {
            char c = s_[i_++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<std::uint32_t>(c - 'A' + 10);
            else
                return here_fail(kInvalidEscape);
        }
        return true;
    }

    bool digit_here() const { return !eof() && peek() >= '0' && peek() <= '9'; }

    // Integers without fraction or exponent stay integers when they fit 64 bits; everything else (and "-0")
    // is a float, as the records expect: such a value is refused wherever an integer is wanted.
    bool number(Node& n) {
        std::size_t start = i_;
        bool negative = false;
        if (peek() == '-') {
            negative = true;
            ++i_;
        }
        if (eof()) return here_fail(kEofValue);
        char first = s_[i_++];
        if (first == '0') {
            if (digit_here()) return peek_fail(kInvalidNumber);
        } else if (first < '1' || first > '9') {
            return here_fail(kInvalidNumber);
        }
        while (digit_here()) ++i_;
        bool is_float = false;
        if (!eof() && peek() == '.') {
            is_float = true;
            ++i_;
            if (!digit_here()) return peek_fail(eof() ? kEofValue : kInvalidNumber);
            while (digit_here()) ++i_;
        }
        if (!eof() && (peek() == 'e' || peek() == 'E')) {
            is_float = true;
            ++i_;
            if (!eof() && (peek() == '+' || peek() == '-')) ++i_;
            if (eof()) return here_fail(kEofValue);
            if (!digit_here()) {
                ++i_;
                return here_fail(kInvalidNumber);
            }
            while (digit_here()) ++i_;
        }
        std::string_view lexeme = s_.substr(start, i_ - start);
        if (!is_float) {
            std::string_view digits = lexeme.substr(negative ? 1 : 0);
            std::uint64_t mag = 0;
            auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
            (void)p;
            if (ec == std::errc{}) {
                if (!negative) {
                    n.kind = Node::Kind::UInt;
                    n.uint_value = mag;
                    return true;
                }
                if (mag != 0 && mag <= (std::uint64_t{1} << 63)) {
                    n.kind = Node::Kind::Int;
                    n.int_value = static_cast<std::int64_t>(~mag + 1);
                    return true;
                }
            }
        }
        n.kind = Node::Kind::Float;
        return to_double(lexeme, n.float_value);
    }

    bool to_double(std::string_view lexeme, double& d) {
        d = 0;
        auto [p, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), d);
        (void)p;
        if (ec == std::errc::result_out_of_range) {
            // Too small rounds to zero; too large is refused.
            if (decimal_exponent(lexeme) >= 0) return here_fail(kNumberOutOfRange);
            d = lexeme.front() == '-' ? -0.0 : 0.0;
            return true;
        }
        if (ec != std::errc{}) return here_fail(kInvalidNumber);
        return true;
    }

    // The power of ten of the first significant digit of a well-formed number.
    static long long decimal_exponent(std::string_view lexeme) {
        auto e = lexeme.find_first_of("eE");
        std::string_view mantissa = lexeme.substr(0, e);
        long long exp = 0;
        if (e != std::string_view::npos) {
            std::size_t k = e + 1;
            bool neg = k < lexeme.size() && lexeme[k] == '-';
            if (k < lexeme.size() && (lexeme[k] == '-' || lexeme[k] == '+')) ++k;
            for (; k < lexeme.size(); ++k) exp = std::min(exp * 10 + (lexeme[k] - '0'), 1000000000LL);
            if (neg) exp = -exp;
        }
        auto dot = mantissa.find('.');
        std::size_t int_len =
            (dot == std::string_view::npos ? mantissa.size() : dot) - (mantissa.front() == '-' ? 1 : 0);
        long long pos = static_cast<long long>(int_len) - 1;
        for (char c : mantissa) {
            if (c == '-' || c == '.') continue;
            if (c != '0') return pos + exp;
            --pos;
        }
        return -1;
    }

    std::string_view s_;
    std::size_t max_depth_;
    const ElementSink* sink_;
    std::size_t i_ = 0;
    ParseFault fault_;
};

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

Result<Value> to_value_refusing_repeats(const Node& n, std::string_view text) {
    if (n.kind == Node::Kind::Array) {
        Value out = Value::array();
        for (const auto& item : n.items) {
            auto v = to_value_refusing_repeats(item, text);
            if (!v) return v;
            out.push_back(std::move(*v));
        }
        return out;
    }
    if (n.kind == Node::Kind::Object) {
        Value out = Value::object();
        for (const auto& m : n.members) {
            if (out.contains(m.key))
                return fail(with_position(fmt::format("duplicate field `{}`", m.key), text, m.key_end));
            auto v = to_value_refusing_repeats(m.value, text);
            if (!v) return v;
            out[m.key] = std::move(*v);
        }
        return out;
    }
    return to_value(n);
}

}  // namespace

std::expected<Node, ParseFault> parse_tree(std::string_view text, std::size_t max_depth, const ElementSink* sink) {
    return Parser(text, max_depth, sink).document();
}

TextPosition position_at(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    TextPosition pos;
    std::size_t line_start = 0;
    for (std::size_t k = 0; k < offset; ++k) {
        if (text[k] == '\n') {
            ++pos.line;
            line_start = k + 1;
        }
    }
    pos.column = offset - line_start;
    return pos;
}

std::string with_position(std::string_view message, std::string_view text, std::size_t offset) {
    auto pos = position_at(text, offset);
    return fmt::format("{} at line {} column {}", message, pos.line, pos.column);
}

Value to_value(const Node& n) {
    switch (n.kind) {
        case Node::Kind::Null:
            return nullptr;
        case Node::Kind::Bool:
            return n.boolean;
        case Node::Kind::Int:
            return n.int_value;
        case Node::Kind::UInt:
            return n.uint_value;
        case Node::Kind::Float:
            return n.float_value;
        case Node::Kind::String:
            return n.text;
        case Node::Kind::Array: {
            Value out = Value::array();
            for (const auto& item : n.items) out.push_back(to_value(item));
            return out;
        }
        case Node::Kind::Object: {
            Value out = Value::object();
            for (const auto& m : n.members) out[m.key] = to_value(m.value);
            return out;
        }
    }
    return nullptr;
}

Node to_node(const Value& v) {
    Node n;
    switch (v.type()) {
        case Value::value_t::boolean:
            n.kind = Node::Kind::Bool;
            n.boolean = v.get<bool>();
            break;
        case Value::value_t::number_integer: {
            auto i = v.get<std::int64_t>();
            if (i < 0) {
                n.kind = Node::Kind::Int;
                n.int_value = i;
            } else {
                n.kind = Node::Kind::UInt;
                n.uint_value = static_cast<std::uint64_t>(i);
            }
            break;
        }
        case Value::value_t::number_unsigned:
            n.kind = Node::Kind::UInt;
            n.uint_value = v.get<std::uint64_t>();
            break;
        case Value::value_t::number_float:
            n.kind = Node::Kind::Float;
            n.float_value = v.get<double>();
            break;
        case Value::value_t::string:
            n.kind = Node::Kind::String;
            n.text = v.get<std::string>();
            break;
        case Value::value_t::array:
            n.kind = Node::Kind::Array;
            n.items.reserve(v.size());
            for (const auto& item : v) n.items.push_back(to_node(item));
            break;
        case Value::value_t::object:
            n.kind = Node::Kind::Object;
            n.members.reserve(v.size());
            for (auto it = v.begin(); it != v.end(); ++it)
                n.members.push_back(Member{it.key(), Node::npos, to_node(*it)});
            break;
        default:
            break;
    }
    return n;
}

std::string describe_unexpected(const Node& n) {
    switch (n.kind) {
        case Node::Kind::Null:
            return "null";
        case Node::Kind::Bool:
            return fmt::format("boolean `{}`", n.boolean ? "true" : "false");
        case Node::Kind::Int:
            return fmt::format("integer `{}`", n.int_value);
        case Node::Kind::UInt:
            return fmt::format("integer `{}`", n.uint_value);
        case Node::Kind::Float:
            return fmt::format("floating point `{}`", shortest_float(n.float_value));
        case Node::Kind::String:
            return "string " + text::debug_quoted(n.text);
        case Node::Kind::Array:
            return "sequence";
        case Node::Kind::Object:
            return "map";
    }
    return "value";
}

Result<Value> parse_strict(std::string_view text, std::size_t max_depth, DuplicateKeys duplicates) {
    auto tree = parse_tree(text, max_depth);
    if (!tree) return fail(with_position(tree.error().message, text, tree.error().offset));
    if (duplicates == DuplicateKeys::LastWins) return to_value(*tree);
    return to_value_refusing_repeats(*tree, text);
}

std::string describe_unexpected(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null:
            return "null";
        case Value::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
        case Value::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Value::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Value::value_t::number_float:
            return fmt::format("floating point `{}`", shortest_float(v.get<double>()));
        case Value::value_t::string:
            return "string " + text::debug_quoted(v.get_ref<const std::string&>());
        case Value::value_t::array:
            return "sequence";
        case Value::value_t::object:
            return "map";
        default:
            return "value";
    }
}

std::string invalid_type(const Value& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_unexpected(v), expected);
}

std::string invalid_value(const Value& v, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe_unexpected(v), expected);
}

std::string format_float(double d) { return shortest_float(d); }

namespace {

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

}  // namespace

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
