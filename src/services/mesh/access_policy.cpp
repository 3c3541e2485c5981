#include "services/mesh/access_policy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <set>

#include "core/json_record.hpp"
#include "services/mesh/mesh_service.hpp"
#include "services/mesh_ssh/identity.hpp"
#include "services/mesh_ssh/mesh_ssh_server.hpp"
#include "services/vault_crypto/vault_bytes.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;
using json::Field;
using json::Node;
using json::Read;
using json::ReadCtx;

constexpr std::array<std::string_view, 4> kDeviceKeys = {"hostId", "label", "address", "fingerprint"};
constexpr std::array<std::string_view, 4> kPolicyKeys = {"ownerTarselId", "revision", "enabled", "allowedDevices"};
constexpr std::array<std::string_view, 2> kFileKeys = {"version", "policy"};

// A member the record does not name is refused, as the first one stood.
template <std::size_t N>
Read<void> read_closed(const Node& n, const ReadCtx& ctx, std::string_view name, std::span<Field> fields,
                       const std::array<std::string_view, N>& keys) {
    std::vector<const json::Member*> others;
    if (auto r = json::read_record(n, ctx, json::RecordShape{name, true}, fields, &others); !r) return r;
    if (!others.empty())
        return json::read_fail(fmt::format("unknown field `{}`, expected one of {}", others.front()->key,
                                           json::one_of(std::span<const std::string_view>(keys))),
                               others.front()->key_end);
    return {};
}

Read<MeshSshAccessDevice> read_device(const Node& n, const ReadCtx& ctx) {
    MeshSshAccessDevice d;
    Field fields[] = {json::field("hostId", d.host_id), json::field("label", d.label),
                      json::field("address", d.address), json::field("fingerprint", d.fingerprint)};
    if (auto r = read_closed(n, ctx, "struct MeshSshAccessDevice", fields, kDeviceKeys); !r)
        return std::unexpected(r.error());
    return d;
}

Read<MeshSshAccessPolicy> read_policy(const Node& n, const ReadCtx& ctx) {
    MeshSshAccessPolicy p;
    auto devices = [&p](const Node& list, const ReadCtx& c) -> Read<void> {
        if (!list.is_array()) return json::type_mismatch(list, "a sequence");
        for (const auto& item : list.items) {
            auto d = read_device(item, c);
            if (!d) return std::unexpected(json::at_offset(d.error(), item.end));
            p.allowed_devices.push_back(std::move(*d));
        }
        return {};
    };
    Field fields[] = {json::field("ownerTarselId", p.owner_tarsel_id), json::field("revision", p.revision),
                      json::field("enabled", p.enabled),
                      json::custom("allowedDevices", json::Missing::Required, devices)};
    if (auto r = read_closed(n, ctx, "struct MeshSshAccessPolicy", fields, kPolicyKeys); !r)
        return std::unexpected(r.error());
    return p;
}

struct AccessFile {
    std::uint32_t version = 0;
    MeshSshAccessPolicy policy;
};

Read<AccessFile> read_file_record(const Node& n, const ReadCtx& ctx) {
    AccessFile f;
    auto policy = [&f](const Node& v, const ReadCtx& c) -> Read<void> {
        auto p = read_policy(v, c);
        if (!p) return std::unexpected(p.error());
        f.policy = std::move(*p);
        return {};
    };
    Field fields[] = {json::field("version", f.version), json::custom("policy", json::Missing::Required, policy)};
    if (auto r = read_closed(n, ctx, "struct SshAccessFile", fields, kFileKeys); !r) return std::unexpected(r.error());
    return f;
}

// "SHA256:..." (32-byte digest) or "SHA512:..." (64 bytes), the rest standard base64 with or without padding.
struct ParsedFingerprint {
    bool sha256 = false;
    std::string digest;
};

std::optional<ParsedFingerprint> parse_fingerprint_text(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto word = text.substr(0, colon);
    std::size_t want = 0;
    if (word == "SHA256") want = 32;
    if (word == "SHA512") want = 64;
    if (want == 0) return std::nullopt;
    std::string b64(text.substr(colon + 1));
    while (b64.size() % 4 != 0) b64 += '=';
    auto bytes = mesh_ssh::keytext::base64_decode(b64);
    if (!bytes || bytes->size() != want) return std::nullopt;
    return ParsedFingerprint{want == 32, std::move(*bytes)};
}

