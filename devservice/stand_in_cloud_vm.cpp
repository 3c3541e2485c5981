// The account's cloud machines: their list, the rename, and the registration of a device's SSH key, which
// the stand-in carries out by adding the key to the authorized-keys file of the machine's SSH server (a real
// sshd the test runs). The machines themselves are put in through the control listener.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "stand_in.hpp"

namespace devservice {

namespace {

using json = nlohmann::json;

constexpr std::string_view kPrefix = "/api/tamberly/vm/";
constexpr std::size_t kMaxDisplayName = 64;

Response refused(unsigned status, const std::string& detail) {
    return Response::json(json{{"status", "error"}, {"detail", detail}}.dump(), status);
}

Response bad(const std::string& why) { return Response::json(json{{"error", why}}.dump(), 400); }

bool text_at(const json& body, const char* key) { return body.contains(key) && body[key].is_string(); }

// The key blob of an OpenSSH public key line ("type base64 [comment]"), or empty when it is not one.
std::string key_blob(const std::string& line) {
    std::istringstream in(line);
    std::string type, b64;
    in >> type >> b64;
    if (!type.starts_with("ssh-") && !type.starts_with("ecdsa-")) return {};
    if (b64.empty() || b64.size() % 4 != 0 || line.find_first_of("\r\n") != std::string::npos) return {};
    std::string out(b64.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    if (n <= 0) return {};
    std::size_t pad = b64.ends_with("==") ? 2 : b64.ends_with('=') ? 1 : 0;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

// "SHA256:" and the unpadded base64 of the blob's digest, as ssh-keygen -l shows it.
std::string fingerprint(const std::string& blob) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(blob.data()), blob.size(), d);
    std::string b64(4 * ((sizeof d + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), d, sizeof d);
    b64.resize(static_cast<std::size_t>(n));
    while (b64.ends_with('=')) b64.pop_back();
    return "SHA256:" + b64;
}

// Whether the file already lists a key with this blob.
bool lists_key(const std::string& file, const std::string& blob) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && key_blob(line) == blob) return true;
    return false;
}

// The folder of the authorized-keys file, made 0700 when missing, as OpenSSH makes ~/.ssh: a machine whose
// user never had one takes the key all the same (sshd's strict modes refuse a folder others may write).
bool ensure_key_folder(const std::string& file) {
    const auto folder = std::filesystem::path(file).parent_path();
    std::error_code ec;
    if (folder.empty() || std::filesystem::is_directory(folder, ec)) return true;
    if (!std::filesystem::create_directory(folder, ec) || ec) return false;
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
    return !ec;
}

// Adds the line to the end of the file (made when missing, with its folder), on a line of its own.
bool append_key(const std::string& file, const std::string& line) {
    if (!ensure_key_folder(file)) return false;
    std::string before;
    {
        std::ifstream in(file, std::ios::binary);
        before.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::ofstream out(file, std::ios::binary | std::ios::app);
    if (!before.empty() && !before.ends_with('\n')) out << '\n';
    out << line << '\n';
    return static_cast<bool>(out.flush());
}

}  // namespace

bool StandIn::is_cloud_vm_path(const std::string& path) { return path.starts_with(kPrefix); }

StandIn::CloudMachine* StandIn::cloud_machine(const std::string& account, const std::optional<std::string>& name) {
    auto& machines = cloud_vms_[account].machines;
    for (auto& m : machines)
        if (!name || m.record.value("vm_name", json()) == *name) return &m;
    return nullptr;
}

Response StandIn::cloud_vm_endpoint(const Request& req) {
    const auto* s = live_session(req);
    if (!s) return Response::json(R"({"status":-5,"message":"session expired"})", 401);
    const auto op = req.path().substr(kPrefix.size());
    if (req.method == "GET" && op == "status") {
        const auto& account = cloud_vms_[s->account];
        json list = json::array();
        for (const auto& m : account.machines) list.push_back(m.record);
        return Response::json(
            json{{"status", "success"}, {"instances", list}, {"max_instances", account.max_instances}}.dump());
    }
    if (req.method != "POST") return refused(404, "not found");
    auto body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) return refused(400, "request body must be a JSON object");
    if (op == "set_display_name") return rename_cloud_vm(s->account, body);
    if (op == "ssh_authorized_keys") return register_cloud_vm_key(s->account, body);
    return refused(404, "not found");
}

