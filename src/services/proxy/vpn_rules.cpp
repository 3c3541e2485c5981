#include "services/proxy/vpn_rules.hpp"

#include <fmt/format.h>

#include <charconv>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace orv {

namespace {

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto lf = text.find('\n');
        auto line = text.substr(0, lf);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
    return lines;
}

std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    for (;;) {
        auto comma = line.find(',');
        fields.push_back(utf8::trim(line.substr(0, comma)));
        if (comma == std::string_view::npos) return fields;
        line.remove_prefix(comma + 1);
    }
}

// "A.B.C.D" or "A.B.C.D/P": the covered range.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_cidr(std::string_view value) {
    std::uint32_t prefix = 32;
    auto slash = value.find('/');
    if (slash != std::string_view::npos) {
        auto digits = utf8::trim(value.substr(slash + 1));
        if (digits.empty()) return std::nullopt;
        for (char c : digits)
            if (c < '0' || c > '9') return std::nullopt;
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
        if (ec != std::errc() || ptr != digits.data() + digits.size() || prefix > 32) return std::nullopt;
    }
    auto addr = vpn_rules::parse_ipv4(utf8::trim(value.substr(0, slash)));
    if (!addr) return std::nullopt;
    const std::uint64_t mask = (~std::uint64_t(0) << (32 - prefix)) & 0xFFFFFFFFull;
    const auto low = static_cast<std::uint32_t>(*addr & mask);
    const auto high = static_cast<std::uint32_t>((*addr | ~mask) & 0xFFFFFFFFull);
    return std::pair{low, high};
}

// One rule line that is neither MATCH nor FINAL; false: skipped.
bool add_rule(RuleSet& rs, const std::string& type, const std::vector<std::string_view>& fields) {
    const std::string_view value = fields.size() > 1 ? fields[1] : std::string_view();
    auto action = fields.size() > 2 ? vpn_rules::parse_action(fields[2]) : std::nullopt;
    if (!action) return false;
    const std::size_t index = rs.actions.size();
    if (type == "DOMAIN" || type == "DOMAIN-SUFFIX") {
        auto name = vpn_rules::normalize_host(value);
        if (name.empty()) return false;
        rs.actions.push_back(*action);
        (type == "DOMAIN" ? rs.exact : rs.suffix).try_emplace(std::move(name), index);
        return true;
    }
    if (type == "DOMAIN-KEYWORD") {
        if (value.empty()) return false;
        rs.actions.push_back(*action);
        rs.keywords.emplace_back(text::ascii_lower(value), index);
        return true;
    }
    if (type == "IP-CIDR") {
        auto range = parse_cidr(value);
        if (!range) return false;
        rs.actions.push_back(*action);
        rs.ranges.push_back({range->first, range->second, index});
        return true;
    }
    return false;
}

}  // namespace

namespace vpn_rules {

std::optional<RuleAction> parse_action(std::string_view field) {
    auto word = ascii_upper(utf8::trim(field));
    if (word == "DIRECT") return RuleAction::Direct;
    if (word == "PROXY") return RuleAction::Proxy;
    return std::nullopt;
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
    std::uint32_t out = 0;
    int parts = 0;
    while (parts < 4) {
        auto dot = text.find('.');
        auto part = text.substr(0, dot);
        if (part.empty() || part.size() > 3) return std::nullopt;
        unsigned v = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + unsigned(c - '0');
        }
        if (v > 255) return std::nullopt;
        out = (out << 8) | v;
        ++parts;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
        if (parts == 4) return std::nullopt;
    }
    if (parts != 4) return std::nullopt;
    return out;
}

std::string normalize_host(std::string_view text) {
    auto out = text::ascii_lower(utf8::trim(text));
    while (!out.empty() && out.back() == '.') out.pop_back();
    return out;
}

Result<RuleSet> parse_ruleset(std::string_view text) {
    auto lines = split_lines(text);
    if (lines.size() > kMaxRulesetLines)
        return fail(fmt::format("ruleset has {} lines (max {})", lines.size(), kMaxRulesetLines));
    RuleSet rs;
    bool ended = false;
    for (auto raw : lines) {
        auto line = utf8::trim(raw);
        if (line.empty() || line.front() == '#') continue;
        if (ended) {
            ++rs.skipped_lines;
            continue;
        }
        auto fields = split_fields(line);
        auto type = ascii_upper(fields[0]);
        if (type == "MATCH" || type == "FINAL") {
            auto action = fields.size() > 1 ? parse_action(fields[1]) : std::nullopt;
            if (!action) {
                ++rs.skipped_lines;
                continue;
            }
            rs.default_action = *action;
            ended = true;
            continue;
        }
        if (!add_rule(rs, type, fields)) ++rs.skipped_lines;
    }
    return rs;
}

}  // namespace vpn_rules

RuleAction RuleSet::action_for(std::string_view host) const {
    auto name = vpn_rules::normalize_host(host);
    if (name.empty()) return default_action;
    if (auto addr = vpn_rules::parse_ipv4(name)) {
        for (const auto& r : ranges)
            if (r.low <= *addr && *addr <= r.high) return actions[r.index];
        return default_action;
    }
    std::optional<std::size_t> best;
    if (auto it = exact.find(name); it != exact.end()) best = it->second;
    std::string_view candidate = name;
    for (;;) {
        if (auto it = suffix.find(std::string(candidate)); it != suffix.end())
            best = best ? std::min(*best, it->second) : it->second;
        auto dot = candidate.find('.');
        if (dot == std::string_view::npos || dot + 1 >= candidate.size()) break;
        candidate.remove_prefix(dot + 1);
    }
    for (const auto& [keyword, index] : keywords) {
        if (best && index >= *best) break;
        if (name.find(keyword) != std::string::npos) {
            best = index;
            break;
        }
    }
    return best ? actions[*best] : default_action;
}

}  // namespace orv
