#include "services/mesh_daemon/local_api_records.hpp"

#include <fmt/format.h>

#include <charconv>

#include "core/json.hpp"
#include "core/json_record.hpp"

namespace orv::mesh_daemon {
namespace {

using json::Missing;
using json::Node;
using json::ReadCtx;
template <typename T>
using Read = json::Read<T>;

constexpr std::string_view kStates[] = {"NoState", "NeedsLogin", "NeedsMachineAuth", "Starting", "Running", "Stopped"};

Read<void> read_fields(const Node& n, const ReadCtx& ctx, std::string_view name, std::span<json::Field> fields) {
    return json::read_record(n, ctx, json::RecordShape{name, true}, fields);
}

// A member read by `reader` into an optional target; null and absence both leave it empty.
template <typename T, typename F>
json::Field optional_with(std::string_view key, std::optional<T>& target, F reader) {
    return json::custom(key, Missing::Optional, [&target, reader](const Node& n, const ReadCtx& ctx) -> Read<void> {
        if (n.is_null()) {
            target.reset();
            return {};
        }
        auto r = reader(n, ctx);
        if (!r) return std::unexpected(std::move(r.error()));
        target = std::move(*r);
        return {};
    });
}

// An object whose keys are free texts, each value read by `reader`, ordered by key bytes. A key given twice
// is refused as well.
template <typename T, typename F>
Read<std::map<std::string, T>> read_map(const Node& n, const ReadCtx& ctx, F reader) {
    if (!n.is_object()) return json::type_mismatch(n, "a map");
    std::map<std::string, T> out;
    for (const auto& m : n.members) {
        auto r = reader(m.value, ctx);
        if (!r) return std::unexpected(json::at_offset(std::move(r.error()), m.value.end));
        if (!out.emplace(m.key, std::move(*r)).second)
            return json::read_fail(fmt::format("duplicate field `{}`", m.key), m.key_end);
    }
    return out;
}

Read<WireSelf> read_self(const Node& n, const ReadCtx& ctx) {
    WireSelf s;
    json::Field fields[] = {
        json::field("HostName", s.host_name, Missing::Optional), json::field("ID", s.id, Missing::Optional),
        json::field("Relay", s.relay, Missing::Optional), json::field("DNSName", s.dns_name, Missing::Optional)};
    if (auto ok = read_fields(n, ctx, "struct WireSelf", fields); !ok) return std::unexpected(std::move(ok.error()));
    return s;
}

Read<WireCurrentTailnet> read_tailnet(const Node& n, const ReadCtx& ctx) {
    WireCurrentTailnet t;
    json::Field fields[] = {json::field("ControlURL", t.control_url, Missing::Optional)};
    if (auto ok = read_fields(n, ctx, "struct WireCurrentTailnet", fields); !ok)
        return std::unexpected(std::move(ok.error()));
    return t;
}

Read<WirePeer> read_peer(const Node& n, const ReadCtx& ctx) {
    WirePeer p;
    json::Field fields[] = {json::field("TailscaleIPs", p.tailscale_ips, Missing::Optional),
                            json::field("HostName", p.host_name, Missing::Optional),
                            json::field("Online", p.online, Missing::Default),
                            json::field("Relay", p.relay, Missing::Optional),
                            json::field("CurAddr", p.cur_addr, Missing::Optional),
                            json::field("LastHandshake", p.last_handshake, Missing::Optional)};
    if (auto ok = read_fields(n, ctx, "struct WirePeer", fields); !ok) return std::unexpected(std::move(ok.error()));
    return p;
}

Read<WireStatus> read_status_node(const Node& n, const ReadCtx& ctx) {
    WireStatus s;
    auto peers = [](const Node& v, const ReadCtx& c) { return read_map<WirePeer>(v, c, read_peer); };
    json::Field fields[] = {json::field("BackendState", s.backend_state, Missing::Default),
                            json::field("TailscaleIPs", s.tailscale_ips, Missing::Optional),
                            optional_with("Self", s.self, read_self),
                            optional_with("CurrentTailnet", s.current_tailnet, read_tailnet),
                            json::field("ControlURL", s.control_url, Missing::Optional),
                            optional_with("Peer", s.peer, peers),
                            json::field("Health", s.health, Missing::Optional)};
    if (auto ok = read_fields(n, ctx, "struct WireStatus", fields); !ok) return std::unexpected(std::move(ok.error()));
    return s;
}

Read<std::uint16_t> read_port_key(const std::string& key, const Node& at) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), value);
    if (key.empty() || ec != std::errc{} || end != key.data() + key.size() || value > 65535)
        return json::read_fail(fmt::format("invalid value: string \"{}\", expected a port number", key), at.begin);
    return static_cast<std::uint16_t>(value);
}

