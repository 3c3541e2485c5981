#include "services/records/records.hpp"

namespace orv {
namespace {

template <typename T>
json::Value or_null(const std::optional<T>& v) {
    return v ? json::Value(*v) : json::Value(nullptr);
}

template <typename J, typename T>
void put_if(J& obj, const char* key, const std::optional<T>& v) {
    if (v) obj[key] = *v;
}

}  // namespace

json::Value host_json(const Host& h) {
    json::Value ssh = json::Value::object();
    ssh["port"] = h.ssh_config.port;
    ssh["username"] = h.ssh_config.username;
    ssh["password"] = or_null(h.ssh_config.password);
    ssh["privateKey"] = or_null(h.ssh_config.private_key);
    ssh["passphrase"] = or_null(h.ssh_config.passphrase);
    ssh["keepaliveInterval"] = or_null(h.ssh_config.keepalive_interval);

    json::Value extra = json::Value::object();
    for (const auto& [k, v] : h.extra) extra[k] = v;

    json::Value o = json::Value::object();
    o["id"] = h.id;
    o["label"] = h.label;
    o["address"] = h.address;
    o["port"] = h.port;
    o["groupId"] = or_null(h.group_id);
    o["identityId"] = or_null(h.identity_id);
    o["tags"] = h.tags;
    o["notes"] = or_null(h.notes);
    o["os"] = or_null(h.os);
    o["startupSnippetId"] = or_null(h.startup_snippet_id);
    o["startupCommand"] = or_null(h.startup_command);
    o["sshConfig"] = std::move(ssh);
    o["createdAt"] = h.created_at;
    o["updatedAt"] = h.updated_at;
    o["vaultProtected"] = h.vault_protected;
    o["credentialsLocked"] = h.credentials_locked;
    o["hostType"] = h.host_type;
    o["syncStatus"] = h.sync_status;
    o["extra"] = std::move(extra);
    return o;
}

json::Value snippet_json(const Snippet& s) {
    json::Value o = json::Value::object();
    o["id"] = s.id;
    o["label"] = s.label;
    o["command"] = s.command;
    o["description"] = or_null(s.description);
    o["groupId"] = or_null(s.group_id);
    o["packageId"] = or_null(s.package_id);
    o["targetHosts"] = s.target_hosts;
    o["createdAt"] = s.created_at;
    o["updatedAt"] = s.updated_at;
    return o;
}

json::Ordered identity_json(const Identity& i) {
    json::Ordered o = json::Ordered::object();
    o["id"] = i.id;
    o["label"] = i.label;
    o["username"] = i.username;
    o["password"] = i.password ? json::Ordered(*i.password) : json::Ordered(nullptr);
    o["privateKey"] = i.private_key ? json::Ordered(*i.private_key) : json::Ordered(nullptr);
    o["passphrase"] = i.passphrase ? json::Ordered(*i.passphrase) : json::Ordered(nullptr);
    o["createdAt"] = i.created_at;
    o["updatedAt"] = i.updated_at;
    return o;
}

json::Ordered group_json(const Group& g) {
    json::Ordered o = json::Ordered::object();
    o["id"] = g.id;
    o["label"] = g.label;
    o["parentId"] = g.parent_id ? json::Ordered(*g.parent_id) : json::Ordered(nullptr);
    o["color"] = g.color ? json::Ordered(*g.color) : json::Ordered(nullptr);
    o["icon"] = g.icon ? json::Ordered(*g.icon) : json::Ordered(nullptr);
    o["createdAt"] = g.created_at;
    o["updatedAt"] = g.updated_at;
    return o;
}

json::Ordered closed_tab_json(const ClosedTab& t) {
    json::Ordered o = json::Ordered::object();
    o["id"] = t.id;
    o["type"] = t.type;
    o["label"] = t.label;
    put_if(o, "cwd", t.cwd);
    put_if(o, "hostId", t.host_id);
    put_if(o, "hostAddress", t.host_address);
    put_if(o, "hostPort", t.host_port);
    put_if(o, "tabColor", t.tab_color);
    o["closedAt"] = t.closed_at;
    if (t.extra) o["extra"] = json::Ordered(*t.extra);
    return o;
}

json::Ordered workspace_json(const OpencodeWorkspace& w) {
    json::Ordered o = json::Ordered::object();
    o["id"] = w.id;
    o["label"] = w.label;
    o["path"] = w.path;
    put_if(o, "settingsJson", w.settings_json);
    o["createdAt"] = w.created_at;
    put_if(o, "lastUsedAt", w.last_used_at);
    return o;
}

json::Ordered mesh_device_json(const MeshSshAccessDevice& d) {
    json::Ordered o = json::Ordered::object();
    o["hostId"] = d.host_id;
    o["label"] = d.label;
    o["address"] = d.address;
    o["fingerprint"] = d.fingerprint;
    return o;
}

}  // namespace orv
