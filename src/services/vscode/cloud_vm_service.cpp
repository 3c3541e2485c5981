#include "services/vscode/cloud_vm_service.hpp"

#include <limits.h>
#include <unistd.h>

#include <fmt/format.h>

#include <exception>
#include <limits>

#include "core/utf8.hpp"
#include "filelog/log.hpp"
#include "services/vscode/ordered_fields.hpp"

namespace orv::cloud_vm_service {

namespace {

constexpr std::string_view kTarget = "orvantix_terminal::services::cloud_vm_service";

template <typename... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
    log::at(log::Level::Info, kTarget, f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(fmt::format_string<Args...> f, Args&&... args) {
    log::at(log::Level::Warn, kTarget, f, std::forward<Args>(args)...);
}

// The string at `key`, or none (absent, or not a string).
std::optional<std::string> string_at(const json::Value& v, std::string_view key) {
    if (!v.is_object()) return std::nullopt;
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The reason of a refused reply: the string under `detail` when the key is there, else under `message`.
std::string refusal_reason(const json::Value& reply, bool consult_message) {
    if (!reply.is_object()) return "unknown error";
    const char* key = reply.contains("detail") || !consult_message ? "detail" : "message";
    return string_at(reply, key).value_or("unknown error");
}

bool is_success(const json::Value& reply) { return string_at(reply, "status") == "success"; }

std::string machine_or_default(const std::optional<std::string>& vm_name) {
    return vm_name ? *vm_name : std::string("default");
}

// "n" bytes at most of a text, whole characters only.
std::string prefix_of(std::string_view text, std::size_t n) { return std::string(utf8::truncate(text, n)); }

void append_optional(std::string& out, const std::optional<std::string>& v, bool empty_is_null) {
    if (!v || (empty_is_null && v->empty()))
        out += "null";
    else
        json::append_string(out, *v);
}

bool blank(const std::optional<std::string>& v) { return !v || v->empty(); }

// The key worker's outcome: the pair or its error, or the text of a worker that did not finish.
using KeyOutcome = std::expected<mesh_ssh::IdentityResult<mesh_ssh::DeviceIdentity>, std::string>;

}  // namespace

// ---- records ----

json::Ordered CloudVM::to_json() const {
    json::Ordered o;
    o["provider"] = vscode::or_null(provider);
    o["vm_id"] = vscode::or_null(vm_id);
    o["vm_name"] = vm_name;
    o["display_name"] = vscode::or_null(display_name);
    o["region"] = vscode::or_null(region);
    o["size"] = vscode::or_null(size);
    o["os_image"] = vscode::or_null(os_image);
    o["public_ip"] = vscode::or_null(public_ip);
    o["private_ip"] = vscode::or_null(private_ip);
    o["status"] = status;
    o["ssh_username"] = vscode::or_null(ssh_username);
    o["domain"] = vscode::or_null(domain);
    o["created_at"] = vscode::or_null(created_at);
    return o;
}

json::Read<CloudVM> CloudVM::read(const json::Node& n, const json::ReadCtx& ctx) {
    using json::field;
    using json::Missing;
    CloudVM m;
    json::Field fields[] = {field("provider", m.provider, Missing::Optional),
                            field("vm_id", m.vm_id, Missing::Optional),
                            field("vm_name", m.vm_name),
                            field("display_name", m.display_name, Missing::Optional),
                            field("region", m.region, Missing::Optional),
                            field("size", m.size, Missing::Optional),
                            field("os_image", m.os_image, Missing::Optional),
                            field("public_ip", m.public_ip, Missing::Optional),
                            field("private_ip", m.private_ip, Missing::Optional),
                            field("status", m.status),
                            field("ssh_username", m.ssh_username, Missing::Optional),
                            field("domain", m.domain, Missing::Optional),
                            field("created_at", m.created_at, Missing::Optional)};
    auto r = json::read_record(n, ctx, {"struct CloudVM"}, fields);
    if (!r) return std::unexpected(std::move(r.error()));
    return m;
}

json::Ordered CloudVmList::to_json() const {
    json::Ordered o;
    o["instances"] = json::Ordered::array();
    for (const auto& m : instances) o["instances"].push_back(m.to_json());
    o["max_instances"] = max_instances;
    return o;
}

json::Ordered CloudVmSshAccess::to_json() const {
    json::Ordered o;
    o["vm_name"] = vm_name;
    o["host_key_identity"] = host_key_identity;
    o["ssh_private_key"] = ssh_private_key;
    o["ssh_public_key"] = ssh_public_key;
    o["ssh_username"] = ssh_username;
    o["public_ip"] = public_ip;
    return o;
}

// ---- reading the replies ----

CloudVmList read_vm_list(std::string_view body, const json::Value& reply) {
    CloudVmList out;
    // The machines are read from the tree of the body, which keeps a repeated key for the record to refuse.
    if (auto tree = json::parse_tree(body, json::kMaxDepth); tree && tree->is_object()) {
        const json::Node* instances = nullptr;
        for (const auto& m : tree->members)
            if (m.key == "instances") instances = &m.value;
        if (instances) {
            auto read = json::ReadAs<std::vector<CloudVM>>::read(*instances, json::ReadCtx{json::Source::Text});
            if (read) out.instances = std::move(*read);
        }
    }
    if (reply.is_object()) {
        auto q = reply.find("max_instances");
        if (q != reply.end() && q->is_number_integer() && !q->is_number_unsigned())
            out.max_instances = q->get<std::int64_t>();
        else if (q != reply.end() && q->is_number_unsigned() &&
                 q->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            out.max_instances = static_cast<std::int64_t>(q->get<std::uint64_t>());
    }
    return out;
}

Result<std::string> rename_outcome(const json::Value& reply, const std::string& requested) {
    if (is_success(reply)) return string_at(reply, "display_name").value_or(requested);
    return fail(refusal_reason(reply, false));
}

std::string rename_body(const std::string& vm_name, const std::string& display_name) {
    return json::compact(json::Value{{"vm_name", vm_name}, {"display_name", display_name}});
}

std::string register_body(const std::optional<std::string>& vm_name, const std::string& label,
                          const std::string& public_key) {
    json::Value body{{"label", label}, {"public_key", public_key}};
    if (vm_name) body["vm_name"] = *vm_name;
    return json::compact(body);
}

Result<CloudVmKeyRegistration> parse_key_registration(const json::Value& reply) {
    if (!is_success(reply)) return fail("SSH key registration failed: " + refusal_reason(reply, true));
    auto ip = string_at(reply, "public_ip");
    if (!ip || ip->empty()) return fail("SSH key registration returned no public_ip");
    CloudVmKeyRegistration r;
    r.vm_name = string_at(reply, "vm_name").value_or("");
    r.ssh_username = string_at(reply, "ssh_username").value_or("");
    if (r.ssh_username.empty()) r.ssh_username = "work";
    r.public_ip = std::move(*ip);
    r.fingerprint = string_at(reply, "fingerprint").value_or("");
    r.result = string_at(reply, "result").value_or("");
    return r;
}

std::optional<std::string> error_detail(std::string_view body) {
    auto v = json::parse_strict(body, json::kMaxDepth, json::DuplicateKeys::LastWins);
    if (!v) return std::nullopt;
    auto detail = string_at(*v, "detail");
    if (!detail || detail->empty()) return std::nullopt;
    return detail;
}

std::string host_key_identity(const CloudVM& m) {
    std::string name;
    json::append_string(name, m.vm_name);
    if (blank(m.vm_id) && blank(m.created_at)) return "vm:" + name;
    std::string hashed = "[";
    append_optional(hashed, m.provider, false);
    hashed += ',';
    append_optional(hashed, m.vm_id, true);
    hashed += ',';
    append_optional(hashed, m.created_at, true);
    hashed += ']';
    return fmt::format("vm:{}@{}", name, mesh_ssh::keytext::sha256_hex(hashed));
}

// ---- the device key ----

mesh_ssh::IdentityResult<mesh_ssh::DeviceIdentity> load_device_key(const std::filesystem::path& key_dir) {
    return mesh_ssh::identity::ensure_identity(key_dir, kDeviceKeyComment);
}

std::string device_key_label_from(std::optional<std::string_view> host_name) {
    std::string_view name = host_name && utf8::is_valid(*host_name) ? utf8::trim(*host_name) : std::string_view();
    return fmt::format("OrvTerminal-{}", name.empty() ? std::string_view("linux") : name);
}

std::string device_key_label() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return device_key_label_from(std::nullopt);
    return device_key_label_from(std::string_view(buf));
}

// ---- the web-service calls ----

Result<QJHttpClient> api_client(const AuthService& auth, const CloudVmTimings& t) {
    auto api = auth.api_context();
    if (!api) return fail("Not logged in");
    QJHttpConfig cfg;
    cfg.api_context = *api;
    cfg.timeout_ms = t.request_timeout_ms;
    cfg.retry_delay_ms = t.retry_delay_ms;
    cfg.max_retries = 0;
    cfg.app_headers = true;
    cfg.extra_headers = http::Headers{{"Cookie", api->cookie}};
    return QJHttpClient(std::move(cfg));
}

rt::Task<Result<CloudVmList>> CloudVmService::list_vms() {
    auto client = api_client(*auth_, timings_);
    if (!client) co_return fail(std::move(client.error()));
    info("[CloudVM] Fetching VM list");
    auto done = co_await client->execute("GET", auth_->default_origin() + std::string(kListPath));
    if (!done) {
        warn("[CloudVM] VM list request failed error:{}", done.error().message);
        co_return fail("VM list request failed: " + done.error().message);
    }
    auto reply = client->parse_json_body();
    if (!reply) {
        warn("[CloudVM] VM list parse failed error:{}", reply.error());
        co_return fail(std::move(reply.error()));
    }
    auto list = read_vm_list(*client->body, *reply);
    info("[CloudVM] Fetched count:{} max:{}", list.instances.size(), list.max_instances);
    co_return list;
}

rt::Task<Result<std::string>> CloudVmService::set_display_name(std::string vm_name, std::string display_name) {
    auto client = api_client(*auth_, timings_);
    if (!client) co_return fail(std::move(client.error()));
    info("[CloudVM] Setting display name vm_name:{} display_name:{}", vm_name, display_name);
    auto done = co_await client->post_json(auth_->default_origin() + std::string(kRenamePath),
                                           rename_body(vm_name, display_name));
    if (!done) {
        warn("[CloudVM] Set display name request failed error:{}", done.error().message);
        co_return fail("Set display name failed: " + done.error().message);
    }
    auto reply = client->parse_json_body();
    if (!reply) {
        warn("[CloudVM] Set display name parse failed error:{}", reply.error());
        co_return fail(std::move(reply.error()));
    }
    auto name = rename_outcome(*reply, display_name);
    if (!name) {
        warn("[CloudVM] Set display name failed reason:{}", name.error());
        co_return fail("Set display name failed: " + name.error());
    }
    info("[CloudVM] Display name updated vm_name:{} display_name:{}", vm_name, *name);
    co_return name;
}

rt::Task<Result<CloudVmKeyRegistration>> CloudVmService::register_device_key(std::optional<std::string> vm_name,
                                                                             std::string label,
                                                                             std::string public_key) {
    auto client = api_client(*auth_, timings_);
    if (!client) co_return fail(std::move(client.error()));
    // Only the public key's first characters: the line itself is public, but the log needs no more of it.
    info("[CloudVM] Registering device key vm_name:{} label:{} pubkey_prefix:{}", machine_or_default(vm_name), label,
         prefix_of(public_key, 24));
    auto done = co_await client->post_json(auth_->default_origin() + std::string(kRegisterKeyPath),
                                           register_body(vm_name, label, public_key));
    if (!done) {
        auto detail = client->body ? error_detail(*client->body) : std::nullopt;
        auto reason = detail ? *detail : done.error().message;
        warn("[CloudVM] Device key registration failed status:{} error:{}", client->status, reason);
        co_return fail("SSH key registration failed: " + reason);
    }
    auto reply = client->parse_json_body();
    if (!reply) {
        warn("[CloudVM] Device key registration parse failed error:{}", reply.error());
        co_return fail(std::move(reply.error()));
    }
    auto reg = parse_key_registration(*reply);
    if (!reg) {
        warn("[CloudVM] Device key registration refused reason:{}", reg.error());
        co_return fail(std::move(reg.error()));
    }
    info("[CloudVM] Device key registered vm_name:{} user:{} ip:{} fingerprint:{} result:{}", reg->vm_name,
         reg->ssh_username, reg->public_ip, reg->fingerprint, reg->result);
    co_return reg;
}

rt::Task<Result<CloudVmSshAccess>> CloudVmService::ssh_access(std::optional<std::string> vm_name) {
    auto key_dir = paths::user_data_dir(*paths_) / kKeyDirName;
    // Named, not a temporary of the await expression: GCC 12 destroys such captures twice in a coroutine.
    auto load = [key_dir]() -> KeyOutcome {
        try {
            return load_device_key(key_dir);
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
    };
    auto key = co_await rt::spawn_blocking(std::move(load));
    if (!key) co_return fail("Device key task failed: " + key.error());
    if (!*key) {
        const auto text = key->error().display();
        warn("[CloudVM] Device key unavailable error:{}", text);
        co_return fail("Device key unavailable: " + text);
    }
    const auto& pair = **key;
    auto reg = co_await register_device_key(std::move(vm_name), device_key_label(), pair.public_openssh);
    if (!reg) co_return fail(std::move(reg.error()));
    auto list = co_await list_vms();
    if (!list) co_return fail(std::move(list.error()));
    const CloudVM* found = nullptr;
    for (const auto& m : list->instances)
        if (!found && m.vm_name == reg->vm_name) found = &m;
    if (!found) co_return fail("VM disappeared while resolving SSH access; retry");
    if (found->status != "running" || found->public_ip != reg->public_ip)
        co_return fail("VM changed while resolving SSH access; retry");
    co_return CloudVmSshAccess{reg->vm_name,        host_key_identity(*found), pair.private_openssh,
                               pair.public_openssh, reg->ssh_username,         reg->public_ip};
}

}  // namespace orv::cloud_vm_service
