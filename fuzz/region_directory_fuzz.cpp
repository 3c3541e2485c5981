// Runs the region directory's validation on arbitrary bodies, for each environment, on a fresh cache. Besides
// not crashing: a body is stored only whole and within the limits, every host it lists is then trusted and
// every built-in tenant host stays trusted, and a refused body leaves the cache as it was.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "directory_fixture.hpp"
#include "env/region_directory.hpp"

namespace {

using namespace orv;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void validate(region_directory::Cache& cache, std::string_view body, ServiceEnvironment env) {
    auto before = cache.slot(env);
    auto accepted = cache.validate_region_directory(body, env);
    auto after = cache.slot(env);
    if (!accepted) {
        check(!accepted.error().empty());
        check(before.has_value() == after.has_value());
        if (before) check(before->revision == after->revision && before->hosts == after->hosts);
        return;
    }
    check(env != ServiceEnvironment::none && after.has_value());
    check(after->revision != 0 && after->hosts.size() <= region_directory::kMaxHosts);
    for (const auto& host : after->hosts) {
        check(cache.contains_host(host, env));
        check(cache.trusted_regional_origin(host, env) == "https://" + host);
        check(native_waf::is_regional_host(host, env, cache.settings()));
    }
    for (const auto& tenant : tenant_hosts(cache.settings(), env)) check(after->hosts.contains(tenant));
    // The same document again is no rollback.
    check(cache.validate_region_directory(body, env).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto cache = region_directory::Cache::create(testing::test_settings());
    for (auto env : {ServiceEnvironment::primary, ServiceEnvironment::secondary, ServiceEnvironment::none})
        validate(*cache, body, env);
    return 0;
}
