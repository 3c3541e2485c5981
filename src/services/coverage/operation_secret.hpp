// The secret that proves this device opened a coverage or vault operation: only its hash goes to the service
// when the operation is opened, the secret itself only with the later steps of that operation.
#pragma once

#include <string>
#include <string_view>

namespace orv::vault_coverage {

// SHA-256 of the UTF-8 bytes of `text` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view text);

struct OperationSecret {
    std::string secret;  // 32 random bytes as unpadded URL-safe base64 (43 characters)
    std::string hash;    // its sha256_hex
};

OperationSecret generate_secret_and_hash();

}  // namespace orv::vault_coverage
