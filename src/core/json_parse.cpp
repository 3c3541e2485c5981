// The strict reader: the recursive-descent parser of the tree form, positions of faults, and the generic
// value read with repeated keys refused.
#include "core/json.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <deque>
#include <iterator>
#include <system_error>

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

// Where the text of a value that is only read past goes: nowhere.
struct Discard {
    void append(const char*, std::size_t) {}
    void append(std::string_view) {}
    void push_back(char) {}
};

void append_code_point(std::string& out, std::uint32_t cp) { utf8::append(out, cp); }
void append_code_point(Discard&, std::uint32_t) {}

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

    // The elements of the list under the cursor (its opening bracket), each read by `element` once the
    // separators before it are checked; leaves the cursor past the closing bracket.
    template <typename ReadElement>
    bool list_elements(std::size_t depth, ReadElement&& element) {
        if (depth + 1 > max_depth_) return peek_fail(kRecursionLimit);
        ++i_;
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
            if (!element()) return false;
        }
        ++i_;
        return true;
    }

    // The members of the object under the cursor (its opening brace): each key is read into the string that
    // `key` gives, then `member` reads the value; leaves the cursor past the closing brace.
    template <typename ReadKey, typename ReadMember>
    bool object_members(std::size_t depth, ReadKey&& key, ReadMember&& member) {
        if (depth + 1 > max_depth_) return peek_fail(kRecursionLimit);
        ++i_;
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
            auto& text = key();
            if (!string_body(text)) return false;
            const std::size_t key_end = i_;
            skip_ws();
            if (eof()) return peek_fail(kEofObject);
            if (peek() != ':') return peek_fail(kExpectedColon);
            ++i_;
            if (!member(key_end)) return false;
        }
        ++i_;
        return true;
    }

    bool array(Node& n, std::size_t depth, bool sunk) {
        n.kind = Node::Kind::Array;
        if (sunk && !sink_->take) return list_elements(depth, [&] { return read_past(depth + 1); });
        auto& items = pending(pending_items_, depth);
        const bool ok = list_elements(depth, [&] {
            if (sunk) {
                Node element;
                if (!value(element, depth + 1)) return false;
                sink_->take(n.begin, std::move(element));
                return true;
            }
            items.emplace_back();
            return value(items.back(), depth + 1);
        });
        if (ok) settle(items, n.items);
        return ok;
    }

    bool object(Node& n, std::size_t depth) {
        n.kind = Node::Kind::Object;
        auto& members = pending(pending_members_, depth);
        const bool ok = object_members(
            depth, [&]() -> std::string& { return members.emplace_back().key; },
            [&](std::size_t key_end) {
                Member& m = members.back();
                m.key_end = key_end;
                return value(m.value, depth + 1, sink_ != nullptr && sink_->wants(m.key, depth));
            });
        if (ok) settle(members, n.members);
        return ok;
    }

    // A value read for its well-formedness alone: it meets every fault that `value` meets, at the same place,
    // and keeps nothing of what it read.
    bool read_past(std::size_t depth) {
        skip_ws();
        if (eof()) return peek_fail(kEofValue);
        Discard nowhere;
        switch (peek()) {
            case '[':
                return list_elements(depth, [&] { return read_past(depth + 1); });
            case '{':
                return object_members(
                    depth, [&]() -> Discard& { return nowhere; }, [&](std::size_t) { return read_past(depth + 1); });
            case '"':
                ++i_;
                return string_body(nowhere);
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number_past();
                return value(scratch_, depth);
        }
    }

    // A number read past: an integer of at most 19 digits, which no reading refuses, is only stepped over; any
    // other is read as `number` reads it, for its faults.
    bool number_past() {
        std::size_t k = i_ + (peek() == '-' ? 1 : 0);
        const std::size_t first = k;
        while (k < s_.size() && s_[k] >= '0' && s_[k] <= '9') ++k;
        const std::size_t digits = k - first;
        const bool more = k < s_.size() && (s_[k] == '.' || s_[k] == 'e' || s_[k] == 'E');
        if (digits == 0 || digits > 19 || more || (digits > 1 && s_[first] == '0')) return number(scratch_);
        i_ = k;
        return true;
    }

    // The list being read at nesting `depth`, empty. A list holds no other list of its own depth, so one per
    // depth serves every list read there; kept in a deque, a list stays where it is while deeper ones are added.
    template <typename T>
    static std::vector<T>& pending(std::deque<std::vector<T>>& lists, std::size_t depth) {
        while (lists.size() <= depth) lists.emplace_back();
        auto& list = lists[depth];
        list.clear();
        return list;
    }

    // The read elements moved to storage of their exact size: a list grown element by element in the node
    // itself would move every element read so far to larger storage several times over.
    template <typename T>
    static void settle(std::vector<T>& read, std::vector<T>& out) {
        out.reserve(read.size());
        std::move(read.begin(), read.end(), std::back_inserter(out));
        read.clear();
    }

    // After the opening quote; leaves the cursor past the closing one. A stretch of plain ASCII, which is most
    // of any text, is copied at once. `Text` is a std::string, or `Discard` for a text that is only read past.
    template <typename Text>
    bool string_body(Text& out) {
        for (;;) {
            const std::size_t plain = plain_run();
            if (plain > 0) {
                out.append(s_.data() + i_, plain);
                i_ += plain;
            }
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

    // The length of the stretch from the cursor of bytes that stand for themselves: printable ASCII but the
    // quote and the backslash.
    std::size_t plain_run() const {
        static constexpr auto plain = [] {
            std::array<bool, 256> out{};
            for (unsigned c = 0x20; c < 0x80; ++c) out[c] = c != '"' && c != '\\';
            return out;
        }();
        std::size_t k = i_;
        while (k < s_.size() && plain[static_cast<unsigned char>(s_[k])]) ++k;
        return k - i_;
    }

    // Not utf8::decode: the error and its column follow the whole sequence read first (a cut-off one is an
    // end of input, an overlong one fails after its last byte).
    template <typename Text>
    bool utf8_sequence(Text& out) {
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

    template <typename Text>
    bool escape(Text& out) {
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
        append_code_point(out, cp);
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
    // Where `read_past` reads the values it does not keep but checks as `value` does.
    Node scratch_;
    std::size_t i_ = 0;
    ParseFault fault_;
    std::deque<std::vector<Node>> pending_items_;
    std::deque<std::vector<Member>> pending_members_;
};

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

Result<Value> parse_strict(std::string_view text, std::size_t max_depth, DuplicateKeys duplicates) {
    auto tree = parse_tree(text, max_depth);
    if (!tree) return fail(with_position(tree.error().message, text, tree.error().offset));
    if (duplicates == DuplicateKeys::LastWins) return to_value(*tree);
    return to_value_refusing_repeats(*tree, text);
}

}  // namespace orv::json
