#include "core/vault_text.hpp"

#include "core/utf8.hpp"

namespace orv {

bool is_vault_reference(std::string_view text) { return utf8::trim_start(text).starts_with("vault:"); }

bool is_written_vault_reference(std::string_view bytes) { return utf8::is_valid(bytes) && is_vault_reference(bytes); }

bool is_sealed(std::string_view value) { return value.starts_with(kVaultSealV1) || value.starts_with(kVaultSealV2); }

bool is_sealed(const std::optional<std::string>& value) { return value && is_sealed(std::string_view(*value)); }

}  // namespace orv