Response StandIn::rename_cloud_vm(const std::string& account, const json& body) {
    if (!text_at(body, "vm_name") || !text_at(body, "display_name"))
        return refused(400, "vm_name and display_name are required");
    auto* m = cloud_machine(account, body["vm_name"].get<std::string>());
    if (!m) return refused(404, "VM not found");
    auto name = body["display_name"].get<std::string>();
    if (name.size() > kMaxDisplayName) return refused(200, "display name is longer than 64 bytes");
    m->record["display_name"] = name;
    return Response::json(
        json{{"status", "success"}, {"vm_name", m->record["vm_name"]}, {"display_name", name}}.dump());
}

Response StandIn::register_cloud_vm_key(const std::string& account, const json& body) {
    if (!text_at(body, "label") || !text_at(body, "public_key"))
        return refused(400, "label and public_key are required");
    if (body.contains("vm_name") && !body["vm_name"].is_string()) return refused(400, "vm_name must be a text");
    // Without a name the key goes to the account's first machine.
    auto* m = cloud_machine(
        account, body.contains("vm_name") ? std::optional(body["vm_name"].get<std::string>()) : std::nullopt);
    if (!m) return refused(404, "VM not found");
    if (m->record.value("status", json()) != "running") return refused(409, "VM is not running");
    const auto line = body["public_key"].get<std::string>();
    const auto blob = key_blob(line);
    if (blob.empty()) return refused(400, "public_key is not an OpenSSH public key");
    std::string result = "already present";
    if (!m->authorized_keys.empty() && !lists_key(m->authorized_keys, blob)) {
        if (!append_key(m->authorized_keys, line)) return refused(500, "could not write the machine's keys");
        result = "added";
    }
    m->keys.push_back({{"label", body["label"]}, {"public_key", line}});
    json reply = {{"status", "success"},
                  {"vm_name", m->record["vm_name"]},
                  {"public_ip", m->record.value("public_ip", json())},
                  {"fingerprint", fingerprint(blob)},
                  {"result", result}};
    if (text_at(m->record, "ssh_username")) reply["ssh_username"] = m->record["ssh_username"];
    return Response::json(reply.dump());
}

// POST /cloud_vms {"account"?, "machine"?: {...}, "authorized_keys"?: FILE, "max_instances"?: any}: adds the
// machine (or replaces the one of the same `vm_name`, keeping its place), kept as given; a key registered on
// it is added to FILE. GET /cloud_vms?account=ID shows the machines with the keys registered on each.
Response StandIn::cloud_vm_control(const Request& req, const json& body) {
    const auto account = req.method == "GET" ? req.query("account") : body.value("account", default_account_);
    if (!accounts_.contains(account)) return bad("cloud_vms needs a known account");
    auto& vms = cloud_vms_[account];
    if (req.method == "POST") {
        if (body.contains("max_instances")) vms.max_instances = body["max_instances"];
        if (body.contains("authorized_keys") && !body["authorized_keys"].is_string())
            return bad("authorized_keys must be a file path");
        if (body.contains("machine")) {
            const auto& record = body["machine"];
            if (!record.is_object() || !text_at(record, "vm_name")) return bad("machine needs a vm_name");
            auto* m = cloud_machine(account, record["vm_name"].get<std::string>());
            if (!m) m = &vms.machines.emplace_back();
            m->record = record;
            m->authorized_keys = body.value("authorized_keys", std::string());
        }
    }
    json machines = json::array();
    for (const auto& m : vms.machines)
        machines.push_back({{"record", m.record}, {"authorized_keys", m.authorized_keys}, {"keys", m.keys}});
    return Response::json(json{{"machines", machines}, {"max_instances", vms.max_instances}}.dump());
}

}  // namespace devservice
