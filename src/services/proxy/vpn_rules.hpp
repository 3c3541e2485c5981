// A VPN ruleset: lines "TYPE,VALUE,ACTION" (DOMAIN, DOMAIN-SUFFIX, DOMAIN-KEYWORD, IP-CIDR) and a final
// "MATCH,ACTION" or "FINAL,ACTION", read once per start and then only consulted. The rule written first
// among those that apply to a destination decides between the exit (PROXY) and going straight out (DIRECT).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.hpp"

namespace orv {

enum class RuleAction { Proxy, Direct };

struct RuleSet {
    std::vector<RuleAction> actions;
    std::unordered_map<std::string, std::size_t> exact;
    std::unordered_map<std::string, std::size_t> suffix;
    std::vector<std::pair<std::string, std::size_t>> keywords;
    struct Range {
        std::uint32_t low = 0;
        std::uint32_t high = 0;
        std::size_t index = 0;
    };
    std::vector<Range> ranges;
    RuleAction default_action = RuleAction::Proxy;
    std::size_t skipped_lines = 0;

    std::size_t rule_count() const { return actions.size(); }
    RuleAction action_for(std::string_view host) const;
};

inline constexpr std::size_t kMaxRulesetLines = 200'000;

namespace vpn_rules {
// "ruleset has {} lines (max {})" beyond the line limit; every other fault skips its line.
Result<RuleSet> parse_ruleset(std::string_view text);
// "DIRECT" or "PROXY" in any letter case; none otherwise.
std::optional<RuleAction> parse_action(std::string_view field);
// Four dot-separated parts of one to three digits up to 255 (leading zeros read as decimal).
std::optional<std::uint32_t> parse_ipv4(std::string_view text);
// Trimmed, trailing dots removed, ASCII letters in lower case.
std::string normalize_host(std::string_view text);
}  // namespace vpn_rules

}  // namespace orv
