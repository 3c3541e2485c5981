#include "services/ssh/ssh_keys.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "core/utf8.hpp"
#include "services/ssh/putty_key.hpp"
#include "services/ssh/ssh_connection.hpp"
#include "services/ssh/ssh_wire.hpp"

namespace orv {
namespace {

// bcrypt-pbkdf rounds of OpenSSH keys. ssh-keygen's default is 16 and common advice 100 (about 0.2 s and
// 1.3 s of one core); 512 leaves room above that and keeps an attempt to a few seconds, where libssh would
// run whatever a crafted file asks, up to 2^32 - 1 rounds.
constexpr std::uint32_t kMaxBcryptRounds = 512;

// The rounds an "openssh-key-v1" text asks of bcrypt-pbkdf; none for any other text or derivation.
std::optional<std::uint32_t> openssh_bcrypt_rounds(std::string_view text) {
    constexpr std::string_view begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
    constexpr std::string_view end = "-----END OPENSSH PRIVATE KEY-----";
    auto from = text.find(begin);
    if (from == std::string_view::npos) return std::nullopt;
    from += begin.size();
    auto to = text.find(end, from);
    if (to == std::string_view::npos) return std::nullopt;
    auto body = ssh_wire::base64_decode(text.substr(from, to - from));
    static constexpr std::string_view magic("openssh-key-v1\0", 15);
    if (!body || body->size() < magic.size() || !std::equal(magic.begin(), magic.end(), body->begin()))
        return std::nullopt;
    ssh_wire::Reader header{*body, magic.size()};
    auto cipher = header.string();
    auto kdf = header.string();
    auto options = header.string();
    static constexpr std::string_view bcrypt = "bcrypt";
    if (!cipher || !kdf || !options || !std::equal(kdf->begin(), kdf->end(), bcrypt.begin(), bcrypt.end()))
        return std::nullopt;
    ssh_wire::Reader kdf_options{*options};
    if (!kdf_options.string()) return std::nullopt;  // the salt
    return kdf_options.u32();
}

// Wipes a copy of key text once it is no longer needed.
struct WipedText {
    std::string text;
    ~WipedText() { OPENSSL_cleanse(text.data(), text.size()); }
};

}  // namespace

bool is_inline_private_key(std::string_view value) {
    auto start = value.find_first_not_of(" \t\r\n\v\f");
    return start != std::string_view::npos && value.substr(start).starts_with("-----BEGIN");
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
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("Failed to read key file '" + path + "': " + os_error_text(errno));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail("Failed to read key file '" + path + "': " + os_error_text(errno));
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
    if (auto rounds = openssh_bcrypt_rounds(*source); rounds && *rounds > kMaxBcryptRounds)
        return fail(std::string(kKeyDerivationTooCostly));
    ssh_key key = nullptr;
    // An empty passphrase counts as none: libssh treats both alike for plain keys.
    const char* pass = passphrase && !passphrase->empty() && source == &text ? passphrase->c_str() : nullptr;
    // libssh wants the PEM marker first; white space before it carries no meaning.
    auto start = source->find_first_not_of(" \t\r\n\v\f");
    const char* begin = source->c_str() + (start == std::string::npos ? source->size() : start);
    int rc = ssh_pki_import_privkey_base64(begin, pass, nullptr, nullptr, &key);
    if (rc != SSH_OK || !key) {
        if (!pass && source == &text && text.find("ENCRYPTED") != std::string::npos)
            return fail("the key is encrypted and no passphrase was given");
        return fail(pass ? "invalid key data or wrong passphrase" : "invalid or unsupported key data");
    }
    return SshKeyPtr(key);
}

}  // namespace orv
