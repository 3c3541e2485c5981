// Runs the headless core with a batch of requests and picks the answers by request id.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace orv::testing {

struct Batch {
    std::vector<json::Value> lines;
    ProcessResult process;

    json::Value answer(int id) const {
        for (const auto& l : lines)
            if (l.contains("id") && l["id"] == id) return l;
        return json::Value{{"err", "no answer"}};
    }
    std::vector<json::Value> events(const std::string& name) const {
        std::vector<json::Value> out;
        for (const auto& l : lines)
            if (l.contains("event") && l["event"] == name) out.push_back(l["payload"]);
        return out;
    }
};

// Each request is {cmd, args}; ids are 1, 2, ... in order.
inline Batch run_batch(const TempDir& home, const std::vector<std::pair<std::string, json::Value>>& requests,
                       std::map<std::string, std::optional<std::string>> env = {}) {
    std::string input;
    int id = 1;
    for (const auto& [cmd, args] : requests)
        input += json::Value{{"cmd", cmd}, {"args", args}, {"id", id++}}.dump() + "\n";
    ProcessOptions o;
    o.env = std::move(env);
    if (!o.env.contains("HOME")) o.env["HOME"] = home.path().string();
    if (!o.env.contains("XDG_DATA_HOME")) o.env["XDG_DATA_HOME"] = std::nullopt;
    o.input = std::move(input);
    Batch b;
    b.process = run_process(ORV_INVOKE_PATH, o);
    for (const auto& line : split_lines(b.process.out)) {
        auto v = json::parse_strict(line);
        if (v) b.lines.push_back(*v);
    }
    return b;
}

inline std::string app_log(const TempDir& home) {
    return read_log(home.path() / ".local/share/orvantix-terminal/logs/app.log");
}

}  // namespace orv::testing
