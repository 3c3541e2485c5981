#include "services/ssh/ssh_keys.hpp"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>

#include "core/fd_io.hpp"
#include "core/utf8.hpp"
#include "services/ssh/key_cost.hpp"
#include "services/ssh/putty_key.hpp"
#include "services/ssh/ssh_connection.hpp"

namespace orv {
namespace {

constexpr const char* kEncryptedWithoutPassphrase = "the key is encrypted and no passphrase was given";
constexpr const char* kWrongPassphrase = "wrong passphrase";

// Wipes a copy of key text once it is no longer needed.
struct WipedText {
    std::string text;
    ~WipedText() { OPENSSL_cleanse(text.data(), text.size()); }
};

// Declines every request for a passphrase: a key that needs one and was given none fails to decode,
// where libssh's default would let OpenSSL ask for it on the controlling terminal.
int decline_passphrase(const char*, char*, size_t, int, int, void*) { return -1; }

// A key that only a passphrase opens: legacy PEM encryption (its Proc-Type header), encrypted PKCS#8 or an
// OpenSSH key with a derivation.
bool is_encrypted_pem(std::string_view text) {
    return text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos ||
           text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos ||
           is_encrypted_openssh_key(text);
}

}  // namespace

bool is_inline_private_key(std::string_view value) {
    auto start = value.find_first_not_of(" \t\r\n\v\f");
    return start != std::string_view::npos && value.substr(start).starts_with("-----BEGIN");
}

std::optional<std::uint64_t> costly_derivation_memory_kib(std::string_view text) {
    if (is_putty_key(text)) return putty_derivation_memory_kib(text);
    const bool derives =
        is_encrypted_openssh_key(text) || text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos;
    if (!derives || !check_key_derivation_cost(text)) return std::nullopt;
    return 0;
}

Result<std::string> expand_key_path(const std::string& value) {
    if (!value.starts_with("~/")) return value;
    const char* home = std::getenv("HOME");
    std::string base;
    if (home && utf8::is_valid(home))
        base = home;
    else if (const char* profile = std::getenv("USERPROFILE"))
        base = profile;
    else
        return fail("Cannot determine home directory");
    return base + value.substr(1);
}

Result<std::string> read_key_file(const std::string& path) {
    auto read = read_whole_file(path);
    if (!read) return fail("Failed to read key file '" + path + "': " + os_error_text(read.error()));
    std::string text = std::move(*read);
    if (!utf8::is_valid(text)) {
        OPENSSL_cleanse(text.data(), text.size());
        return fail("Failed to read key file '" + path + "': stream did not contain valid UTF-8");
    }
    return text;
}

Result<SshKeyPtr> decode_private_key(const std::string& text, const std::optional<std::string>& passphrase) {
    ssh_library_init();
    WipedText converted;
    const std::string* source = &text;
    if (is_putty_key(text)) {
        auto pem = putty_key_to_openssh(text, passphrase);
        if (!pem) return fail(pem.error());
        converted.text = std::move(*pem);
        source = &converted.text;
    }
    ssh_key key = nullptr;
    // An empty passphrase counts as none: libssh treats both alike for plain keys.
    const char* pass = passphrase && !passphrase->empty() && source == &text ? passphrase->c_str() : nullptr;
    if (!pass && source == &text && is_encrypted_pem(text)) return fail(kEncryptedWithoutPassphrase);
    // Without a passphrase libssh derives nothing.
    if (auto cost = pass ? check_key_derivation_cost(*source) : Status{}; !cost) return fail(cost.error());
    // libssh wants the PEM marker first; white space before it carries no meaning.
    auto start = source->find_first_not_of(" \t\r\n\v\f");
    const char* begin = source->c_str() + (start == std::string::npos ? source->size() : start);
    int rc = ssh_pki_import_privkey_base64(begin, pass, decline_passphrase, nullptr, &key);
    if (rc != SSH_OK || !key) {
        if (!pass && source == &text && text.find("ENCRYPTED") != std::string::npos)
            return fail(kEncryptedWithoutPassphrase);
        if (pass && encrypted_envelope_reads(*source)) return fail(kWrongPassphrase);
        return fail(pass ? "invalid key data or wrong passphrase" : "invalid or unsupported key data");
    }
    return SshKeyPtr(key);
}

}  // namespace orv
