#include "services/coverage/coverage_policy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/json_record.hpp"
#include "services/coverage/command_bodies.hpp"
#include "services/store/database.hpp"

namespace orv {
namespace vault_coverage {

std::string coverage_file_path(std::string_view db_path) { return std::string(db_path) + ".vault-coverage"; }

Result<CoveragePolicy> read_vault_coverage_file(Database& db) {
    const std::string path = coverage_file_path(db.path());
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        if (ec) return fail(ec.message());
        return CoveragePolicy{{}, 0, "disabled"};
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(os_error_text(errno));
    std::ostringstream text;
    text << in.rdbuf();
    auto policy = json::read_text<CoveragePolicy>(text.str(), &CoveragePolicy::read);
    if (!policy) return fail("COVERAGE_FLOOR_INVALID");
    return policy;
}

bool commands_covered(const CoveragePolicy& policy) {
    return std::find(policy.enabled.begin(), policy.enabled.end(), kCommandsCapability) != policy.enabled.end();
}

Result<std::optional<json::Value>> load_raw_baseline(Database& db, std::string_view store, std::string_view id) {
    auto text = db.get_setting(fmt::format("coverage_raw:{}:{}", store, id));
    if (!text) return fail(std::move(text.error()));
    if (!*text) return std::optional<json::Value>{};
    auto value = json::parse_strict(**text);
    if (!value) return fail("COVERAGE_BASELINE_INVALID");
    return std::optional<json::Value>(std::move(*value));
}

Result<std::optional<json::Value>> prepare_snippet_upsert(Database& db, const json::Value& pushed) {
    auto pending = db.list_snippet_pending();
    if (!pending) return fail(std::move(pending.error()));
    const auto id = pushed.is_object() && pushed.contains("id") && pushed["id"].is_string()
                        ? pushed["id"].get<std::string>()
                        : std::string();
    for (const auto& [snippet_id, value] : *pending) {
        if (snippet_id != id) continue;
        if (!value) return std::optional<json::Value>{};
        auto wire = WireSnippet::deserialize_value(*value);
        if (!wire) return fail("COVERAGE_QUEUE_INVALID");
        json::Value written = wire->to_value();
        if (written != pushed) return std::optional<json::Value>{};
        return std::optional<json::Value>(std::move(written));
    }
    return std::optional<json::Value>{};
}

}  // namespace vault_coverage

namespace command_coverage {
namespace {

// The record the save reconciles against: the pending copy, else the raw baseline, else none.
Result<std::optional<json::Value>> stored_snippet(Database& db, const std::string& id) {
    auto pending = db.list_snippet_pending();
    if (!pending) return fail(std::move(pending.error()));
    auto baseline = vault_coverage::load_raw_baseline(db, "snippets", id);
    if (!baseline) return fail(std::move(baseline.error()));
    for (auto& [snippet_id, value] : *pending)
        if (snippet_id == id && value) return std::optional<json::Value>(std::move(*value));
    return std::move(*baseline);
}

}  // namespace

WireSnippet wire_snippet_from(const Snippet& s) {
    WireSnippet w;
    w.id = s.id;
    w.label = s.label;
    w.command = s.command;
    w.description = s.description.value_or("");
    w.group_id = s.group_id;
    w.package_id = s.package_id;
    w.target_host_ids = s.target_hosts;
    // The wire cannot carry a negative time.
    w.updated_at = s.updated_at < 0 ? 0 : static_cast<std::uint64_t>(s.updated_at);
    return w;
}

Result<std::pair<Snippet, json::Value>> save_snippet(Database& db, Snippet snippet, std::optional<vault::VaultKey> key,
                                                     bool covered) {
    const vault::VaultKey* k = key ? &*key : nullptr;
    const json::Value incoming = wire_snippet_from(snippet).to_value();
    auto stored = stored_snippet(db, snippet.id);
    if (!stored) return fail(std::move(stored.error()));
    json::Value result;
    if (!*stored) {
        if (is_vault_reference(snippet.command)) return fail(std::string(kBodyUnavailable));
        result = incoming;
    } else {
        auto merged = merge_command_bodies("snippets", **stored, incoming, k);
        if (!merged) return fail(std::move(merged.error()));
        result = std::move(*merged);
    }
    if (covered) {
        if (k == nullptr) return fail(std::string(kBodyUnavailable));
        auto sealed = seal_host_commands("snippets", result, k, true);
        if (!sealed) return fail(std::move(sealed.error()));
        result = std::move(*sealed);
    }
    auto command = result.find("command");
    if (command == result.end() || !command->is_string()) return fail(std::string(kInvalidShape));
    snippet.command = command->get<std::string>();
    if (auto st = db.restore_snippet(snippet, result); !st) return fail(std::move(st.error()));
    return std::pair{std::move(snippet), std::move(result)};
}

}  // namespace command_coverage
}  // namespace orv
