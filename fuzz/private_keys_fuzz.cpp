// Runs the private key readers on arbitrary bytes: the text of a key file as the user gives it (PuTTY, OpenSSH
// and PEM keys, through our call into libssh), and PuTTY files assembled from arbitrary parts with a MAC that
// matches, so that the conversion past the MAC check sees arbitrary key fields too. Passphrases are given only
// where the key derivation stays cheap: a file states its own Argon2 costs, and libssh's OpenSSH and PKCS#8
// readers run as many rounds as the file asks for.
#include <fuzzer/FuzzedDataProvider.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ppk_writer.hpp"
#include "services/ssh/putty_key.hpp"
#include "services/ssh/ssh_keys.hpp"

namespace {

constexpr std::string_view kPassphrase = "fuzz passphrase";

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Whether every Argon2 cost the text states (any repeat included) is small enough to derive in a moment.
bool argon2_costs_are_small(std::string_view text) {
    struct Bound {
        std::string_view key;
        std::uint64_t most;
    };
    static constexpr Bound bounds[] = {{"Argon2-Memory: ", 64}, {"Argon2-Passes: ", 2}, {"Argon2-Parallelism: ", 2}};
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        auto line = text.substr(start, nl - start);
        start = nl + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        for (const auto& b : bounds) {
            if (!line.starts_with(b.key)) continue;
            auto value = line.substr(b.key.size());
            std::uint64_t n = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (ec == std::errc::result_out_of_range || (ec == std::errc{} && n > b.most)) return false;
            (void)end;
        }
    }
    return true;
}

void read_key_text(const std::string& text) {
    (void)orv::is_inline_private_key(text);
    // Without a passphrase no derivation runs, whatever the file asks for.
    auto plain = orv::decode_private_key(text, std::nullopt);
    if (!orv::is_putty_key(text)) return;
    auto converted = orv::putty_key_to_openssh(text, std::nullopt);
    // A key that converts without a passphrase decodes the same way through the key reader.
    if (converted) check(plain.has_value() || plain.error() == "invalid or unsupported key data");
    if (!argon2_costs_are_small(text)) return;
    auto with_pass = orv::decode_private_key(text, std::string(kPassphrase));
    (void)with_pass;
}

// A PuTTY file with a valid MAC around arbitrary key parts (version 3 files only unencrypted: their Argon2
// derivation is the writer's own, not cheap).
void read_assembled_key(FuzzedDataProvider& in) {
    orv::testing::ppk::KeyParts parts;
    const int version = in.ConsumeBool() ? 3 : 2;
    const bool encrypted = version == 2 && in.ConsumeBool();
    parts.type = in.ConsumeRandomLengthString(40);
    auto comment = in.ConsumeRandomLengthString(40);
    auto pub = in.ConsumeRandomLengthString(600);
    auto priv = in.ConsumeRemainingBytes<std::uint8_t>();
    parts.pub.assign(pub.begin(), pub.end());
    parts.priv = std::move(priv);
    const std::string pass = encrypted ? std::string(kPassphrase) : std::string();
    auto text = orv::testing::ppk::write_parts(parts, version, pass, comment);
    auto pem = orv::putty_key_to_openssh(text, encrypted ? std::optional<std::string>(pass) : std::nullopt);
    if (pem) {
        check(orv::is_inline_private_key(*pem));
        (void)orv::decode_private_key(*pem, std::nullopt);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    if (data[0] == 'A') {
        FuzzedDataProvider in(data + 1, size - 1);
        read_assembled_key(in);
        return 0;
    }
    read_key_text(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
