#include "services/known_hosts/known_hosts_check.hpp"

#include <openssl/evp.h>

#include <chrono>
#include <string_view>

namespace orv {

std::string host_key_alg_name(ssh_key key) {
    switch (ssh_key_type(key)) {
        case SSH_KEYTYPE_ED25519:
            return "ssh-ed25519";
        case SSH_KEYTYPE_RSA:
        case SSH_KEYTYPE_RSA1:
            return "ssh-rsa";
        case SSH_KEYTYPE_ECDSA_P256:
            return "ecdsa-sha2-nistp256";
        case SSH_KEYTYPE_ECDSA_P384:
            return "ecdsa-sha2-nistp384";
        case SSH_KEYTYPE_ECDSA_P521:
            return "ecdsa-sha2-nistp521";
        case SSH_KEYTYPE_DSS:
            return "ssh-dss";
        case SSH_KEYTYPE_SK_ECDSA:
            return "sk-ecdsa-sha2-nistp256@openssh.com";
        case SSH_KEYTYPE_SK_ED25519:
            return "sk-ssh-ed25519@openssh.com";
        default:
            break;
    }
    const char* name = ssh_key_type_to_char(ssh_key_type(key));
    return name ? name : "unknown";
}

Result<std::string> host_key_fingerprint(ssh_key key) {
    unsigned char* hash = nullptr;
    size_t len = 0;
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != SSH_OK || !hash)
        return fail("Cannot hash the server's host key");
    std::string b64(4 * ((len + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), hash, static_cast<int>(len));
    ssh_clean_pubkey_hash(&hash);
    b64.resize(static_cast<std::size_t>(n));
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    return "SHA256:" + b64;
}

std::int64_t unix_time_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Result<HostKeyRecord> offered_host_key(ssh_key key) {
    auto fp = host_key_fingerprint(key);
    if (!fp) return fail(std::move(fp.error()));
    return HostKeyRecord{host_key_alg_name(key), std::move(*fp), unix_time_ms()};
}

rt::Task<Status> check_host_key(HostKeyCheckContext ctx, HostKeyRecord offered) {
    if (!ctx.known_hosts) co_return fail(std::string(kKnownHostsWorkerUnavailable));
    KnownHostRequest req{ctx.store_path, ctx.host, ctx.port, ctx.host_key_identity, std::move(offered), std::nullopt};
    auto service = ctx.known_hosts;
    auto verdict = co_await service->request(std::move(req));
    co_return verdict;
}

rt::Task<Status> check_host_key(HostKeyCheckContext ctx, ssh_key key) {
    auto offered = offered_host_key(key);
    if (!offered) co_return fail(std::move(offered.error()));
    auto verdict = co_await check_host_key(std::move(ctx), std::move(*offered));
    co_return verdict;
}

Status validate_host_key_change(const HostKeyChange& change) {
    if (change.host_key_identity) {
        const auto& id = *change.host_key_identity;
        if (id.size() < 4 || id.size() > 2048 || !id.starts_with("vm:\""))
            return fail("Invalid cloud VM host-key identity");
    }
    if (change.host.empty() || change.port == 0 || change.offered.alg.empty() ||
        !change.offered.fingerprint.starts_with("SHA256:"))
        return fail("Invalid host-key replacement");
    return {};
}

rt::Task<Status> trust_host_key(std::shared_ptr<KnownHostsService> service, HostKeyChange change) {
    auto valid = validate_host_key_change(change);
    if (!valid) co_return valid;
    auto path = known_hosts_store_path(*service->paths());
    if (!path) co_return fail("Sign in before trusting a host key");
    KnownHostRequest req{*path, change.host, change.port, change.host_key_identity, change.offered, change.expected};
    auto verdict = co_await service->request(std::move(req));
    co_return verdict;
}

}  // namespace orv
