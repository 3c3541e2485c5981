#include "framework/acl.hpp"

#include <fmt/format.h>

#include <initializer_list>

namespace orv::framework {

namespace {

struct Facility {
    std::string_view name;
    std::initializer_list<std::string_view> commands;
};

// The granted commands per facility; every other framework command is refused.
const Facility kGranted[] = {
    {"app",
     {"version", "name", "identifier", "bundle_type", "tauri_version", "supports_multiple_windows", "register_listener",
      "remove_listener"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
    {"menu",
     {"new",
      "create_default",
      "append",
      "prepend",
      "insert",
      "remove",
      "remove_at",
      "items",
      "get",
      "popup",
      "set_as_app_menu",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_as_help_menu_for_nsapp",
      "text",
      "set_text",
      "is_enabled",
      "set_enabled",
      "is_checked",
      "set_checked",
      "set_accelerator",
      "set_icon"}},
    {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
    {"resources", {"close"}},
    {"tray",
     {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
      "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"}},
    {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
    {"window", {"get_all_windows",    "scale_factor",       "inner_position",  "outer_position",
                "inner_size",         "outer_size",         "title",           "theme",
                "activity_name",      "scene_identifier",   "is_fullscreen",   "is_minimized",
                "is_maximized",       "is_focused",         "is_decorated",    "is_resizable",
                "is_maximizable",     "is_minimizable",     "is_closable",     "is_visible",
                "is_enabled",         "is_always_on_top",   "current_monitor", "primary_monitor",
                "monitor_from_point", "available_monitors", "cursor_position", "internal_toggle_maximize",
                "set_title"}},
    {"deep-link", {"get_current"}},
    {"dialog", {"message", "open", "save"}},
    {"global-shortcut", {"is_registered", "register", "unregister"}},
    {"notification",
     {"is_permission_granted", "request_permission", "permission_state", "check_permissions", "notify", "show", "batch",
      "cancel", "get_pending", "get_active", "remove_active", "register_action_types", "register_listener",
      "create_channel", "delete_channel", "list_channels"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
};

CommandGrant main_window_grant() { return CommandGrant{true, {"main"}, {}}; }

PermissionTable build() {
    PermissionTable t;
    for (const auto& f : kGranted)
        for (auto c : f.commands) t.allowed_[fmt::format("plugin:{}|{}", f.name, c)].push_back(main_window_grant());
    // The dialog facility's default set and its message permission both grant the message box.
    t.allowed_["plugin:dialog|message"].push_back(main_window_grant());
    t.scopes_["opener"] = FacilityScope{{"mailto:*", "tel:*", "http://*", "https://*"}, {}};
    return t;
}

bool matches_any(const std::vector<std::string>& patterns, std::string_view label) {
    for (const auto& p : patterns)
        if (glob_match(p, label)) return true;
    return false;
}

bool grant_matches(const CommandGrant& g, const Caller& c) {
    if (g.local_only && !c.local) return false;
    return matches_any(g.webview_patterns, c.webview_label) || matches_any(g.window_patterns, c.window_label);
}

}  // namespace

const PermissionTable& PermissionTable::builtin() {
    static const PermissionTable table = build();
    return table;
}

Result<std::vector<CommandGrant>> PermissionTable::check(std::string_view command, const Caller& caller) const {
    auto refuse = [&] { return fail(fmt::format("Command {} not allowed by ACL", command)); };
    bool framework_command = command.starts_with("plugin:");
    if (!framework_command && !check_app_commands) {
        if (caller.local) return std::vector<CommandGrant>{};
        return refuse();
    }
    if (auto d = denied_.find(command); d != denied_.end())
        for (const auto& g : d->second)
            if (!g.local_only || caller.local) return refuse();
    auto a = allowed_.find(command);
    if (a == allowed_.end()) return refuse();
    std::vector<CommandGrant> matching;
    for (const auto& g : a->second)
        if (grant_matches(g, caller)) matching.push_back(g);
    if (matching.empty()) return refuse();
    return matching;
}

const FacilityScope* PermissionTable::scope(std::string_view facility) const {
    auto it = scopes_.find(facility);
    return it == scopes_.end() ? nullptr : &it->second;
}

std::size_t PermissionTable::grant_count() const {
    std::size_t n = 0;
    for (const auto& [_, grants] : allowed_) n += grants.size();
    return n;
}

bool glob_match(std::string_view p, std::string_view t) {
    std::size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
    while (ti < t.size()) {
        if (pi < p.size() && (p[pi] == '?' || p[pi] == t[ti])) {
            ++pi;
            ++ti;
        } else if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            mark = ti;
        } else if (star != std::string_view::npos) {
            pi = star + 1;
            ti = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

bool opener_scope_allows(const FacilityScope& scope, std::string_view url) {
    for (const auto& d : scope.deny)
        if (glob_match(d, url)) return false;
    for (const auto& a : scope.allow)
        if (glob_match(a, url)) return true;
    return false;
}

}  // namespace orv::framework
