// Which framework commands ("plugin:<facility>|<name>") a page may call, from which window and origin.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace orv::framework {

struct Caller {
    std::string window_label;
    std::string webview_label;
    // True for the program's own pages; false for any other origin.
    bool local = true;
};

struct CommandGrant {
    bool local_only = true;
    std::vector<std::string> window_patterns;
    std::vector<std::string> webview_patterns;
};

// Allowed and denied values of a facility's scope (URL patterns for the opener).
struct FacilityScope {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

class PermissionTable {
public:
    // The front end's one capability, resolved: the window "main", local pages only.
    static const PermissionTable& builtin();

    // The grants that let `command` run for `caller`, or "Command <name> not allowed by ACL".
    // Commands of the program itself (no "plugin:" prefix) pass for local pages without an entry.
    Result<std::vector<CommandGrant>> check(std::string_view command, const Caller& caller) const;

    const FacilityScope* scope(std::string_view facility) const;
    std::size_t allowed_count() const { return allowed_.size(); }
    std::size_t grant_count() const;

    std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed_;
    std::map<std::string, std::vector<CommandGrant>, std::less<>> denied_;
    std::map<std::string, FacilityScope, std::less<>> scopes_;
    bool check_app_commands = false;
};

// Glob match with "*" (any run) and "?" (one character).
bool glob_match(std::string_view pattern, std::string_view text);

// True when the opener's scope admits `url`.
bool opener_scope_allows(const FacilityScope& scope, std::string_view url);

}  // namespace orv::framework
