#include "env/env.hpp"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "core/text.hpp"
#include "filelog/log.hpp"

namespace orv::env {
namespace {

constexpr std::string_view kTarget = "orvantix_terminal::env";

std::optional<std::string> var(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

struct Channel {
    std::shared_mutex m;
    std::string value = "auto";
};

Channel& channel() {
    static Channel c;
    return c;
}

std::string normalise(std::string_view v) { return text::ascii_lower(text::trim(v)); }

bool is_channel(const std::string& v) { return v == "auto" || v == "stable" || v == "beta"; }

}  // namespace

ServiceOrigins read_service_origins(std::string_view default_origin) {
    ServiceOrigins o;
    auto sync = var("SYNC_BASE_URL");
    std::string fallback(default_origin);
    o.sync_base_url = sync.value_or(fallback);
    o.mesh_base_url = var("MESH_BASE_URL").or_else([&] { return sync; }).value_or(fallback);
    o.share_base_url = var("ORVTERMINAL_API_BASE").or_else([&] { return sync; }).value_or(fallback);
    o.update_base_url = var("UPDATE_API_BASE_URL").value_or(fallback + "/api/terminal/checkupdate");
    return o;
}

void set_update_channel(std::string_view value) {
    auto v = normalise(value);
    if (v.empty()) v = "auto";
    if (!is_channel(v)) {
        log::at(log::Level::Warn, kTarget, "[Env] ignoring unknown update_channel value:{} (must be auto|stable|beta)",
                v);
        return;
    }
    auto& c = channel();
    std::unique_lock l(c.m);
    if (c.value == v) return;
    log::at(log::Level::Info, kTarget, "[Env] update_channel changed from:{} to:{}", c.value, v);
    c.value = v;
}

std::string reconcile_update_channel(std::optional<std::string_view> stored) {
    auto& c = channel();
    std::unique_lock l(c.m);
    std::string target = c.value;
    if (stored) {
        auto v = normalise(*stored);
        if (is_channel(v)) target = v;
    }
    if (target != c.value) {
        log::at(log::Level::Info, kTarget, "[Env] update_channel reconciled from:{} to:{}", c.value, target);
        c.value = target;
    }
    return target;
}

std::string current_update_channel() {
    auto& c = channel();
    std::shared_lock l(c.m);
    return c.value;
}

}  // namespace orv::env
