// The records of the known-hosts store (a trusted key, a changed key), their JSON forms, and the store
// file's text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_record.hpp"
#include "core/result.hpp"

namespace orv {

struct HostKeyRecord {
    std::string alg;
    std::string fingerprint;
    std::int64_t first_seen_ms = 0;

    // Equal key: algorithm and fingerprint; the first-seen time does not count.
    bool same_key(const HostKeyRecord& o) const { return alg == o.alg && fingerprint == o.fingerprint; }
    bool operator==(const HostKeyRecord&) const = default;

    static json::Read<HostKeyRecord> read(const json::Node& n, const json::ReadCtx& ctx);
    void append_json(std::string& out) const;
    std::string to_json() const;
    static Result<HostKeyRecord> parse(std::string_view text);
};

struct HostKeyChange {
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> host_key_identity;
    HostKeyRecord expected;
    HostKeyRecord offered;

    bool operator==(const HostKeyChange&) const = default;

    static json::Read<HostKeyChange> read(const json::Node& n, const json::ReadCtx& ctx);
    std::string to_json() const;
    static Result<HostKeyChange> parse(std::string_view text);
    static Result<HostKeyChange> from_value(const json::Value& v);
};

// Store key -> record, in byte order of the keys.
using KnownHostsMap = std::map<std::string, HostKeyRecord>;

// The identity when given, else "host:port" exactly as passed.
std::string known_host_store_key(const std::string& host, std::uint16_t port,
                                 const std::optional<std::string>& identity);

// The store file's text: a repeated member keeps its later value. Errors are the JSON reader's text.
Result<KnownHostsMap> parse_known_hosts(std::string_view text);
std::string serialize_known_hosts(const KnownHostsMap& store);

}  // namespace orv

namespace orv::json {
template <>
struct Decode<HostKeyChange> {
    static Result<HostKeyChange> from(const Value& v) { return HostKeyChange::from_value(v); }
};
}  // namespace orv::json
