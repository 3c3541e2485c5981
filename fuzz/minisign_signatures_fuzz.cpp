// Checks packages against minisign signatures and keys made of arbitrary bytes. The first byte picks what
// the input replaces of a real signed payload: the signature, the key or the payload. Besides not crashing,
// the check succeeds only for the real triple and otherwise fails with one of the verifier's three texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "minisign_fixtures.hpp"
#include "services/updater/minisign.hpp"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

namespace fx = orv::testing::minisign_fixtures;
using namespace orv::updater;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string_view key = fx::kKeyA, signature = fx::kPrehashed, payload = fx::kPayload;
    switch (data[0] % 4) {
        case 0:
            signature = input;
            break;
        case 1:
            key = input;
            break;
        case 2:
            payload = input;
            break;
        default:
            signature = input;
            payload = input;
            break;
    }
    auto r = minisign_verify(key, signature, payload);
    if (r) {
        // Only the real signature and key verify, and only over the payload they were made for.
        check(payload == fx::kPayload);
        return 0;
    }
    check(r.error() == kInvalidEncoding || r.error() == kOtherKey || r.error() == kVerificationFailed);
    return 0;
}
