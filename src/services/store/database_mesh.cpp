// Host rows that belong to the user's mesh: devices for the SSH access policy, the keys the mesh SSH server
// authorises, and rows whose id says mesh while their type does not.
#include <libssh/libssh.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <fmt/format.h>

#include <algorithm>

#include "core/text.hpp"
#include "services/store/database.hpp"
#include "services/store/database_internal.hpp"

namespace orv {
namespace {

constexpr std::string_view kMeshType = "orvantix-mesh";
constexpr std::string_view kPlatformType = "orvantix-platform";

// The member `key` of an object when it is a string.
std::optional<std::string> string_member(const json::Value& obj, const char* key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
    std::vector<unsigned char> out(text.size());
    std::size_t len = 0;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

// The algorithm name a key blob starts with.
std::optional<std::string> blob_algorithm(const std::vector<unsigned char>& blob) {
    if (blob.size() < 4) return std::nullopt;
    std::uint32_t n = (std::uint32_t{blob[0]} << 24) | (std::uint32_t{blob[1]} << 16) | (std::uint32_t{blob[2]} << 8) |
                      std::uint32_t{blob[3]};
    if (n > blob.size() - 4) return std::nullopt;
    return std::string(blob.begin() + 4, blob.begin() + 4 + n);
}

// Whether libssh accepts the blob as a public key of the named type.
bool libssh_accepts(const std::string& algorithm, const std::string& b64) {
    auto type = ssh_key_type_from_name(algorithm.c_str());
    if (type == SSH_KEYTYPE_UNKNOWN) return false;
    ssh_key key = nullptr;
    int rc = ssh_pki_import_pubkey_base64(b64.c_str(), type, &key);
    if (key) ssh_key_free(key);
    return rc == SSH_OK;
}

}  // namespace

Result<std::vector<MeshSshAccessDevice>> Database::list_mesh_hosts(std::string_view owner) {
    auto r = with_connection([&](sql::Connection& conn) -> Result<std::vector<MeshSshAccessDevice>> {
        ORV_DB_TRY(stmt, conn.prepare("SELECT id, label, address, host_type, extra FROM hosts\n"
                                      "             WHERE sync_status NOT IN (2,4) AND extra LIKE '%mesh_pubkey%' "
                                      "ORDER BY label, id"));
        std::vector<MeshSshAccessDevice> out;
        for (;;) {
            ORV_DB_TRY(has_row, stmt.step());
            if (!has_row) break;
            ORV_DB_TRY(id, stmt.text(0));
            ORV_DB_TRY(label, stmt.text(1));
            ORV_DB_TRY(address, stmt.text(2));
            ORV_DB_TRY(column_type, stmt.opt_text(3));
            ORV_DB_TRY(extra_text, stmt.opt_text(4));
            if (!extra_text) continue;
            auto extra = json::parse_strict(*extra_text);
            if (!extra) continue;
            auto extra_type = string_member(*extra, "host_type");
            if (column_type == kPlatformType || extra_type == kPlatformType) continue;
            if (column_type != kMeshType && extra_type != kMeshType) continue;
            if (string_member(*extra, "mesh_owner_tarsel") != owner) continue;
            auto pubkey = string_member(*extra, "mesh_pubkey");
            if (!pubkey) continue;
            auto fingerprint = database::openssh_fingerprint(*pubkey);
            if (!fingerprint) continue;
            out.push_back({std::move(id), std::move(label), std::move(address), std::move(*fingerprint)});
        }
        return out;
    });
    // This one operation words the poisoned lock in lower case.
    if (!r && r.error() == kDatabaseLockPoisoned) return fail("database lock poisoned");
    return r;
}

Result<MeshHostExtras> Database::list_mesh_host_extras(std::string_view owner) {
    return with_connection([&](sql::Connection& conn) -> Result<MeshHostExtras> {
        ORV_DB_TRY(stmt, conn.prepare("SELECT id, extra FROM hosts\n"
                                      "             WHERE sync_status NOT IN (2,4)\n"
                                      "               AND extra IS NOT NULL\n"
                                      "               AND extra LIKE '%mesh_pubkey%'"));
        MeshHostExtras out;
        for (;;) {
            auto more = stmt.step();
            if (!more || !*more) break;
            auto id = stmt.text(0);
            auto extra_text = stmt.opt_text(1);
            if (!id || !extra_text || !*extra_text) continue;
            auto extra = json::parse_strict(**extra_text);
            if (!extra) continue;
            auto pubkey = string_member(*extra, "mesh_pubkey");
            if (!pubkey || string_member(*extra, "mesh_owner_tarsel") != owner) continue;
            if (string_member(*extra, "host_type") == kPlatformType) {
                out.platform_keys.push_back(std::move(*pubkey));
                continue;
            }
            bool opt_out = false;
            if (auto it = extra->find("platform_opt_out"); it != extra->end() && it->is_boolean())
                opt_out = it->get<bool>();
            out.devices.push_back({std::move(*id), std::move(*pubkey), opt_out});
        }
        return out;
    });
}

Result<std::vector<std::string>> Database::stale_mesh_host_ids() {
    return with_connection([](sql::Connection& conn) -> Result<std::vector<std::string>> {
        ORV_DB_TRY(stmt, conn.prepare("SELECT id FROM hosts WHERE id LIKE 'mesh-%' AND (host_type IS NULL OR "
                                      "host_type != 'orvantix-mesh') AND sync_status NOT IN (2,3,4)"));
        return database::collect_lenient<std::string>(stmt, [](const sql::Statement& row) { return row.text(0); });
    });
}

namespace database {

std::optional<std::string> openssh_fingerprint(std::string_view public_key_line) {
    auto line = text::trim(public_key_line);
    auto split = std::find_if(line.begin(), line.end(), text::is_ascii_space);
    if (split == line.end()) return std::nullopt;
    std::string algorithm(line.begin(), split);
    auto rest = text::trim(std::string_view(split, line.end()));
    std::string b64(rest.begin(), std::find_if(rest.begin(), rest.end(), text::is_ascii_space));

    auto blob = base64_decode(b64);
    if (!blob || blob_algorithm(*blob) != algorithm || !libssh_accepts(algorithm, b64)) return std::nullopt;

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    if (EVP_Digest(blob->data(), blob->size(), digest, &digest_len, EVP_sha256(), nullptr) != 1) return std::nullopt;
    std::string encoded(4 * ((digest_len + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest, static_cast<int>(digest_len));
    encoded.resize(static_cast<std::size_t>(n));
    while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
    return "SHA256:" + encoded;
}

}  // namespace database
}  // namespace orv
