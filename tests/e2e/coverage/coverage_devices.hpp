// What the coverage end-to-end tests share: a device that can be killed and started again on its own data,
// and the checks of records as the service holds them.
#pragma once

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "support/answers.hpp"
#include "support/dev_service.hpp"
#include "support/temp_dir.hpp"

namespace orv::testing {

inline bool is_sealed(const json::Value& v) {
    if (!v.is_string()) return false;
    const auto& text = v.get_ref<const std::string&>();
    return text.starts_with("vault:v2:") || text.starts_with("vault:AES256:");
}

inline json::Value find_by_id(const json::Value& list, const std::string& id) {
    for (const auto& r : list)
        if (r["id"] == id) return r;
    return json::Value();
}

// A device: its own home and data directory, signed in to the account of `svc`.
struct CoverageDevice {
    explicit CoverageDevice(DevService& svc) : svc_(svc) {
        start();
        signed_in = sign_in(*harness, svc).has_value();
    }
    void start() {
        harness.reset();
        harness = std::make_unique<InvokeDriver>(home, svc_.env());
    }
    // As a crash would: nothing of the running process is kept but what it stored.
    void kill_and_start() {
        ::kill(harness->pid(), SIGKILL);
        harness->wait_exit(std::chrono::seconds(10));
        start();
    }
    json::Value call(const std::string& command, const json::Value& args = json::Value::object()) {
        return harness->call(command, args);
    }
    json::Value pull() { return call("sync_pull", {{"authToken", ""}}); }
    json::Value migrate(const std::string& action, bool confirm = true) {
        return harness->call("vault_coverage_migrate", {{"action", action}, {"confirmScalar", confirm}},
                             std::chrono::seconds(60));
    }
    json::Value status() { return ok(call("vault_coverage_status")); }
    json::Value hosts() { return ok(call("hosts_get_all")); }
    json::Value host(const std::string& id) { return find_by_id(hosts(), id); }

    DevService& svc_;
    TempDir home;
    std::unique_ptr<InvokeDriver> harness;
    bool signed_in = false;
};

}  // namespace orv::testing
