// The sync form of a saved host and of its SSH configuration: snake_case keys, written either as a generic
// JSON value (keys sorted, the request body) or as JSON text in declared order (queued actions), and read
// from text, from buffered members or from a generic value. Credentials pass through untouched: on the
// wire they are sealed values, and sealing them is the sync engine's job.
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

struct WireSshConfig {
    std::int32_t port = 22;
    std::string username;
    std::optional<std::string> password;
    std::optional<std::string> private_key;
    std::optional<std::string> passphrase;
    std::optional<std::int32_t> keepalive_interval;

    bool operator==(const WireSshConfig&) const = default;

    static WireSshConfig from_ssh_config(const SshConfig& config);

    // port and username always; the optional members only when present (never null).
    json::Value to_value() const;
    // The same object as compact text in declared order.
    void serialize(std::string& out) const;

    // Reads the member's value taken whole as a generic value (a repeated key keeps its last value); null
    // gives the default configuration.
    static json::Read<WireSshConfig> from_value(const json::Node& n, const json::ReadCtx& ctx);
    static Result<WireSshConfig> from_value(const json::Value& v);
    static json::Read<WireSshConfig> read(const json::Node& n, const json::ReadCtx& ctx) { return from_value(n, ctx); }
};

struct WireHost {
    std::string id;
    std::string label;
    std::string address;
    std::int32_t port = 0;
    std::optional<std::string> group_id;
    std::optional<std::string> identity_id;
    std::vector<std::string> tags;
    std::string notes;
    std::string os = "linux";
    std::optional<std::string> startup_snippet_id;
    std::optional<std::string> startup_command;
    WireSshConfig ssh_config;
    ExtraMap extra;
    std::uint64_t updated_at = 0;

    bool operator==(const WireHost&) const = default;

    // Values copied unchanged (sealed values stay sealed); no notes: "", no os: "linux". A negative
    // modification time, which the wire cannot carry, becomes 0.
    static WireHost from_host(const Host& host);
    // The host the wire carries; what the wire does not carry (creation time, vault mark, kind, sync state)
    // keeps the record's defaults.
    Host to_host() const;

    json::Value to_value() const;
    // Compact text, keys in field order; `extra` only when it has members.
    void serialize(std::string& out) const;
    std::string serialize() const;

    // From a generic value: no repeated key can arise. Errors are the reader's texts.
    static Result<WireHost> deserialize_value(const json::Value& v);
    // From JSON text: a field named twice is refused.
    static Result<WireHost> deserialize(std::string_view text);
    // As part of an enclosing record.
    static json::Read<WireHost> read(const json::Node& n, const json::ReadCtx& ctx);
    // Whether the wire form names `key` at the top level of a host (or of its SSH configuration).
    static bool names_key(std::string_view key);
    static bool ssh_config_names_key(std::string_view key);
};

}  // namespace orv
