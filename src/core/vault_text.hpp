// What a stored or passed text is to the vault: a reference it resolves, or a sealed value it can open.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orv {

inline constexpr std::string_view kVaultSealV1 = "vault:AES256:";
inline constexpr std::string_view kVaultSealV2 = "vault:v2:";

// A text the vault treats as a reference: "vault:" after optional leading Unicode white space.
bool is_vault_reference(std::string_view text);
// Written bytes refuse the same way, but only bytes that are valid UTF-8 are text at all.
bool is_written_vault_reference(std::string_view bytes);

// Narrower than a reference: a sealed value in a format the vault opens, prefix first with no white space.
bool is_sealed(std::string_view value);
bool is_sealed(const std::optional<std::string>& value);

}  // namespace orv
