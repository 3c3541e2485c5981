// Command notes in the sync tests: note rows, the server's copies, and a sync endpoint that answers note
// actions.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "services/store/database.hpp"
#include "services/store/database_conflicts.hpp"
#include "services/sync/note_sync.hpp"
#include "unit/sync/sync_fixture.hpp"

namespace orv::testing {

// A note of host h1's command c1.
inline CommandNote note(const std::string& id, std::int64_t status, std::int64_t updated_at, std::int64_t base,
                        const std::string& text = "mine") {
    return CommandNote{id, "h1", "c1", text, std::nullopt, "a", updated_at, status, base, json::Value::object()};
}

// The server's copy of a note, as JSON.
inline std::string server_note(const std::string& id, std::int64_t updated_at, const std::string& text = "theirs") {
    return fmt::format(R"({{"id":"{}","host_id":"h1","command_id":"c1","text":"{}","sort_key":"a","updated_at":{}}})",
                       id, text, updated_at);
}

// The note actions of one request body.
inline std::vector<json::Value> note_actions(const std::string& body) {
    std::vector<json::Value> out;
    const auto request = json::Value::parse(body);
    for (const auto& a : request["actions"])
        if (a["action"] == "upsert_note" || a["action"] == "delete_note") out.push_back(a);
    return out;
}

inline std::string note_id(const json::Value& action) { return action["data"]["id"].get<std::string>(); }

// The members of a note action's result after "action" and "id"; empty: no result for it.
using NoteReply = std::function<std::string(const json::Value& action)>;

// Answers pulls with an empty pull and note actions through `reply`, in reverse order: results are matched
// by id, never by position.
inline SyncHandler note_server(NoteReply reply) {
    return [reply](const std::string& body) {
        std::vector<std::string> items;
        const auto request = json::Value::parse(body);
        for (const auto& a : request["actions"]) {
            if (a["action"] == "pull") {
                items.push_back(pull_item());
                continue;
            }
            auto rest = reply(a);
            if (rest.empty()) continue;
            items.push_back(
                fmt::format(R"({{"action":"{}","id":"{}",{}}})", a["action"].get<std::string>(), note_id(a), rest));
        }
        std::string joined;
        for (auto it = items.rbegin(); it != items.rend(); ++it) joined += (joined.empty() ? "" : ",") + *it;
        return HttpResponse::json(answer(joined));
    };
}

inline void put_note(Database& db, const CommandNote& n) { ASSERT_TRUE(db.upsert_command_note(n).has_value()); }
inline std::optional<CommandNote> stored_note(Database& db, const std::string& id) {
    return db.get_command_note(id).value();
}
inline std::optional<std::string> parked_note_code(Database& db, const std::string& id) {
    auto c = db.note_conflicts(id).value();
    return c ? std::optional<std::string>(c->code) : std::nullopt;
}

}  // namespace orv::testing
