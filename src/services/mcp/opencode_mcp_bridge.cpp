#include "services/mcp/opencode_mcp_bridge.hpp"

#include <array>

#include "filelog/log.hpp"
#include "services/vault_crypto/vault_bytes.hpp"

namespace orv::opencode_mcp_bridge {

namespace {

rt::Task<void> forget(McpBridgeState& bridge, const std::string& id) {
    auto guard = co_await bridge.m.lock();
    bridge.pending.erase(id);
}

}  // namespace

bool is_long_tool(std::string_view tool) {
    static constexpr std::array<std::string_view, 7> kLong = {
        "add_host",           "send_keys", "update_host", "delete_host", "create_port_forward", "update_port_forward",
        "delete_port_forward"};
    for (auto t : kLong)
        if (t == tool) return true;
    return false;
}

std::string new_uuid() { return vault::new_uuid_v4(); }

rt::Task<McpReply> forward_to_renderer(std::shared_ptr<McpBridgeState> bridge, std::shared_ptr<EventEmitter> events,
                                       std::string tool, json::Value args) {
    const auto wait = is_long_tool(tool) ? bridge->waits.long_wait : bridge->waits.normal;
    const auto id = new_uuid();
    auto slot = std::make_shared<McpReplySlot>(std::nullopt);
    {
        auto guard = co_await bridge->m.lock();
        bridge->pending[id] = slot;
    }
    log::at(log::Level::Info, kTarget, "[McpBridge] → renderer tool:{} request_id:{}", tool, id);
    if (!events || !events->attached()) {
        co_await forget(*bridge, id);
        co_return fail(std::string("emit mcp_request failed: no window is listening"));
    }
    events->emit("mcp_request", json::Value{{"request_id", id}, {"tool", tool}, {"args", std::move(args)}});
    auto got = co_await rt::with_timeout(wait, slot->changed(0));
    co_await forget(*bridge, id);
    if (got && *got && **got) {
        bridge->consecutive_timeouts.store(0);
        co_return std::move(***got);
    }
    if (got) co_return fail(std::string("renderer dropped reply channel"));
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
    const auto n = bridge->consecutive_timeouts.fetch_add(1) + 1;
    log::at(log::Level::Warn, kTarget, "[McpBridge] timed out waiting for renderer tool:{} after {}s consecutive:{}",
            tool, secs, n);
    if (n == 2)
        log::at(log::Level::Error, kTarget,
                "[McpBridge] renderer listener presumed dead consecutive_timeouts:{} — heartbeat will request a "
                "remount",
                n);
    co_return fail(fmt::format("renderer did not reply within {}s", secs));
}

rt::Task<void> tool_reply(McpBridgeState& bridge, const std::string& request_id, std::optional<json::Value> result,
                          std::optional<std::string> error) {
    McpReply reply = error ? McpReply(fail(std::move(*error))) : McpReply(result ? std::move(*result) : nullptr);
    std::shared_ptr<McpReplySlot> slot;
    {
        auto guard = co_await bridge.m.lock();
        if (auto it = bridge.pending.find(request_id); it != bridge.pending.end()) {
            slot = it->second;
            bridge.pending.erase(it);
        }
    }
    if (slot) {
        slot->set(std::move(reply));
        co_return;
    }
    log::at(log::Level::Warn, kTarget, "[McpBridge] reply for unknown request_id:{} (likely timed out)", request_id);
}

json::Ordered heartbeat(McpBridgeState& bridge, bool did_remount) {
    if (did_remount) {
        bridge.consecutive_timeouts.store(0);
        log::at(log::Level::Info, kTarget, "[McpBridge] renderer reports listener remounted — counter reset");
    }
    const auto n = bridge.consecutive_timeouts.load();
    json::Ordered out;
    out["remount"] = n >= 2;
    out["consecutive_timeouts"] = n;
    return out;
}

}  // namespace orv::opencode_mcp_bridge
