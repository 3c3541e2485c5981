#include "services/sync/raw_copies.hpp"

#include <vector>

#include "core/json.hpp"

namespace orv::sync_service {

namespace {

// A walk over JSON text that finds where values begin and end without building them. Any surprise ends it.
class TextWalk {
public:
    explicit TextWalk(std::string_view text) : t_(text) {}

    std::size_t pos() {
        space();
        return i_;
    }
    // Where the walk stands, white space not skipped.
    std::size_t offset() const { return i_; }
    bool at(char c) {
        space();
        return i_ < t_.size() && t_[i_] == c;
    }
    bool eat(char c) {
        if (!at(c)) return false;
        ++i_;
        return true;
    }

    // The text of a string as written, without its quotes.
    std::optional<std::string_view> raw_string() {
        if (!eat('"')) return std::nullopt;
        const std::size_t begin = i_;
        while (i_ < t_.size()) {
            const char c = t_[i_];
            if (c == '\\') {
                i_ += 2;
                continue;
            }
            if (c == '"') return t_.substr(begin, i_++ - begin);
            ++i_;
        }
        return std::nullopt;
    }

    // A string's value, escapes read: the text as written when it has none, else a view of `buffer`, which
    // the value was read into.
    std::optional<std::string_view> string(std::string& buffer) {
        auto raw = raw_string();
        if (!raw) return std::nullopt;
        if (raw->find('\\') == std::string_view::npos) return raw;
        auto value = json::Value::parse("\"" + std::string(*raw) + "\"", nullptr, false);
        if (!value.is_string()) return std::nullopt;
        buffer = value.get<std::string>();
        return std::string_view(buffer);
    }

    bool skip() {
        if (at('"')) return raw_string().has_value();
        if (at('{') || at('[')) return skip_nested();
        const std::size_t begin = i_;
        while (i_ < t_.size() && !ends_scalar(t_[i_])) ++i_;
        return i_ > begin;
    }

    // Calls `value(key)` at each member's value, which must take the value.
    template <typename F>
    bool members(F&& value) {
        if (!eat('{')) return false;
        if (eat('}')) return true;
        for (;;) {
            std::string escaped;
            auto key = string(escaped);
            if (!key || !eat(':') || !value(*key)) return false;
            if (eat(',')) continue;
            return eat('}');
        }
    }

    template <typename F>
    bool elements(F&& element) {
        if (!eat('[')) return false;
        if (eat(']')) return true;
        for (;;) {
            if (!element()) return false;
            if (eat(',')) continue;
            return eat(']');
        }
    }

private:
    static bool ends_scalar(char c) {
        return c == ',' || c == '}' || c == ']' || c == ' ' || c == '\n' || c == '\r' || c == '\t';
    }
    void space() {
        while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\r' || t_[i_] == '\t')) ++i_;
    }
    bool skip_nested() {
        std::size_t depth = 0;
        while (i_ < t_.size()) {
            const char c = t_[i_];
            if (c == '"') {
                if (!raw_string()) return false;
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if ((c == '}' || c == ']') && --depth == 0) {
                ++i_;
                return true;
            }
            ++i_;
        }
        return false;
    }

    std::string_view t_;
    std::size_t i_ = 0;
};

struct Found {
    bool snippet = false;
    std::string_view id;
    std::string_view text;
};

// One element of a record list: its text, and its top-level string "id" when it is an object that has one (an
// id written with escapes is read into `unescaped`).
bool read_element(TextWalk& walk, std::string_view body, bool snippet, std::vector<Found>& found,
                  std::deque<std::string>& unescaped) {
    const std::size_t begin = walk.pos();
    if (!walk.at('{')) return walk.skip();
    std::optional<std::string_view> id;
    auto member = [&](std::string_view key) {
        if (key != "id" || !walk.at('"')) return walk.skip();
        std::string escaped;
        id = walk.string(escaped);
        // A view of the buffer: the id was written with escapes, and its value must outlive the walk.
        if (id && id->data() == escaped.data()) id = unescaped.emplace_back(std::move(escaped));
        return id.has_value();
    };
    if (!walk.members(member)) return false;
    if (id) found.push_back(Found{snippet, *id, body.substr(begin, walk.offset() - begin)});
    return true;
}

}  // namespace

RawCopies::RawCopies(std::string_view body) {
    TextWalk walk(body);
    std::vector<Found> found;
    auto item = [&] {
        if (!walk.at('{')) return walk.skip();
        found.clear();
        bool pull = false;
        auto member = [&](std::string_view key) {
            if (key == "action" && walk.at('"')) {
                std::string escaped;
                auto action = walk.string(escaped);
                pull = action == "pull";
                return action.has_value();
            }
            if ((key != "hosts" && key != "snippets") || !walk.at('[')) return walk.skip();
            const bool snippet = key == "snippets";
            return walk.elements([&] { return read_element(walk, body, snippet, found, unescaped_); });
        };
        const bool walked = walk.members(member);
        if (pull)
            for (const auto& f : found) (f.snippet ? snippets_ : hosts_).try_emplace(f.id, f.text);
        return walked;
    };
    auto top = [&](std::string_view key) {
        if (key != "data" || !walk.at('[')) return walk.skip();
        return walk.elements(item);
    };
    (void)walk.members(top);
}

std::optional<std::string_view> RawCopies::find(std::string_view store, const std::string& id) const {
    const auto& index = store == "snippets" ? snippets_ : hosts_;
    auto it = index.find(id);
    if (it == index.end()) return std::nullopt;
    return it->second;
}

}  // namespace orv::sync_service
