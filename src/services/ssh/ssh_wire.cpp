/*
 * Decodes base64 in one pass with OpenSSL's streaming decoder, for which a negative result means
 * malformed input and 0 only the end of the data.
 */
#include "services/ssh/ssh_wire.hpp"

#include <openssl/evp.h>

namespace orv::ssh_wire {

std::optional<Bytes> base64_decode(std::string_view text) {
    // Room for whole groups plus a remainder: 10 characters give 10 / 4 * 3 + 3 = 9 bytes, trimmed
    // later.
    Bytes out(text.size() / 4 * 3 + 3);
    EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
    EVP_DecodeInit(ctx);
    int n = 0, fin = 0;
    int rc = EVP_DecodeUpdate(ctx, out.data(), &n, reinterpret_cast<const unsigned char*>(text.data()),
                              static_cast<int>(text.size()));
    if (rc >= 0) rc = EVP_DecodeFinal(ctx, out.data() + n, &fin);
    EVP_ENCODE_CTX_free(ctx);
    if (rc < 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n + fin));
    return out;
}

}  // namespace orv::ssh_wire
