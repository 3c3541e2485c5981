#include "services/mesh_ssh/mesh_ssh_types.hpp"

#include <libssh/libssh.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "services/mesh_ssh/identity.hpp"

namespace orv::mesh_ssh {

namespace {

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n')) ++i;
        std::size_t start = i;
        while (i < line.size() && !(line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n')) ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

}  // namespace

std::string Fingerprint::text() const {
    return "SHA256:" + keytext::base64({reinterpret_cast<const char*>(digest.data()), digest.size()}, false);
}

std::optional<Fingerprint> parse_fingerprint(const std::string& text) {
    constexpr std::string_view prefix = "SHA256:";
    if (text.size() != prefix.size() + 43 || text.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    std::string b64 = text.substr(prefix.size()) + "=";
    unsigned char out[33];
    if (EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size())) != 33)
        return std::nullopt;
    Fingerprint fp;
    std::memcpy(fp.digest.data(), out, 32);
    if (fp.text() != text) return std::nullopt;  // only the canonical form
    return fp;
}

std::optional<Fingerprint> fingerprint_of_line(const std::string& line, std::string* error) {
    auto parts = fields(line);
    auto set_error = [&](std::string e) {
        if (error) *error = std::move(e);
        return std::nullopt;
    };
    if (parts.size() < 2) return set_error("not an OpenSSH public-key line");
    std::string type(parts[0]), b64(parts[1]);
    auto key_type = ssh_key_type_from_name(type.c_str());
    if (key_type == SSH_KEYTYPE_UNKNOWN) return set_error(fmt::format("unknown key type {}", type));
    ssh_key key = nullptr;
    if (ssh_pki_import_pubkey_base64(b64.c_str(), key_type, &key) != SSH_OK || !key)
        return set_error("invalid public key data");
    std::unique_ptr<ssh_key_struct, decltype(&ssh_key_free)> held(key, &ssh_key_free);
    unsigned char* hash = nullptr;
    std::size_t len = 0;
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != SSH_OK || len != 32) {
        if (hash) ssh_clean_pubkey_hash(&hash);
        return set_error("fingerprint failed");
    }
    Fingerprint fp;
    std::memcpy(fp.digest.data(), hash, 32);
    ssh_clean_pubkey_hash(&hash);
    return fp;
}

std::string MeshSshServerError::text() const {
    switch (kind) {
        case Kind::AlreadyRunning:
            return fmt::format("server already running on {}", detail);
        case Kind::NotRunning:
            return "server is not running";
        case Kind::Bind:
            return fmt::format("bind failed: {}", detail);
        case Kind::KeyGeneration:
            return fmt::format("key generation failed: {}", detail);
        case Kind::PolicyUnavailable:
            return "SSH access policy unavailable";
    }
    return "SSH server error";
}

std::string ListenerHealth::text() const {
    switch (state) {
        case State::Stopped:
            return "Stopped";
        case State::Serving:
            return fmt::format("Serving({})", address ? address->text() : "?");
        case State::Died:
            return fmt::format("Died({})", address ? address->text() : "?");
    }
    return "Stopped";
}

}  // namespace orv::mesh_ssh
