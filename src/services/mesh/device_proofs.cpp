#include "services/mesh/device_proofs.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "services/mesh/enrollment_record.hpp"
#include "services/mesh_ssh/enrollment_outbox.hpp"

namespace orv::mesh_service {
namespace fs = std::filesystem;
using mesh_ssh::IdentityError;

std::string heartbeat_body(bool serving, bool platform_opt_out) {
    return fmt::format(R"({{"platform_opt_out":{},"serving":{}}})", platform_opt_out, serving);
}

mesh_ssh::IdentityResult<std::string> enrollment_proof(const mesh_ssh::DeviceIdentity& identity, std::string_view label,
                                                       std::string_view account, std::string_view id,
                                                       std::string_view challenge) {
    return mesh_ssh::identity::sign(identity, fmt::format("{}\n{}\n{}\n{}", label, account, id, challenge));
}

MeshResult<std::pair<std::string, std::string>> saved_device_proof(const fs::path& folder, std::string_view account) {
    auto identity = mesh_ssh::identity::ensure_identity(folder, mesh_ssh::identity::kMeshKeyComment);
    if (!identity) return std::unexpected(MeshError::registration(identity.error().display()));
    if (auto saved = check_saved_enrollment(folder, account, *identity); !saved) return std::unexpected(saved.error());
    auto text = mesh_ssh::identity::read_whole_file(folder / mesh_ssh::enrollment_outbox::kEnrollmentFile);
    if (!text) return std::unexpected(MeshError::io(text.error()));
    auto record = json::parse_strict(*text, json::kMaxDepth, json::DuplicateKeys::LastWins);
    if (!record) return std::unexpected(MeshError::registration(record.error()));
    auto id = record->is_object() ? record->find("device_id") : record->end();
    if (!record->is_object() || id == record->end() || !id->is_string())
        return std::unexpected(MeshError::registration("Missing saved Mesh device id"));
    const auto device_id = id->get<std::string>();
    auto signature =
        mesh_ssh::identity::sign(*identity, fmt::format("{}\n{}\n{}", kValidationLabel, account, device_id));
    if (!signature) return std::unexpected(MeshError::registration(signature.error().display()));
    return std::pair{device_id, std::move(*signature)};
}

std::expected<json::Ordered, MeshBrokerError> heartbeat_proof(const fs::path& folder, std::string_view account,
                                                              bool serving, bool platform_opt_out) {
    auto counted = mesh_ssh::enrollment_outbox::next_counter(folder, account);
    if (!counted) return std::unexpected(MeshBrokerError{MeshBrokerError::Kind::Io, counted.error()});
    const auto& [device_id, counter] = *counted;
    const auto digest = mesh_ssh::keytext::sha256_hex(heartbeat_body(serving, platform_opt_out));
    auto identity = mesh_ssh::identity::ensure_identity(folder, mesh_ssh::identity::kMeshKeyComment);
    if (!identity) {
        if (identity.error().kind == IdentityError::Kind::Io)
            return std::unexpected(MeshBrokerError{MeshBrokerError::Kind::Io, identity.error().text});
        return std::unexpected(MeshBrokerError{MeshBrokerError::Kind::AuthorityRejected, identity.error().display()});
    }
    auto signature = mesh_ssh::identity::sign(
        *identity, fmt::format("{}\n{}\n{}\n{}\nheartbeat:{}", kDeviceLabel, account, device_id, counter, digest));
    if (!signature)
        return std::unexpected(MeshBrokerError{MeshBrokerError::Kind::AuthorityRejected, signature.error().display()});
    json::Ordered proof;
    proof["device_id"] = device_id;
    proof["counter"] = counter;
    proof["signature"] = *signature;
    proof["serving"] = serving;
    proof["platform_opt_out"] = platform_opt_out;
    return proof;
}

Result<std::pair<std::string, std::string>> network_binding_proof(const fs::path& state_file,
                                                                  const mesh_ssh::DeviceIdentity& identity,
                                                                  const json::Value& pending) {
    auto text = mesh_ssh::identity::read_whole_file(state_file);
    if (!text) return fail(text.error());
    auto state = json::parse_strict(*text, json::kMaxDepth, json::DuplicateKeys::LastWins);
    if (!state) return fail(state.error());
    auto it = state->is_object() ? state->find("_machinekey") : state->end();
    if (!state->is_object() || it == state->end() || !it->is_string()) return fail("Missing machine key");
    auto decoded = mesh_ssh::keytext::base64_decode(it->get_ref<const std::string&>());
    if (!decoded) return fail(decoded.error());
    if (!utf8::is_valid(*decoded)) return fail("invalid utf-8 sequence");
    auto result = mesh_ssh::identity::verify_network_binding(identity, *decoded, pending);
    sodium_memzero(decoded->data(), decoded->size());
    if (!result) return fail(result.error().display());
    return std::move(*result);
}

}  // namespace orv::mesh_service
