// A front end of the tests' own: listens to "mcp_request", remembers each payload and answers through the
// bridge with what `answer` gives (nothing leaves the call unanswered).
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "services/mcp/opencode_mcp_bridge.hpp"

namespace orv::testing {

struct TestFrontEnd : EventSink {
    using Reply = std::pair<std::optional<json::Value>, std::optional<std::string>>;
    std::shared_ptr<McpBridgeState> state;
    std::function<std::optional<Reply>(const json::Value&)> answer = [](const json::Value&) {
        return std::optional<Reply>();
    };
    std::mutex m;
    std::vector<json::Value> seen;

    // Answers every request with this result.
    void reply_with(json::Value result) {
        answer = [result](const json::Value&) { return std::optional<Reply>(Reply{result, std::nullopt}); };
    }
    void emit(std::string_view, std::string_view name, const json::Value& payload) override {
        if (name != "mcp_request") return;
        {
            std::lock_guard l(m);
            seen.push_back(payload);
        }
        auto a = answer(payload);
        if (!a) return;
        rt::spawn(
            opencode_mcp_bridge::tool_reply(*state, payload["request_id"].get<std::string>(), a->first, a->second));
    }
};

}  // namespace orv::testing
