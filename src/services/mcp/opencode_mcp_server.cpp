#include "services/mcp/opencode_mcp_server.hpp"

#include <sodium.h>

#include <array>

#include "filelog/log.hpp"
#include "services/mcp/mcp_tools.hpp"

namespace orv {

namespace opencode_mcp_server {

namespace {

constexpr std::array<std::string_view, 4> kProtocols = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};

}  // namespace

std::string generate_token() {
    std::array<unsigned char, 32> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), kVariant), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), kVariant);
    out.resize(std::char_traits<char>::length(out.c_str()));
    sodium_memzero(bytes.data(), bytes.size());
    return out;
}

bool bearer_matches(std::optional<std::string_view> header_value, std::string_view expected) {
    std::string_view got = header_value.value_or(std::string_view());
    if (got.size() != expected.size() || expected.empty()) return false;
    return sodium_memcmp(got.data(), expected.data(), expected.size()) == 0;
}

bool is_supported_protocol(std::string_view version) {
    for (auto v : kProtocols)
        if (v == version) return true;
    return false;
}

std::string settle_protocol(const json::Value& requested) {
    // Only a version the transport itself accepts is echoed; the transport would refuse any other on every
    // later request.
    if (requested.is_string()) {
        const auto& v = requested.get_ref<const std::string&>();
        if (is_supported_protocol(v) && v < kLatestProtocol) return v;
    }
    return std::string(kLatestProtocol);
}

json::Value server_info() {
    return {{"protocolVersion", kLatestProtocol},
            {"capabilities", {{"tools", json::Value::object()}}},
            {"serverInfo", {{"name", kServerName}, {"version", ORV_VERSION}}},
            {"instructions", mcp_tools::instructions()}};
}

}  // namespace opencode_mcp_server

namespace {

namespace srv = opencode_mcp_server;

template <typename... Args>
void tool_log(fmt::format_string<Args...> f, Args&&... args) {
    log::at(log::Level::Info, srv::kTarget, f, std::forward<Args>(args)...);
}

std::string text_of(const json::Value& v) { return v.is_string() ? v.get<std::string>() : json::compact(v); }

json::Value text_result(std::string text) {
    return {{"content", json::Value::array({{{"type", "text"}, {"text", std::move(text)}}})}, {"isError", false}};
}

// The tool's own rules on the decoded arguments, and its log line.
json::Value prepare_args(std::string_view tool, json::Value args) {
    if (tool == "read_terminal_buffer") {
        std::uint64_t lines = args["lines"].is_null() ? 200 : args["lines"].get<std::uint64_t>();
        args["lines"] = lines == 0 ? 1 : std::min<std::uint64_t>(lines, 5000);
        tool_log("[OpencodeMcp] tool:read_terminal_buffer session_id:{} lines:{}", text_of(args["session_id"]),
                 args["lines"].get<std::uint64_t>());
    } else if (tool == "send_keys") {
        args["append_newline"] = args["append_newline"].is_boolean() && args["append_newline"].get<bool>();
        tool_log("[OpencodeMcp] tool:send_keys session_id:{} bytes:{} append_newline:{}", text_of(args["session_id"]),
                 args["text"].get_ref<const std::string&>().size(), args["append_newline"].get<bool>());
    } else if (tool == "add_host") {
        std::uint64_t port = args["port"].is_null() ? 22 : args["port"].get<std::uint64_t>();
        tool_log("[OpencodeMcp] tool:add_host label:{} address:{}:{}", text_of(args["label"]), text_of(args["address"]),
                 port);
    } else if (tool == "create_port_forward") {
        tool_log("[OpencodeMcp] tool:create_port_forward session_id:{} local_port:{} remote:{}:{}",
                 text_of(args["session_id"]), text_of(args["local_port"]), text_of(args["remote_host"]),
                 text_of(args["remote_port"]));
    } else if (tool == "create_tmux_session") {
        tool_log("[OpencodeMcp] tool:create_tmux_session name:{} host_id:{}", text_of(args["name"]),
                 text_of(args["host_id"]));
    } else if (tool == "update_terminal_label") {
        tool_log("[OpencodeMcp] tool:update_terminal_label session_id:{} label:{}", text_of(args["session_id"]),
                 text_of(args["label"]));
    } else {
        // One identifying input, when the tool has one.
        std::string line = fmt::format("tool:{}", tool);
        for (auto key : {"host_id", "forward_id", "record_id"})
            if (args.contains(key)) line += fmt::format(" {}:{}", key, text_of(args[key]));
        tool_log("[OpencodeMcp] {}", line);
    }
    return args;
}

json::Value rpc_reply(const json::Value& id, const RpcResult& r) {
    if (r) return {{"jsonrpc", "2.0"}, {"id", id}, {"result", *r}};
    return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", r.error().code}, {"message", r.error().message}}}};
}

}  // namespace

