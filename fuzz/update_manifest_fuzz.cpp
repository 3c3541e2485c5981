// Reads arbitrary bytes as the update channel's release manifest, the way a check does: the strict JSON
// reader, the manifest's package for this build, and the version's order against the running one. Besides
// not crashing: a manifest that reads names a version of bounded length, and the order of two versions is
// the reverse of the order the other way round.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json.hpp"
#include "services/updater/update_client.hpp"
#include "services/updater/update_version.hpp"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto body = orv::json::parse_strict(text);
    if (!body) return 0;
    for (std::string_view target : {"linux-x86_64", "linux-aarch64"}) {
        auto manifest = orv::updater::parse_manifest(*body, target);
        if (!manifest) continue;
        check(manifest->version.size() <= orv::updater::kMaxVersionBytes);
        auto forward = orv::updater::compare_semver(manifest->version, "0.4.1437");
        auto backward = orv::updater::compare_semver("0.4.1437", manifest->version);
        check(forward.has_value() == backward.has_value());
        if (forward) check(*forward == -*backward);
        (void)orv::updater::cached_version_is_newer(manifest->version, "0.4.1437");
    }
    return 0;
}
