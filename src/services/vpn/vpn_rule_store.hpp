// The ruleset of a VPN start: fetched over HTTPS from the user's address, parsed, and kept in a cache folder
// with the address it came from, so that a start whose download fails can still use the last good copy of
// that same address.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "services/proxy/vpn_rules.hpp"

namespace orv {

// Limits of the ruleset download; the defaults are the product's.
struct RulesetFetch {
    std::chrono::milliseconds timeout{30'000};
    std::size_t max_bytes = 5'242'880;
};

inline constexpr std::string_view kRulesetCacheFile = "vpn_ruleset.cache";
inline constexpr std::string_view kRulesetUrlFile = "vpn_ruleset.url";

namespace vpn_rule_store {
// None when the address is blank. Fails with "only https:// ruleset URLs are supported", "invalid ruleset
// URL: {}", "ruleset invalid: {}", or the download error when the cache holds nothing for that address.
rt::Task<Result<std::optional<RuleSet>>> fetch_ruleset(std::string rule_url, std::filesystem::path dir,
                                                       RulesetFetch limits);
// The text and then the address; the old address file goes first, so that a text never stands beside the
// address of another text.
Status write_cache(const std::filesystem::path& dir, const std::string& url, const std::string& text);
// The cached ruleset of exactly `url`; any failure gives back `fetch_error`.
Result<RuleSet> load_cached(const std::string& url, const std::filesystem::path& dir, const std::string& fetch_error);
}  // namespace vpn_rule_store

}  // namespace orv
