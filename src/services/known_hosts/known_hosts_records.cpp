#include "services/known_hosts/known_hosts_records.hpp"

#include <fmt/format.h>

namespace orv {

using json::Field;
using json::Missing;

json::Read<HostKeyRecord> HostKeyRecord::read(const json::Node& n, const json::ReadCtx& ctx) {
    HostKeyRecord r;
    Field fields[] = {
        json::field("alg", r.alg),
        json::field("fingerprint", r.fingerprint),
        json::field("first_seen_ms", r.first_seen_ms),
    };
    auto ok = json::read_record(n, ctx, {"struct HostKeyRecord"}, fields);
    if (!ok) return std::unexpected(std::move(ok.error()));
    return r;
}

void HostKeyRecord::append_json(std::string& out) const {
    out += "{\"alg\":";
    json::append_string(out, alg);
    out += ",\"fingerprint\":";
    json::append_string(out, fingerprint);
    out += fmt::format(",\"first_seen_ms\":{}}}", first_seen_ms);
}

std::string HostKeyRecord::to_json() const {
    std::string out;
    append_json(out);
    return out;
}

Result<HostKeyRecord> HostKeyRecord::parse(std::string_view text) {
    return json::read_text<HostKeyRecord>(text, &HostKeyRecord::read);
}

json::Read<HostKeyChange> HostKeyChange::read(const json::Node& n, const json::ReadCtx& ctx) {
    HostKeyChange c;
    Field fields[] = {
        json::field("host", c.host),
        json::field("port", c.port),
        json::field("host_key_identity", c.host_key_identity, Missing::Optional),
        json::field("expected", c.expected),
        json::field("offered", c.offered),
    };
    auto ok = json::read_record(n, ctx, {"struct HostKeyChange"}, fields);
    if (!ok) return std::unexpected(std::move(ok.error()));
    return c;
}

std::string HostKeyChange::to_json() const {
    std::string out = "{\"host\":";
    json::append_string(out, host);
    out += fmt::format(",\"port\":{}", port);
    if (host_key_identity) {
        out += ",\"host_key_identity\":";
        json::append_string(out, *host_key_identity);
    }
    out += ",\"expected\":";
    expected.append_json(out);
    out += ",\"offered\":";
    offered.append_json(out);
    out += '}';
    return out;
}

Result<HostKeyChange> HostKeyChange::parse(std::string_view text) {
    return json::read_text<HostKeyChange>(text, &HostKeyChange::read);
}

Result<HostKeyChange> HostKeyChange::from_value(const json::Value& v) {
    return json::read_generic<HostKeyChange>(v, &HostKeyChange::read);
}

std::string known_host_store_key(const std::string& host, std::uint16_t port,
                                 const std::optional<std::string>& identity) {
    if (identity) return *identity;
    return fmt::format("{}:{}", host, port);
}

namespace {

json::Read<KnownHostsMap> read_store(const json::Node& n, const json::ReadCtx& ctx) {
    if (!n.is_object()) return json::type_mismatch(n, "a map");
    KnownHostsMap out;
    for (const auto& m : n.members) {
        auto r = HostKeyRecord::read(m.value, ctx);
        if (!r) return std::unexpected(json::at_offset(std::move(r.error()), m.value.end));
        out.insert_or_assign(m.key, std::move(*r));
    }
    return out;
}

}  // namespace

Result<KnownHostsMap> parse_known_hosts(std::string_view text) {
    return json::read_text<KnownHostsMap>(text, &read_store);
}

std::string serialize_known_hosts(const KnownHostsMap& store) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, rec] : store) {
        if (!first) out += ',';
        first = false;
        json::append_string(out, key);
        out += ':';
        rec.append_json(out);
    }
    out += '}';
    return out;
}

}  // namespace orv