Read<WireTcpHandler> read_handler(const Node& n, const ReadCtx& ctx) {
    WireTcpHandler h;
    json::Field fields[] = {json::field("TCPForward", h.tcp_forward, Missing::Default)};
    if (auto ok = read_fields(n, ctx, "struct WireTcpHandler", fields); !ok)
        return std::unexpected(std::move(ok.error()));
    return h;
}

Read<WireServeConfig> read_serve_node(const Node& n, const ReadCtx& ctx) {
    WireServeConfig c;
    auto tcp = json::custom("TCP", Missing::Default, [&c](const Node& v, const ReadCtx& rc) -> Read<void> {
        auto handlers = read_map<WireTcpHandler>(v, rc, read_handler);
        if (!handlers) return std::unexpected(std::move(handlers.error()));
        for (auto& [key, h] : *handlers) {
            auto port = read_port_key(key, v);
            if (!port) return std::unexpected(std::move(port.error()));
            c.tcp[*port] = std::move(h);
        }
        return {};
    });
    json::Field fields[] = {std::move(tcp)};
    if (auto ok = read_fields(n, ctx, "struct WireServeConfig", fields); !ok)
        return std::unexpected(std::move(ok.error()));
    return c;
}

Read<WireDerpNode> read_derp_node(const Node& n, const ReadCtx& ctx) {
    WireDerpNode d;
    json::Field fields[] = {json::field("HostName", d.host_name, Missing::Optional)};
    if (auto ok = read_fields(n, ctx, "struct WireDerpNode", fields); !ok)
        return std::unexpected(std::move(ok.error()));
    return d;
}

Read<WireDerpRegion> read_region(const Node& n, const ReadCtx& ctx) {
    WireDerpRegion r;
    auto nodes = [](const Node& v, const ReadCtx& c) -> Read<std::vector<WireDerpNode>> {
        if (!v.is_array()) return json::type_mismatch(v, "a sequence");
        std::vector<WireDerpNode> out;
        for (const auto& item : v.items) {
            auto one = read_derp_node(item, c);
            if (!one) return std::unexpected(json::at_offset(std::move(one.error()), item.end));
            out.push_back(std::move(*one));
        }
        return out;
    };
    json::Field fields[] = {json::field("RegionID", r.region_id, Missing::Default),
                            json::field("RegionCode", r.region_code, Missing::Default),
                            json::field("RegionName", r.region_name, Missing::Default),
                            optional_with("Nodes", r.nodes, nodes)};
    if (auto ok = read_fields(n, ctx, "struct WireDerpRegion", fields); !ok)
        return std::unexpected(std::move(ok.error()));
    return r;
}

Read<WireDerpMap> read_derp_node_map(const Node& n, const ReadCtx& ctx) {
    WireDerpMap m;
    auto regions = [](const Node& v, const ReadCtx& c) { return read_map<WireDerpRegion>(v, c, read_region); };
    json::Field fields[] = {optional_with("Regions", m.regions, regions)};
    if (auto ok = read_fields(n, ctx, "struct WireDerpMap", fields); !ok) return std::unexpected(std::move(ok.error()));
    return m;
}

