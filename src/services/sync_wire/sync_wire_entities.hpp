// The sync forms of identities, groups and snippets. Like the host, each keeps further properties in a
// nested `extra` object of its own; keys it does not name at the top level are dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"
#include "services/records/records.hpp"

namespace orv {

struct WireIdentity {
    std::string id;
    std::string label;
    std::string username;
    std::optional<std::string> password;
    std::optional<std::string> private_key;
    std::optional<std::string> passphrase;
    ExtraMap extra;
    std::uint64_t updated_at = 0;

    bool operator==(const WireIdentity&) const = default;

    // Credentials as given, `extra` empty, no creation time; a negative modification time becomes 0.
    static WireIdentity from_identity(const Identity& identity);

    json::Value to_value() const;
    void serialize(std::string& out) const;
    std::string serialize() const;
    static Result<WireIdentity> deserialize(std::string_view text);
    static Result<WireIdentity> deserialize_value(const json::Value& v);
    static json::Read<WireIdentity> read(const json::Node& n, const json::ReadCtx& ctx);
};

struct WireGroup {
    std::string id;
    std::string label;
    std::optional<std::string> parent_id;
    std::string color;
    std::string icon;
    ExtraMap extra;
    std::uint64_t updated_at = 0;

    bool operator==(const WireGroup&) const = default;

    // No colour or icon: empty texts; `extra` empty; the creation time is not carried. A negative
    // modification time, which the wire cannot carry, becomes 0.
    static WireGroup from_group(const Group& group);

    json::Value to_value() const;
    void serialize(std::string& out) const;
    std::string serialize() const;
    static Result<WireGroup> deserialize(std::string_view text);
    static Result<WireGroup> deserialize_value(const json::Value& v);
    static json::Read<WireGroup> read(const json::Node& n, const json::ReadCtx& ctx);
};

struct WireSnippet {
    std::string id;
    std::string label;
    std::string command;
    std::string description;
    std::optional<std::string> group_id;
    std::optional<std::string> package_id;
    std::vector<std::string> target_host_ids;
    ExtraMap extra;
    std::uint64_t updated_at = 0;

    bool operator==(const WireSnippet&) const = default;

    // The snippet the wire carries; no creation time.
    Snippet to_snippet() const;

    json::Value to_value() const;
    void serialize(std::string& out) const;
    std::string serialize() const;
    static Result<WireSnippet> deserialize(std::string_view text);
    static Result<WireSnippet> deserialize_value(const json::Value& v);
    static json::Read<WireSnippet> read(const json::Node& n, const json::ReadCtx& ctx);
};

}  // namespace orv
