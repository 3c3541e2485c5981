// The signed proofs an enrolled device sends the mesh broker: the validation of a saved device, the
// heartbeat (with its counter and body digest), and the binding of the daemon's machine key to the identity.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "core/result.hpp"
#include "services/mesh/mesh_error.hpp"
#include "services/mesh_ssh/identity.hpp"

namespace orv::mesh_service {

// First lines of the signed messages, agreed with the mesh broker.
inline constexpr std::string_view kValidationLabel = "orvantix-mesh-validate-v1";  // 25 characters
inline constexpr std::string_view kDeviceLabel = "orvantix-mesh-device-v1";        // 23 characters
inline constexpr std::string_view kRedeemLabel = "orvantix-mesh-redeem-v1";        // 23 characters
inline constexpr std::string_view kCancelLabel = "orvantix-mesh-cancel-v1";        // 23 characters

// The proof of an enrolment operation (redeem and status polls, or cancel): the label, the account, the
// request id and the broker's challenge, one per line, signed with the device identity.
mesh_ssh::IdentityResult<std::string> enrollment_proof(const mesh_ssh::DeviceIdentity& identity, std::string_view label,
                                                       std::string_view account, std::string_view id,
                                                       std::string_view challenge);

// {"platform_opt_out":…,"serving":…} without white space.
std::string heartbeat_body(bool serving, bool platform_opt_out);

// (device id, signature of the validation message).
MeshResult<std::pair<std::string, std::string>> saved_device_proof(const std::filesystem::path& folder,
                                                                   std::string_view account);
// {device_id, counter, signature, serving, platform_opt_out}; the counter is used up even when signing fails.
std::expected<json::Ordered, MeshBrokerError> heartbeat_proof(const std::filesystem::path& folder,
                                                              std::string_view account, bool serving,
                                                              bool platform_opt_out);
// (signature, network proof) for the daemon state file's machine key, or the error's text.
Result<std::pair<std::string, std::string>> network_binding_proof(const std::filesystem::path& state_file,
                                                                  const mesh_ssh::DeviceIdentity& identity,
                                                                  const json::Value& pending);

}  // namespace orv::mesh_service
