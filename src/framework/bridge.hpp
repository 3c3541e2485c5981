// The wire form of the page's messages and of the program's replies, events and channel messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.hpp"
#include "core/result.hpp"

namespace orv::framework {

// {"cmd": name, "args": {...}}: a command call.
struct InvokeMessage {
    std::string cmd;
    json::Value args;
};
// {"ready": true}: the page has mounted; the window may show.
struct ReadyMessage {};

using PageMessage = std::variant<InvokeMessage, ReadyMessage>;

// Parses the text the page posted (strict JSON, duplicate keys refused).
Result<PageMessage> parse_page_message(std::string_view text);

// The reply the page's promise resolves with: {"ok": value} or {"err": text}.
std::string reply_text(const Result<json::Value>& result);

// The page script that defines `window.__ORV_IPC__`, injected before any script of the page.
std::string_view bridge_script();

}  // namespace orv::framework