std::unexpected<MeshError> policy_error(std::string reason) {
    return std::unexpected(MeshError::of(MeshError::Kind::AccessPolicy, std::move(reason)));
}

// Hands the restriction to the server on the blocking pool; the server's refusal text.
rt::Task<Result<void>> apply_to_server(std::shared_ptr<MeshService> mesh,
                                       std::optional<std::vector<mesh_ssh::Fingerprint>> allowed) {
    auto server = mesh->ssh_server();
    auto job = [server, allowed = std::move(allowed)]() mutable -> Result<void> {
        auto applied = server->apply_access_policy(std::move(allowed));
        if (!applied) return fail(applied.error().text());
        return {};
    };
    co_return co_await rt::spawn_blocking(std::move(job));
}

}  // namespace

json::Ordered MeshSshAccessPolicy::to_json() const {
    json::Ordered o = json::Ordered::object();
    o["ownerTarselId"] = owner_tarsel_id;
    o["revision"] = revision;
    o["enabled"] = enabled;
    o["allowedDevices"] = list_json(allowed_devices, mesh_device_json);
    return o;
}

Result<MeshSshAccessPolicy> MeshSshAccessPolicy::from_text(std::string_view text) {
    return json::read_text<MeshSshAccessPolicy>(text, read_policy);
}

Result<MeshSshAccessPolicy> MeshSshAccessPolicy::from_value(const json::Value& v) {
    return json::read_generic<MeshSshAccessPolicy>(v, read_policy);
}

namespace mesh_service {

std::optional<std::pair<std::string, fs::path>> access_policy_path(const Paths& paths) {
    auto account = paths.current_account_id();
    if (!account) return std::nullopt;
    auto path = paths.user_data_dir() / kAccessPolicyFile;
    // A sign-out or switch between the two reads would pair the account with another folder.
    if (paths.current_account_id() != account) return std::nullopt;
    return std::pair{std::move(*account), std::move(path)};
}

Result<std::vector<mesh_ssh::Fingerprint>> validate_access_policy(const MeshSshAccessPolicy& policy) {
    if (policy.owner_tarsel_id.empty() || policy.allowed_devices.size() > kAccessPolicyMaxDevices)
        return fail("Invalid policy owner or too many devices");
    std::set<std::string_view> host_ids;
    std::set<mesh_ssh::Fingerprint> digests;
    std::vector<mesh_ssh::Fingerprint> out;
    for (const auto& d : policy.allowed_devices) {
        if (d.host_id.empty() || d.host_id.size() > 256 || d.label.size() > 1024 || d.address.size() > 1024 ||
            !host_ids.insert(d.host_id).second)
            return fail("Invalid or duplicate device");
        auto parsed = parse_fingerprint_text(d.fingerprint);
        if (!parsed) return fail("Invalid SSH fingerprint");
        if (!parsed->sha256) return fail("Invalid or duplicate SSH fingerprint");
        mesh_ssh::Fingerprint fp;
        std::copy(parsed->digest.begin(), parsed->digest.end(), fp.digest.begin());
        if (fp.text() != d.fingerprint || !digests.insert(fp).second)
            return fail("Invalid or duplicate SSH fingerprint");
        out.push_back(fp);
    }
    return out;
}

std::optional<std::vector<mesh_ssh::Fingerprint>> restriction_of(const MeshSshAccessPolicy& policy,
                                                                 std::vector<mesh_ssh::Fingerprint> validated) {
    if (!policy.enabled) return std::nullopt;
    return validated;
}

std::string access_policy_file_text(const MeshSshAccessPolicy& policy) {
    json::Ordered file = json::Ordered::object();
    file["version"] = 1;
    file["policy"] = policy.to_json();
    return json::compact(file);
}

Result<MeshSshAccessPolicy> read_access_policy_file(const fs::path& path, const std::string& owner) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return MeshSshAccessPolicy{owner, 0, false, {}};
        return fail(last_os_error());
    }
    std::string bytes;
    char buf[64 * 1024];
    for (;;) {
        const auto n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const auto error = last_os_error();
            ::close(fd);
            return fail(error);
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
        if (bytes.size() > kAccessPolicyMaxBytes) break;
    }
    ::close(fd);
    if (bytes.size() > kAccessPolicyMaxBytes) return fail("Policy file too large");
    auto file = json::read_text<AccessFile>(bytes, read_file_record);
    if (!file) return fail(file.error());
    if (file->version != 1 || file->policy.owner_tarsel_id != owner)
        return fail("Unsupported policy version or wrong account");
    if (auto valid = validate_access_policy(file->policy); !valid) return fail(valid.error());
    return std::move(file->policy);
}

