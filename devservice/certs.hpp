// The stand-in's own certificate authority and a server certificate for the service's host names.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace devservice {

struct ServerIdentity {
    std::string cert_pem;  // the server certificate followed by the CA certificate
    std::string key_pem;
    std::filesystem::path ca_file;
};

// Reuses the CA kept in `dir` (ca.pem, ca.key) or makes one, then issues a fresh server certificate for
// `names` (DNS names, wildcards allowed, or IP addresses). Throws std::runtime_error on failure.
ServerIdentity make_identity(const std::filesystem::path& dir, const std::vector<std::string>& names);

}  // namespace devservice
