// The secret of a server-coordinated vault operation (coverage migration, password change, vault reset):
// only its hash goes to the server when the operation is opened; the secret itself proves later calls.
#pragma once

#include <string>
#include <string_view>

namespace orv::vault_coverage {

struct OperationSecret {
    std::string secret;  // 32 random bytes as unpadded URL-safe base64 (43 characters)
    std::string hash;    // SHA-256 of the secret text as 64 lower-case hexadecimal digits
};

OperationSecret generate_secret_and_hash();

// SHA-256 of the text as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view text);

}  // namespace orv::vault_coverage