Status write_access_policy_file(const fs::path& path, const MeshSshAccessPolicy& policy) {
    const auto dir = path.parent_path();
    if (dir.empty() || !path.has_filename()) return fail("Invalid policy path");
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(ec.message());
    auto tmp = path;
    tmp.replace_extension(vault::new_uuid_v4() + ".tmp");
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(last_os_error());
    const auto text = access_policy_file_text(policy);
    Status written = {};
    for (std::size_t off = 0; off < text.size() && written;) {
        const auto n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) written = fail(last_os_error());
        if (n > 0) off += static_cast<std::size_t>(n);
    }
    if (written && ::fsync(fd) != 0) written = fail(last_os_error());
    if (::close(fd) != 0 && written) written = fail(last_os_error());
    if (written && ::rename(tmp.c_str(), path.c_str()) != 0) written = fail(last_os_error());
    if (!written) {
        ::unlink(tmp.c_str());
        return written;
    }
    sync_directory(dir);
    return {};
}

rt::Task<MeshResult<MeshSshAccessPolicy>> read_access_policy(std::shared_ptr<MeshService> mesh) {
    auto where = access_policy_path(*mesh->paths());
    if (!where) co_return std::unexpected(MeshError::of(MeshError::Kind::AccountChanged));
    auto job = [where = *where] { return read_access_policy_file(where.second, where.first); };
    auto stored = co_await rt::spawn_blocking(std::move(job));
    if (!stored) {
        // Fails closed: a policy that cannot be read admits nobody, and the file stays as it is.
        std::optional<std::vector<mesh_ssh::Fingerprint>> nobody(std::in_place);
        (void)co_await apply_to_server(mesh, std::move(nobody));
        co_return policy_error(stored.error());
    }
    auto validated = validate_access_policy(*stored);
    if (!validated) co_return policy_error(validated.error());
    if (auto applied = co_await apply_to_server(mesh, restriction_of(*stored, std::move(*validated))); !applied)
        co_return policy_error(applied.error());
    co_return std::move(*stored);
}

rt::Task<MeshResult<MeshSshAccessPolicy>> save_access_policy(std::shared_ptr<MeshService> mesh, std::string account,
                                                             std::uint64_t generation, MeshSshAccessPolicy policy) {
    auto guard = co_await mesh->op_lock().lock();
    if (!guard) co_return std::unexpected(MeshError::io("Mesh operation cancelled"));
    if (!check_account_binding(*mesh, account, generation) || policy.owner_tarsel_id != account)
        co_return std::unexpected(MeshError::of(MeshError::Kind::AccountChanged));
    auto validated = validate_access_policy(policy);
    if (!validated) co_return policy_error(validated.error());
    auto stored = co_await read_access_policy(mesh);
    if (!stored) co_return std::unexpected(stored.error());
    if (policy.revision != stored->revision) co_return policy_error("Policy changed. Reload before saving.");
    if (policy.revision >= kAccessPolicyMaxRevision) co_return policy_error("Policy revision exhausted");
    policy.revision += 1;
    auto where = access_policy_path(*mesh->paths());
    if (!where) co_return std::unexpected(MeshError::of(MeshError::Kind::AccountChanged));
    auto job = [path = where->second, policy] { return write_access_policy_file(path, policy); };
    if (auto written = co_await rt::spawn_blocking(std::move(job)); !written) co_return policy_error(written.error());
    if (auto applied = co_await apply_to_server(mesh, restriction_of(policy, std::move(*validated))); !applied)
        co_return policy_error(applied.error());
    co_return policy;
}

}  // namespace mesh_service
}  // namespace orv
