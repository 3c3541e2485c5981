// The region directory: the list of regional web-service hosts that the default web origin of each
// environment publishes at /api/region-directory. It is fetched over HTTPS without following redirects,
// validated strictly and kept in memory for the time the document allows; nothing is written to disk and
// nothing is logged. The built-in tenant hosts are trusted whatever the cache holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "env/service_environment.hpp"

namespace orv::region_directory {

inline constexpr std::string_view kPath = "/api/region-directory";
inline constexpr std::size_t kMaxBody = 65536;
inline constexpr std::size_t kMaxRegions = 64;
inline constexpr std::size_t kMaxHosts = 128;
inline constexpr std::uint64_t kMaxTtlSeconds = 300;

struct Limits {
    // The whole refresh (client, request, validation and store).
    std::chrono::steady_clock::duration refresh = std::chrono::seconds(5);
    // The HTTP request alone.
    std::chrono::milliseconds request = std::chrono::seconds(5);
};

// "<product>/<version> <framework>/2.0 linux/<arch>".
std::string user_agent();

// One blocking HTTPS client for one directory request. Move-only.
class Client {
public:
    ~Client();
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // GET `url`; the body of a 200 reply, or one of "directory transport", "directory response",
    // "directory body", "directory too large".
    Result<std::string> get(const std::string& url);

private:
    friend Result<Client> build_client(const ServiceSettings&, std::chrono::milliseconds);
    struct Impl;
    explicit Client(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A client with the given request limit, no redirects, no cookies, https only; "Directory client: {}" when
// the client library refuses a setting.
Result<Client> build_client(const ServiceSettings& settings, std::chrono::milliseconds request_limit);

// The accepted host list of one environment.
struct DirectorySlot {
    std::unordered_set<std::string> hosts;
    std::uint64_t revision = 0;
    std::chrono::steady_clock::time_point expires_at;
};

class Cache : public std::enable_shared_from_this<Cache> {
public:
    static std::shared_ptr<Cache> create(ServiceSettings settings, Limits limits = {});
    // The process-wide cache with the built-in settings, created on first use.
    static Cache& global();

    const ServiceSettings& settings() const { return settings_; }
    const Limits& limits() const { return limits_; }

    // "https://<host>" for a built-in tenant host, or a host the environment's unexpired slot lists.
    std::optional<std::string> trusted_regional_origin(std::string_view host, ServiceEnvironment env) const;
    // Whether the environment's unexpired slot lists the host (the tenant hosts are not consulted).
    bool contains_host(std::string_view host, ServiceEnvironment env) const;

    // The trusted origin of `host`, after one refresh when the host has the shape of a regional host.
    rt::Task<std::optional<std::string>> resolve_origin(std::string host, ServiceEnvironment env);
    // Refreshes the environment's slot under the refresh limit; true only when a document was fetched,
    // accepted and stored in time. While a refresh of the environment runs, waits for it and gives false.
    rt::Task<bool> fetch_with_timeout(ServiceEnvironment env);
    // One fetch, validation and store.
    rt::Task<Status> fetch_directory(ServiceEnvironment env);
    // Checks a document and stores it in the environment's slot when it passes.
    Status validate_region_directory(std::string_view body, ServiceEnvironment env);
    Result<Client> build_client() const;

    // A copy of the environment's slot, expired or not.
    std::optional<DirectorySlot> slot(ServiceEnvironment env) const;

private:
    Cache(ServiceSettings settings, Limits limits);
    std::optional<DirectorySlot>* slot_of(ServiceEnvironment env);
    const std::optional<DirectorySlot>* slot_of(ServiceEnvironment env) const;
    rt::Semaphore* gate_of(ServiceEnvironment env);

    ServiceSettings settings_;
    Limits limits_;
    std::vector<std::string> primary_tenants_;
    std::vector<std::string> secondary_tenants_;
    mutable std::shared_mutex lock_;
    std::optional<DirectorySlot> primary_;
    std::optional<DirectorySlot> secondary_;
    rt::Semaphore primary_gate_{1};
    rt::Semaphore secondary_gate_{1};
};

// The operations on the process-wide cache.
rt::Task<bool> fetch_with_timeout(ServiceEnvironment env);
rt::Task<std::optional<std::string>> resolve_origin(std::string host, ServiceEnvironment env);
rt::Task<Status> fetch_directory(ServiceEnvironment env);
Status validate_region_directory(std::string_view body, ServiceEnvironment env);
Result<Client> build_client();
bool contains_host(std::string_view host, ServiceEnvironment env);
inline bool lists_host(std::string_view host, ServiceEnvironment env) { return contains_host(host, env); }

}  // namespace orv::region_directory

namespace orv {
using RegionDirectoryCache = region_directory::Cache;
}