Read<WirePingResult> read_ping_node(const Node& n, const ReadCtx& ctx) {
    WirePingResult p;
    auto latency = json::custom("LatencySeconds", Missing::Default, [&p](const Node& v, const ReadCtx&) -> Read<void> {
        switch (v.kind) {
            case Node::Kind::Int:
                p.latency_seconds = static_cast<double>(v.int_value);
                return {};
            case Node::Kind::UInt:
                p.latency_seconds = static_cast<double>(v.uint_value);
                return {};
            case Node::Kind::Float:
                p.latency_seconds = v.float_value;
                return {};
            default:
                return json::type_mismatch(v, "f64");
        }
    });
    json::Field fields[] = {json::field("Err", p.err, Missing::Default), std::move(latency)};
    if (auto ok = read_fields(n, ctx, "struct WirePingResult", fields); !ok)
        return std::unexpected(std::move(ok.error()));
    return p;
}

}  // namespace

BackendState BackendState::parse(std::string_view text) {
    for (std::size_t i = 0; i < std::size(kStates); ++i)
        if (text == kStates[i]) return BackendState{static_cast<Kind>(i), {}};
    return BackendState{Kind::Other, std::string(text)};
}

std::string BackendState::debug() const {
    if (kind != Kind::Other) return std::string(kStates[static_cast<std::size_t>(kind)]);
    std::string quoted;
    json::append_string(quoted, other);
    return "Other(" + quoted + ")";
}

Result<WireStatus> read_status(std::string_view body) { return json::read_text<WireStatus>(body, read_status_node); }
Result<WireServeConfig> read_serve_config(std::string_view body) {
    return json::read_text<WireServeConfig>(body, read_serve_node);
}
Result<WireDerpMap> read_derp_map(std::string_view body) {
    return json::read_text<WireDerpMap>(body, read_derp_node_map);
}
Result<WirePingResult> read_ping_result(std::string_view body) {
    return json::read_text<WirePingResult>(body, read_ping_node);
}

namespace {

Read<WireWhoisNode> read_whois_node(const Node& n, const ReadCtx& ctx) {
    WireWhoisNode w;
    json::Field fields[] = {json::field("StableID", w.stable_id, Missing::Optional),
                            json::field("Addresses", w.addresses, Missing::Optional)};
    if (auto ok = read_fields(n, ctx, "struct WireWhoisNode", fields); !ok)
        return std::unexpected(std::move(ok.error()));
    return w;
}

Read<WireWhois> read_whois_reply(const Node& n, const ReadCtx& ctx) {
    WireWhois w;
    json::Field fields[] = {optional_with("Node", w.node, read_whois_node)};
    if (auto ok = read_fields(n, ctx, "struct WireWhois", fields); !ok) return std::unexpected(std::move(ok.error()));
    return w;
}

}  // namespace

Result<WireWhois> read_whois(std::string_view body) { return json::read_text<WireWhois>(body, read_whois_reply); }

std::string serve_config_text(const WireServeConfig& config) {
    std::string out = "{\"TCP\":{";
    bool first = true;
    for (const auto& [port, handler] : config.tcp) {
        if (!first) out += ',';
        first = false;
        out += fmt::format("\"{}\":{{\"TCPForward\":", port);
        json::append_string(out, handler.tcp_forward);
        out += '}';
    }
    out += "}}";
    return out;
}

std::string start_options_text(std::string_view auth_key, std::string_view control_url, std::string_view hostname) {
    json::Ordered prefs;
    prefs["ControlURL"] = control_url;
    prefs["ControlURLSet"] = true;
    prefs["Hostname"] = hostname;
    prefs["HostnameSet"] = true;
    prefs["WantRunning"] = true;
    prefs["WantRunningSet"] = true;
    prefs["ForceDaemon"] = true;
    prefs["ForceDaemonSet"] = true;
    json::Ordered body;
    body["AuthKey"] = auth_key;
    body["UpdatePrefs"] = std::move(prefs);
    return json::compact(body);
}

}  // namespace orv::mesh_daemon
