/*
 * Turns a ruleset address into parsed rules. fetch_ruleset checks the address and awaits download,
 * then either parses and caches the text or hands the fetch error to load_cached. Only a failed
 * download reaches the cache; text that arrives but does not parse fails the call. Nothing is kept
 * in memory between calls but one mutex, which write_cache holds while it replaces the two files.
 */
#include "services/vpn/vpn_rule_store.hpp"

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/utf8.hpp"
#include "filelog/log.hpp"
#include "utils/http_client.hpp"
#include "utils/web_service_request.hpp"

namespace orv::vpn_rule_store {

namespace {
namespace fs = std::filesystem;
constexpr std::string_view kStoreTarget = "orvantix_terminal::services::vpn_rule_store";
constexpr std::string_view kServiceTarget = "orvantix_terminal::services::vpn_service";

// One mutex for the process, whatever the folder: write_replacing uses a fixed temporary name, so
// two writers at once would truncate each other's half-written file.
std::mutex& writer_lock() {
    static std::mutex m;
    return m;
}

// Writes beside the target and renames over it, so a failed write leaves the old file whole. The
// inner scope closes the stream before the rename.
Status write_replacing(const fs::path& path, const std::string& bytes) {
    auto tmp = path;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return fail(os_error_text(errno));
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Pushes the buffered bytes out while the stream can still be asked; an error met only in
        // the destructor would go unnoticed.
        out.flush();
        if (!out) return fail(os_error_text(errno));
    }
    std::error_code ec;
    fs::rename(tmp, path, ec);
    if (ec) return fail(ec.message());
    return {};
}

std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) return std::nullopt;
    auto text = s.str();
    if (!utf8::is_valid(text)) return std::nullopt;
    return text;
}

std::shared_ptr<HttpClient> build_client(const RulesetFetch& limits, std::string& error) {
    HttpClient::Options o;
    o.user_agent = qj_http_client::user_agent();
    o.timeout = limits.timeout;
    // fetch_ruleset checks only the first address, so every redirect target is checked here. A
    // chain that already holds ten entries is refused, while one with nine may go on.
    o.redirects = [](const std::vector<std::string>& chain, const std::string& target) {
        if (chain.size() >= 10) return http::RedirectDecision{http::RedirectAction::Fail, "too many redirects"};
        if (!target.starts_with("https://"))
            return http::RedirectDecision{http::RedirectAction::Fail, "redirected to a non-https URL"};
        return http::RedirectDecision{};
    };
    auto client = HttpClient::build(std::move(o));
    if (!client) {
        error = "Failed to create HTTP client: " + client.error();
        return nullptr;
    }
    return std::move(*client);
}

// The downloaded text, or the fetch error.
rt::Task<Result<std::string>> download(const std::string& url, const RulesetFetch& limits) {
    std::string error;
    auto client = build_client(limits, error);
    if (!client) co_return fail(error);
    http::Request req;
    req.url = url;
    req.headers = {{"Cache-Control", "no-cache"}};
    req.max_body = limits.max_bytes;
    auto reply = co_await client->send(std::move(req));
    if (!reply) co_return fail("ruleset fetch failed: " + reply.error());
    if (reply->status < 200 || reply->status > 299)
        co_return fail(fmt::format("ruleset fetch failed: HTTP {}", reply->status));
    if (reply->body_error) {
        // The size limit is recognised by this exact text; any other wording falls through to the
        // general read error. With the default limit the message reads "ruleset exceeds 5242880
        // bytes".
        if (*reply->body_error == "body too large")
            co_return fail(fmt::format("ruleset exceeds {} bytes", limits.max_bytes));
        co_return fail("ruleset read failed: " + *reply->body_error);
    }
    if (!utf8::is_valid(reply->body)) co_return fail(std::string("ruleset is not valid UTF-8"));
    co_return std::move(reply->body);
}

}  // namespace

Status write_cache(const fs::path& dir, const std::string& url, const std::string& text) {
    std::lock_guard guard(writer_lock());
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(ec.message());
    // Removing a file that does not exist sets no error, so the first write passes. If writing the
    // text then fails, the folder has no address file and load_cached turns it down.
    fs::remove(dir / kRulesetUrlFile, ec);
    if (ec) return fail(ec.message());
    if (auto st = write_replacing(dir / kRulesetCacheFile, text); !st) return st;
    return write_replacing(dir / kRulesetUrlFile, url);
}

Result<RuleSet> load_cached(const std::string& url, const fs::path& dir, const std::string& fetch_error) {
    auto stored = read_text(dir / kRulesetUrlFile);
    // Only the stored side is trimmed, so the caller must pass an address that is already trimmed,
    // as fetch_ruleset does.
    if (!stored || utf8::trim(*stored) != url) return fail(fetch_error);
    auto text = read_text(dir / kRulesetCacheFile);
    if (!text) return fail(fetch_error);
    auto rules = vpn_rules::parse_ruleset(*text);
    if (!rules) return fail(fetch_error);
    log::at(log::Level::Warn, kStoreTarget,
            "[VpnRules] fetch failed — riding the last good cached ruleset rules:{} error:{}", rules->rule_count(),
            fetch_error);
    return rules;
}

rt::Task<Result<std::optional<RuleSet>>> fetch_ruleset(std::string rule_url, fs::path dir, RulesetFetch limits) {
    const std::string url(utf8::trim(rule_url));
    if (url.empty()) co_return std::optional<RuleSet>{};
    if (!url.starts_with("https://")) co_return fail(std::string("only https:// ruleset URLs are supported"));
    if (auto parsed = boost::urls::parse_uri(url); !parsed)
        co_return fail("invalid ruleset URL: " + parsed.error().message());
    auto text = co_await download(url, limits);
    std::optional<std::string> fetch_error;
    RuleSet rules;
    if (text) {
        auto parsed = vpn_rules::parse_ruleset(*text);
        if (!parsed) co_return fail("ruleset invalid: " + parsed.error());
        rules = std::move(*parsed);
        log::at(log::Level::Info, kServiceTarget, "[VpnRules] ruleset fetched rules:{} skipped_lines:{} bytes:{}",
                rules.rule_count(), rules.skipped_lines, text->size());
        // Comes after the parse, so text that does not parse never replaces the last good copy.
        // The rules are already in hand, so a failed write costs only a later fallback.
        if (auto st = write_cache(dir, url, *text); !st)
            log::at(log::Level::Warn, kServiceTarget, "[VpnRules] cache write failed (non-fatal) error:{}", st.error());
    } else {
        auto cached = load_cached(url, dir, text.error());
        if (!cached) co_return fail(cached.error());
        rules = std::move(*cached);
        fetch_error = text.error();
    }
    log::at(log::Level::Info, kServiceTarget,
            "[VPN] ruleset active rules:{} skipped_lines:{} from_cache:{} fetch_error:{}", rules.rule_count(),
            rules.skipped_lines, fetch_error.has_value(), fetch_error.value_or("none"));
    co_return std::optional<RuleSet>(std::move(rules));
}

}  // namespace orv::vpn_rule_store
