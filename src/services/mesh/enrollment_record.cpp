#include "services/mesh/enrollment_record.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include "core/json.hpp"
#include "core/utf8.hpp"
#include "services/mesh_ssh/enrollment_outbox.hpp"

namespace orv::mesh_service {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMismatch =
    "Saved Mesh enrollment does not match this account or SSH key; reset the Mesh identity to enroll again";
constexpr std::string_view kBadNetworkKey =
    "Saved Mesh network key is missing or invalid; reset the Mesh identity to enroll again";

bool string_member_is(const json::Value& v, const char* key, std::string_view expected) {
    auto it = v.find(key);
    return it != v.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

}  // namespace

fs::path mesh_state_dir(const Paths& paths) { return paths.user_data_dir() / kMeshStateFolder; }

std::string enrollment_record_text(std::string_view account, std::string_view device_id,
                                   std::string_view ssh_public_key) {
    json::Value record = {{"account", account},
                          {"counter", 0},
                          {"cursor", 0},
                          {"device_id", device_id},
                          {"ssh_public_key", ssh_public_key}};
    return json::compact(record);
}

Status write_enrollment_record(const fs::path& folder, std::string_view account, std::string_view device_id,
                               std::string_view ssh_public_key) {
    return write_private_file_atomic(folder / mesh_ssh::enrollment_outbox::kEnrollmentFile,
                                     enrollment_record_text(account, device_id, ssh_public_key));
}

std::optional<std::string> saved_device_id(const fs::path& folder) {
    auto text = mesh_ssh::identity::read_whole_file(folder / mesh_ssh::enrollment_outbox::kEnrollmentFile);
    if (!text) return std::nullopt;
    auto record = json::parse_strict(*text, json::kMaxDepth, json::DuplicateKeys::LastWins);
    if (!record || !record->is_object()) return std::nullopt;
    auto it = record->find("device_id");
    if (it == record->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

MeshResult<void> check_saved_enrollment(const fs::path& folder, std::string_view account,
                                        const mesh_ssh::DeviceIdentity& identity) {
    auto text = mesh_ssh::identity::read_whole_file(folder / mesh_ssh::enrollment_outbox::kEnrollmentFile);
    if (!text) return std::unexpected(MeshError::io(text.error()));
    auto record = json::parse_strict(*text, json::kMaxDepth, json::DuplicateKeys::LastWins);
    if (!record) return std::unexpected(MeshError::registration("Invalid saved Mesh enrollment: " + record.error()));
    if (!record->is_object() || !string_member_is(*record, "account", account) ||
        !string_member_is(*record, "ssh_public_key", identity.public_openssh))
        return std::unexpected(MeshError::registration(std::string(kMismatch)));
    return {};
}

MeshResult<void> check_saved_network_key(const fs::path& folder, std::string_view account) {
    struct stat st {};
    if (::stat((folder / mesh_ssh::enrollment_outbox::kEnrollmentFile).c_str(), &st) != 0) return {};
    auto identity = mesh_ssh::identity::ensure_identity(folder, mesh_ssh::identity::kMeshKeyComment);
    if (!identity) return std::unexpected(MeshError::registration(identity.error().display()));
    if (auto saved = check_saved_enrollment(folder, account, *identity); !saved) return saved;
    if (!machine_key_sha256(folder)) return std::unexpected(MeshError::registration(std::string(kBadNetworkKey)));
    return {};
}

std::optional<std::string> machine_key_sha256(const fs::path& folder) {
    auto text = mesh_ssh::identity::read_whole_file(folder / kDaemonStateFile);
    if (!text) return std::nullopt;
    auto state = json::parse_strict(*text, json::kMaxDepth, json::DuplicateKeys::LastWins);
    if (!state || !state->is_object()) return std::nullopt;
    auto it = state->find("_machinekey");
    if (it == state->end() || !it->is_string()) return std::nullopt;
    auto decoded = mesh_ssh::keytext::base64_decode(it->get_ref<const std::string&>());
    if (!decoded || !utf8::is_valid(*decoded) || decoded->size() != 72) return std::nullopt;
    auto machine = mesh_ssh::keytext::machine_public_key(*decoded);
    sodium_memzero(decoded->data(), decoded->size());
    if (!machine) return std::nullopt;
    sodium_memzero(machine->second.data(), machine->second.size());
    return mesh_ssh::keytext::sha256_hex(machine->first);
}

}  // namespace orv::mesh_service
