#include "core/events.hpp"

#include <charconv>

namespace orv {

Result<std::uint64_t> parse_channel_id(const json::Value& v) {
    constexpr std::string_view prefix = "__CHANNEL__:";
    if (!v.is_string()) return fail(json::invalid_type(v, "a channel"));
    const auto& s = v.get_ref<const std::string&>();
    std::uint64_t id = 0;
    if (!s.starts_with(prefix)) return fail(json::invalid_value(v, "a channel"));
    auto [end, ec] = std::from_chars(s.data() + prefix.size(), s.data() + s.size(), id);
    if (ec != std::errc() || end != s.data() + s.size() || s.size() == prefix.size())
        return fail(json::invalid_value(v, "a channel"));
    return id;
}

}  // namespace orv
