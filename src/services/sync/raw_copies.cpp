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

    // A string's value, escapes read.
    std::optional<std::string> string() {
        auto raw = raw_string();
        if (!raw) return std::nullopt;
        if (raw->find('\\') == std::string_view::npos) return std::string(*raw);
        auto value = json::Value::parse("\"" + std::string(*raw) + "\"", nullptr, false);
        if (!value.is_string()) return std::nullopt;
        return value.get<std::string>();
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
            auto key = string();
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
    std::string id;
    std::string_view text;
};

// One element of a record list: its text, and its top-level string "id" when it is an object that has one.
bool read_element(TextWalk& walk, std::string_view body, bool snippet, std::vector<Found>& found) {
    const std::size_t begin = walk.pos();
    if (!walk.at('{')) return walk.skip();
    std::optional<std::string> id;
    auto member = [&](const std::string& key) {
        if (key != "id" || !walk.at('"')) return walk.skip();
        id = walk.string();
        return id.has_value();
    };
    if (!walk.members(member)) return false;
    if (id) found.push_back(Found{snippet, std::move(*id), body.substr(begin, walk.offset() - begin)});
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
        auto member = [&](const std::string& key) {
            if (key == "action" && walk.at('"')) {
                auto action = walk.string();
                pull = action == "pull";
                return action.has_value();
            }
            if ((key != "hosts" && key != "snippets") || !walk.at('[')) return walk.skip();
            const bool snippet = key == "snippets";
            return walk.elements([&] { return read_element(walk, body, snippet, found); });
        };
        const bool walked = walk.members(member);
        if (pull)
            for (auto& f : found) (f.snippet ? snippets_ : hosts_).try_emplace(std::move(f.id), f.text);
        return walked;
    };
    auto top = [&](const std::string& key) {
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
