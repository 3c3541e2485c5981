#include "services/mesh/authorized_set.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.hpp"
#include "services/mesh_ssh/identity.hpp"

namespace orv::mesh_service {

AssembledKeys assemble_authorized_keys(const std::vector<MeshHostKey>& rows, const std::vector<std::string>& platform,
                                       std::string_view self_id) {
    AssembledKeys out;
    for (const auto& row : rows) {
        if (auto key = text::trim(row.pubkey); !key.empty()) out.keys.emplace_back(key);
        if (row.host_id == self_id) {
            out.self_present = true;
            if (row.platform_opt_out) out.opt_out_applied = true;
        }
    }
    out.device_keys = out.keys.size();
    std::vector<std::string> admitted;
    for (const auto& p : platform)
        if (auto key = text::trim(p); !key.empty()) admitted.emplace_back(key);
    if (out.opt_out_applied) {
        out.platform_skipped = admitted.size();
    } else {
        out.platform_admitted = admitted.size();
        out.keys.insert(out.keys.end(), admitted.begin(), admitted.end());
    }
    return out;
}

AuthorizedSet compose_authorized_set(std::vector<MeshHostKey> rows, const std::vector<std::string>& platform,
                                     std::string_view host_id, bool local_opt_out) {
    bool has_self = false;
    for (auto& row : rows)
        if (row.host_id == host_id) {
            row.platform_opt_out = local_opt_out;
            has_self = true;
        }
    const std::vector<std::string> none;
    auto assembled = assemble_authorized_keys(rows, local_opt_out && !has_self ? none : platform, host_id);
    AuthorizedSet set;
    set.keys = std::move(assembled.keys);
    set.device_keys = assembled.device_keys;
    set.self_present = assembled.self_present;
    set.platform_keys = static_cast<std::size_t>(
        std::count_if(platform.begin(), platform.end(), [](const std::string& k) { return !text::trim(k).empty(); }));
    return set;
}

std::optional<std::string> authorized_set_summary(std::size_t device_keys, std::size_t platform_keys, bool opt_out,
                                                  bool self_present, std::string_view host_id) {
    if (platform_keys == 0) return std::nullopt;
    std::string out;
    if (!self_present)
        out = fmt::format("own host record ({}) not found in local sync mirror — using local opt-out preference; ",
                          host_id);
    if (opt_out)
        out += fmt::format(
            "authorized set: {} device + 0 platform key(s) admitted, {} platform key(s) skipped (this device opted "
            "out)",
            device_keys, platform_keys);
    else
        out += fmt::format("authorized set: {} device + {} platform key(s) admitted", device_keys, platform_keys);
    return out;
}

AuthorizedRefresh classify_authorized_refresh(const Result<AuthorizedSet>& read, const std::filesystem::path& folder,
                                              std::string_view account) {
    if (read) return FromDatabase{read->keys};
    if (read.error().find("file is not a database") == std::string::npos) return RefreshFailed{};
    if (auto mirror = mesh_ssh::identity::read_authorized_pubkeys_mirror(folder, account))
        return FromMirror{std::move(*mirror)};
    return MirrorAbsent{};
}

std::chrono::seconds repair_backoff(std::uint32_t attempts) {
    const auto doubled = std::chrono::seconds(60) * (1u << std::min<std::uint32_t>(attempts, 5));
    return std::min(doubled, std::chrono::seconds(1800));
}

}  // namespace orv::mesh_service
