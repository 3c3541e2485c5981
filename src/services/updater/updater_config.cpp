#include <cstdlib>

#include "env/env.hpp"
#include "filelog/log.hpp"
#include "services/updater/updater.hpp"
#include "utils/http_client.hpp"

namespace orv {

namespace {

// "a,b" as two millisecond counts, both above 0.
std::optional<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> two_ms(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    char* end = nullptr;
    long long a = std::strtoll(v, &end, 10);
    if (end == v || *end != ',') return std::nullopt;
    const char* second = end + 1;
    long long b = std::strtoll(second, &end, 10);
    if (end == second || *end != '\0' || a <= 0 || b <= 0) return std::nullopt;
    return std::pair{std::chrono::milliseconds(a), std::chrono::milliseconds(b)};
}

}  // namespace

UpdaterConfig UpdaterConfig::from_env(std::string base_url, std::string public_key, std::filesystem::path data_dir) {
    UpdaterConfig c;
    c.base_url = std::move(base_url);
    c.public_key = std::move(public_key);
    c.target = "linux-" + std::string(env::kArch);
    c.cache_dir = data_dir / "updates";
    c.install_dir = updater::running_install_dir();
    // Test runs only: a shorter schedule and idle clock, another install folder and the test's signing key.
    if (auto t = two_ms("ORVTERMINAL_TEST_UPDATE_SCHEDULE_MS")) std::tie(c.first_check, c.check_period) = *t;
    if (auto t = two_ms("ORVTERMINAL_TEST_IDLE_TIMING_MS")) std::tie(c.idle_period, c.idle_minute) = *t;
    if (const char* dir = std::getenv("ORVTERMINAL_TEST_INSTALL_DIR"); dir && *dir) c.install_dir = dir;
    // A smaller package bound only: a test's endless package then ends soon.
    if (const char* max = std::getenv("ORVTERMINAL_TEST_UPDATE_MAX_PACKAGE_BYTES"); max && *max) {
        char* end = nullptr;
        auto n = std::strtoull(max, &end, 10);
        if (*end == '\0' && n > 0 && n < c.max_package_bytes) c.max_package_bytes = n;
    }
    // The signing key is the packages' trust anchor: another one is taken only while the update service is
    // the stand-in on this machine, never for a real one.
    if (const char* key = std::getenv("ORVTERMINAL_TEST_UPDATER_PUBKEY"); key && *key) {
        if (reaches_loopback(c.base_url))
            c.public_key = key;
        else
            log::warn(
                "[Updater] ignoring ORVTERMINAL_TEST_UPDATER_PUBKEY: the update service is not a loopback "
                "stand-in base:{}",
                c.base_url);
    }
    return c;
}

}  // namespace orv
