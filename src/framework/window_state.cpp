#include "framework/window_state.hpp"

#include <fstream>
#include <sstream>

#include "core/json.hpp"
#include "paths/paths.hpp"

namespace orv::framework {

namespace {

json::Value to_json(const WindowStateRecord& r) {
    return {{"x", r.x},
            {"y", r.y},
            {"width", r.width},
            {"height", r.height},
            {"maximized", r.maximized},
            {"decorated", r.decorated},
            {"fullscreen", r.fullscreen}};
}

std::optional<WindowStateRecord> from_json(const json::Value& v) {
    if (!v.is_object()) return std::nullopt;
    WindowStateRecord r;
    auto num = [&](const char* k, int& out) {
        auto it = v.find(k);
        if (it == v.end() || !it->is_number_integer()) return false;
        auto n = it->get<long long>();
        if (n < -1000000 || n > 1000000) return false;
        out = static_cast<int>(n);
        return true;
    };
    auto flag = [&](const char* k, bool& out) {
        auto it = v.find(k);
        if (it != v.end() && it->is_boolean()) out = it->get<bool>();
    };
    if (!num("x", r.x) || !num("y", r.y) || !num("width", r.width) || !num("height", r.height)) return std::nullopt;
    if (r.width <= 0 || r.height <= 0) return std::nullopt;
    flag("maximized", r.maximized);
    flag("decorated", r.decorated);
    flag("fullscreen", r.fullscreen);
    return r;
}

}  // namespace

std::filesystem::path window_state_file(const std::filesystem::path& data_dir) {
    return data_dir / ".window-state.json";
}

Result<std::map<std::string, WindowStateRecord>> load_window_states(const std::filesystem::path& file) {
    std::map<std::string, WindowStateRecord> out;
    std::ifstream in(file, std::ios::binary);
    if (!in) return out;
    std::ostringstream s;
    s << in.rdbuf();
    auto v = json::parse_strict(s.str());
    if (!v) return fail("window state: " + v.error());
    if (!v->is_object()) return fail("window state: expected an object");
    for (auto it = v->begin(); it != v->end(); ++it)
        if (auto r = from_json(it.value())) out[it.key()] = *r;
    return out;
}

Status save_window_state(const std::filesystem::path& file, const std::string& label, const WindowStateRecord& r) {
    json::Value all = json::Value::object();
    if (auto prev = load_window_states(file))
        for (const auto& [k, rec] : *prev) all[k] = to_json(rec);
    all[label] = to_json(r);
    if (auto written = write_private_file_atomic(file, all.dump(2) + "\n"); !written)
        return fail("window state: " + written.error());
    return {};
}

}  // namespace orv::framework