rt::Task<json::Value> OpencodeMcpServer::handle(json::Value request) {
    json::Value id = request.contains("id") ? request["id"] : json::Value();
    std::string method = request.value("method", std::string());
    json::Value params = request.contains("params") ? request["params"] : json::Value::object();
    auto r = co_await dispatch(method, params);
    co_return rpc_reply(id, r);
}

std::optional<json::Value> OpencodeMcpServer::client_record() const {
    std::lock_guard l(m_);
    return client_;
}

json::Value OpencodeMcpServer::initialize(const json::Value& params) {
    {
        std::lock_guard l(m_);
        if (!client_) client_ = params;
    }
    auto info = srv::server_info();
    info["protocolVersion"] = srv::settle_protocol(
        params.is_object() && params.contains("protocolVersion") ? params["protocolVersion"] : json::Value());
    return info;
}

rt::Task<RpcResult> OpencodeMcpServer::dispatch(const std::string& method, const json::Value& params) {
    if (method == "initialize") co_return initialize(params);
    if (method == "ping") co_return json::Value::object();
    if (method == "tools/list") co_return mcp_tools::list_result();
    if (method == "tools/call") co_return co_await call_tool(params);
    if (method == "prompts/list") co_return json::Value{{"prompts", json::Value::array()}};
    if (method == "resources/list") co_return json::Value{{"resources", json::Value::array()}};
    if (method == "resources/templates/list") co_return json::Value{{"resourceTemplates", json::Value::array()}};
    if (method == "completion/complete") co_return json::Value{{"completion", {{"values", json::Value::array()}}}};
    co_return std::unexpected(RpcError{-32601, method});
}

rt::Task<RpcResult> OpencodeMcpServer::call_tool(const json::Value& params) {
    if (!params.is_object() || !params.contains("name") || !params["name"].is_string())
        co_return std::unexpected(RpcError{-32602, "failed to deserialize parameters: missing field `name`"});
    const auto name = params["name"].get<std::string>();
    const bool task = params.contains("task") && !params["task"].is_null();
    const auto* tool = mcp_tools::find(name);
    if (tool && task) co_return std::unexpected(RpcError{-32602, "Tool does not support task-based invocation"});
    if (task) co_return std::unexpected(RpcError{-32603, "Task processing not implemented"});
    if (!tool) co_return std::unexpected(RpcError{-32602, "tool not found"});
    auto args = mcp_tools::decode_arguments(*tool, params.contains("arguments") ? params["arguments"] : json::Value());
    if (!args) co_return std::unexpected(RpcError{-32602, "failed to deserialize parameters: " + args.error()});
    if (name == "list_port_forwards") co_return co_await list_port_forwards();
    auto sent = prepare_args(name, std::move(*args));
    auto reply =
        co_await opencode_mcp_bridge::forward_to_renderer(shared_.bridge, shared_.events, name, std::move(sent));
    if (!reply) co_return std::unexpected(RpcError{-32603, reply.error()});
    co_return text_result(json::compact(*reply));
}

rt::Task<RpcResult> OpencodeMcpServer::list_port_forwards() {
    std::vector<PortForward> rows;
    if (shared_.forwards) rows = co_await shared_.forwards->list();
    std::string text = "[";
    std::size_t n = 0;
    for (const auto& row : rows) {
        if (row.status == "stopped" || row.status == "disconnected") continue;
        if (n++ > 0) text.push_back(',');
        text += json::compact(row.to_ordered());
    }
    text.push_back(']');
    tool_log("[OpencodeMcp] tool:list_port_forwards count:{}", n);
    co_return text_result(std::move(text));
}

}  // namespace orv
