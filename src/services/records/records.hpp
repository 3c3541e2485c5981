// The records the user manages and the local database stores, and the JSON forms in which the front end
// receives them. The structs stay plain: readers of front-end arguments and of stored rows fill them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/vault_text.hpp"

namespace orv {

// Keys that other subsystems and the front end keep on a host or snippet; carried unchanged.
using ExtraMap = std::map<std::string, json::Value>;

struct SshConfig {
    std::int32_t port = 22;
    std::string username;
    std::optional<std::string> password;
    std::optional<std::string> private_key;
    std::optional<std::string> passphrase;
    std::optional<std::int32_t> keepalive_interval;
};

struct Host {
    std::string id;
    std::string label;
    std::string address;
    std::int32_t port = 22;
    std::optional<std::string> group_id;
    std::optional<std::string> identity_id;
    std::vector<std::string> tags;
    std::optional<std::string> notes;
    std::optional<std::string> os;
    std::optional<std::string> startup_snippet_id;
    std::optional<std::string> startup_command;
    SshConfig ssh_config;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    bool vault_protected = false;
    bool credentials_locked = false;
    std::string host_type = "ssh";
    std::int64_t sync_status = 0;
    ExtraMap extra;
};

struct Identity {
    std::string id;
    std::string label;
    std::string username;
    std::optional<std::string> password;
    std::optional<std::string> private_key;
    std::optional<std::string> passphrase;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

struct Group {
    std::string id;
    std::string label;
    std::optional<std::string> parent_id;
    std::optional<std::string> color;
    std::optional<std::string> icon;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

struct Snippet {
    std::string id;
    std::string label;
    std::string command;
    std::optional<std::string> description;
    std::optional<std::string> group_id;
    std::optional<std::string> package_id;
    std::vector<std::string> target_hosts;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

// One entry of the recently closed tabs.
struct ClosedTab {
    std::string id;
    std::string type;
    std::string label;
    std::optional<std::string> cwd;
    std::optional<std::string> host_id;
    std::optional<std::string> host_address;
    std::optional<std::int32_t> host_port;
    std::optional<std::string> tab_color;
    std::int64_t closed_at = 0;
    // Any JSON value, JSON null included; absent when there is none.
    std::optional<json::Value> extra;
};

// A directory registered as a coding-agent workspace.
struct OpencodeWorkspace {
    std::string id;
    std::string label;
    std::string path;
    std::optional<std::string> settings_json;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> last_used_at;
};

// A note on one startup command of a host.
struct CommandNote {
    std::string id;
    std::string host_id;
    std::string command_id;
    std::string text;
    std::optional<std::string> color;
    std::string sort_key;
    std::int64_t updated_at = 0;
    std::int64_t sync_status = 0;
    std::int64_t base_updated_at = 0;
    json::Value extra = json::Value::object();
};

// The fields of a host that the user may change on the device's own mesh host.
struct HostLinks {
    std::optional<std::string> group_id;
    std::optional<std::string> identity_id;
    std::vector<std::string> tags;
    std::optional<std::string> notes;
    std::optional<std::string> startup_snippet_id;
    std::optional<std::string> startup_command;
};

// A device of the user's mesh, as a candidate of the SSH access policy.
struct MeshSshAccessDevice {
    std::string host_id;
    std::string label;
    std::string address;
    std::string fingerprint;
    bool operator==(const MeshSshAccessDevice&) const = default;
};

struct MeshHostKey {
    std::string host_id;
    std::string pubkey;
    bool platform_opt_out = false;
};

// What the mesh service gathers to build the authorised keys of the mesh SSH server.
struct MeshHostExtras {
    std::vector<MeshHostKey> devices;
    std::vector<std::string> platform_keys;
};

// Front-end forms. Hosts and snippets are JSON object values (keys sorted); the others keep declaration
// order. Absent optional values: null for hosts, snippets, identities and groups; omitted for closed tabs
// and workspaces.
json::Value host_json(const Host& host);
json::Value snippet_json(const Snippet& snippet);
json::Ordered identity_json(const Identity& identity);
json::Ordered group_json(const Group& group);
json::Ordered closed_tab_json(const ClosedTab& tab);
json::Ordered workspace_json(const OpencodeWorkspace& workspace);
json::Ordered mesh_device_json(const MeshSshAccessDevice& device);

template <typename T, typename F>
auto list_json(const std::vector<T>& items, F&& one) {
    using Out = decltype(one(items.front()));
    Out out = Out::array();
    for (const auto& item : items) out.push_back(one(item));
    return out;
}

}  // namespace orv
