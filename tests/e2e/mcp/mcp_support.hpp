// What the MCP end-to-end tests share: a harness whose MCP server writes its endpoint to a file, raw HTTP
// requests through curl, and the MCP SDK client driven line by line under Node.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/dev_service.hpp"
#include "support/live_process.hpp"
#include "support/process.hpp"

namespace orv::testing {

struct McpEndpoint {
    std::string url;
    std::string token;
    std::uint16_t port = 0;
};

inline std::filesystem::path endpoint_file(const TempDir& dir) { return dir / "mcp-endpoint.json"; }

// The environment that asks the harness for its MCP server.
inline InvokeDriver::Env mcp_env(const TempDir& dir, InvokeDriver::Env env = {}) {
    // This replaces a value the caller may have set for the same variable; the other entries of
    // env stay as they are.
    env["ORVTERMINAL_TEST_MCP_ENDPOINT_FILE"] = endpoint_file(dir).string();
    return env;
}

// Waits for the endpoint file the harness writes once the server is up.
inline std::optional<McpEndpoint> wait_endpoint(const TempDir& dir,
                                                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (std::filesystem::exists(endpoint_file(dir))) {
            // The file can be seen before it is completely written. A text that does not parse yet
            // is no failure: the loop sleeps 20 ms and reads it again until the limit.
            auto v = json::parse_strict(read_file(endpoint_file(dir)));
            if (v) {
                McpEndpoint e{(*v)["url"].get<std::string>(), (*v)["token"].get<std::string>()};
                auto colon = e.url.rfind(':');
                e.port = static_cast<std::uint16_t>(std::stoi(e.url.substr(colon + 1)));
                return e;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

// A harness with its MCP server up.
struct McpHarness {
    // The order of the members matters. The directories must exist before the harness starts in
    // them, and the harness must run before ep waits for its file. Destruction goes the other way,
    // so the harness ends before its directories are removed.
    TempDir dir;
    TempDir home;
    InvokeDriver harness{home, mcp_env(dir)};
    // When no endpoint appears in time, value() throws, so a test does not go on with an empty
    // address.
    McpEndpoint ep = wait_endpoint(dir).value();
};

// ---- Raw HTTP through curl

struct HttpAnswer {
    int status = 0;
    std::multimap<std::string, std::string> headers;  // names lower-cased
    std::string body;
    int exit_code = 0;

    // The name must be given in lower case, as parse_curl stores it. A missing header and an empty
    // one both give an empty string; has() tells them apart.
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    bool has(const std::string& name) const { return headers.contains(name); }
};

// Splits the output of curl -i into status, headers and body. Output without a blank line is taken
// as head alone with an empty body, and no output at all leaves status 0, so exit_code has to tell
// why.
inline HttpAnswer parse_curl(const ProcessResult& r) {
    HttpAnswer a;
    a.exit_code = r.exit_code;
    auto split = r.out.find("\r\n\r\n");
    std::string head = r.out.substr(0, split);
    a.body = split == std::string::npos ? std::string() : r.out.substr(split + 4);
    std::size_t pos = 0;
    bool first = true;
    while (pos < head.size()) {
        auto end = head.find("\r\n", pos);
        // The head was cut before the blank line, so its last header has no line end of its own
        // and runs to the end of the text.
        if (end == std::string::npos) end = head.size();
        auto line = head.substr(pos, end - pos);
        pos = end + 2;
        if (first) {
            first = false;
            auto sp = line.find(' ');
            // The status is the three characters after the first space: "HTTP/1.1 401
            // Unauthorized" gives 401.
            if (sp != std::string::npos) a.status = std::stoi(line.substr(sp + 1, 3));
            continue;
        }
        // The first colon ends the name, so a value with colons of its own, such as a URL, stays
        // whole.
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto name = line.substr(0, colon);
        // Header names do not depend on case, so they are stored in one form for lookup. The
        // unsigned char keeps tolower defined for bytes above 127.
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        auto value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        a.headers.emplace(name, value);
    }
    return a;
}

struct CurlRequest {
    // Callers fill this struct by position, as in {"POST", "/mcp", headers, body}, so a new field
    // belongs at the end and the order must stay.
    std::string method = "POST";
    std::string path = "/mcp";
    std::vector<std::string> headers;
    std::optional<std::string> body;
    bool bearer = true;
    double max_time = 20;
    // A body sent from a file (for sizes beyond a command-line argument).
    std::optional<std::string> body_file;
};

inline HttpAnswer curl(const McpEndpoint& ep, const CurlRequest& r) {
    ProcessOptions o;
    // parse_curl needs the headers that -i puts before the body. With -N the output is not held
    // back, so what an event stream sent before --max-time cut it off is still there to read.
    o.args = {"-sS", "-i", "-N", "--max-time", std::to_string(r.max_time), "-X", r.method};
    if (r.bearer) o.args.insert(o.args.end(), {"-H", "Authorization: Bearer " + ep.token});
    for (const auto& h : r.headers) o.args.insert(o.args.end(), {"-H", h});
    // curl takes a value that begins with "@" as a file name, so a body given directly must not
    // begin with it. The next line uses exactly that for body_file.
    if (r.body) o.args.insert(o.args.end(), {"--data-binary", *r.body});
    if (r.body_file) o.args.insert(o.args.end(), {"--data-binary", "@" + *r.body_file});
    o.args.push_back("http://127.0.0.1:" + std::to_string(ep.port) + r.path);
    // The process gets 10 s more than curl itself, 30000 ms for the usual 20 s, so that curl's own
    // limit strikes first and leaves its output and exit code.
    o.timeout = std::chrono::milliseconds(static_cast<long>(r.max_time * 1000) + 10000);
    return parse_curl(run_process("/usr/bin/curl", o));
}

// A POST in MCP's streamable HTTP transport has to accept both forms of answer, plain JSON and an
// event stream.
inline const std::vector<std::string> kPostHeaders = {"Accept: application/json, text/event-stream",
                                                      "Content-Type: application/json"};

// The id is 0, apart from the 1 that request_body uses by default, so the two answers can be told
// apart. The version is a parameter so that a test can ask for another protocol version.
inline std::string initialize_body(const std::string& client, const std::string& version = "2025-11-25") {
    return json::compact(json::Value{{"jsonrpc", "2.0"},
                                     {"id", 0},
                                     {"method", "initialize"},
                                     {"params",
                                      {{"protocolVersion", version},
                                       {"capabilities", json::Value::object()},
                                       {"clientInfo", {{"name", client}, {"version", "1"}}}}}});
}

inline std::string request_body(const std::string& method, int id = 1, json::Value params = json::Value::object()) {
    return json::compact(json::Value{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
}

// POSTs an initialize and returns the new session id (empty when it failed).
inline std::string open_session(const McpEndpoint& ep, const std::string& client) {
    auto a = curl(ep, {"POST", "/mcp", kPostHeaders, initialize_body(client)});
    return a.header("mcp-session-id");
}

inline HttpAnswer post_in(const McpEndpoint& ep, const std::string& session, const std::string& body,
                          std::vector<std::string> extra = {}) {
    auto h = kPostHeaders;
    h.push_back("Mcp-Session-Id: " + session);
    h.insert(h.end(), extra.begin(), extra.end());
    return curl(ep, {"POST", "/mcp", h, body});
}

// ---- The MCP SDK client

inline std::string sdk_dir() { return std::string(ORV_SOURCE_DIR) + "/tests/e2e/mcp/sdk"; }

// Returns the reason to skip, or nothing when the package folder is there. A test calls this
// before it makes an SdkClient, whose driver script needs that package.
inline std::optional<std::string> sdk_unavailable() {
    if (!std::filesystem::exists(sdk_dir() + "/node_modules/@modelcontextprotocol/sdk"))
        return "the MCP SDK is not installed (scripts/install-deps.sh runs npm ci in tests/e2e/mcp/sdk)";
    return std::nullopt;
}

inline std::string node_path() {
    for (const char* p : {"/usr/bin/node", "/usr/local/bin/node"})
        if (std::filesystem::exists(p)) return p;
    return "node";
}

// Drives the Node script over one line of JSON per request and per answer, matched by id. Requests
// can be sent ahead and their answers collected in any order. Nothing here is locked, so a client
// belongs to one thread.
class SdkClient {
public:
    SdkClient() : p_(node_path(), {sdk_dir() + "/driver.mjs"}, {}) {}

    int send(json::Value req) {
        int id = next_++;
        // The id is set here and overwrites one the caller put in, since answer() finds its line
        // by this number alone.
        req["id"] = id;
        p_.write_line(json::compact(req));
        return id;
    }
    // The answer to request `id`: {"ok": ...} or {"err": {...}}.
    json::Value answer(int id, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // The map is looked at before reading, because the answer may have come in while
            // another id was being waited for. Entries are not removed, so asking twice for an id
            // gives the same answer.
            if (auto it = answers_.find(id); it != answers_.end()) return it->second;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            // Running out of time is returned in the shape of a failed call, but without a code,
            // so a test that checks the code notices the difference.
            if (left.count() <= 0) return {{"err", {{"message", "no answer"}}}};
            auto line = p_.read_line(left);
            if (!line) continue;
            auto v = json::parse_strict(*line);
            // A line that is not JSON or has no id is passed over. An answer to another id is kept
            // for later rather than dropped.
            if (v && v->contains("id")) answers_[(*v)["id"].get<int>()] = *v;
        }
    }
    json::Value call(json::Value req, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return answer(send(std::move(req)), limit);
    }
    json::Value connect(const McpEndpoint& ep, const std::string& name, std::optional<std::string> token = {}) {
        return call({{"op", "connect"}, {"url", ep.url}, {"token", token.value_or(ep.token)}, {"name", name}});
    }

private:
    LiveProcess p_;
    int next_ = 1;
    std::map<int, json::Value> answers_;
};

// The text item of a tool result.
inline std::string result_text(const json::Value& answer) {
    // A failed call becomes a text as well, so that a comparison with the expected text prints the
    // error instead of throwing on the missing "ok".
    if (!answer.contains("ok")) return "<error: " + answer.dump() + ">";
    return answer["ok"]["content"][0]["text"].get<std::string>();
}

}  // namespace orv::testing
