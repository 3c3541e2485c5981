// A device of one account for end-to-end tests: its own home and data directory, driven through the headless
// harness, signed in to the account of a stand-in service; it can be restarted (a quit) or killed.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "support/answers.hpp"
#include "support/dev_service.hpp"
#include "support/temp_dir.hpp"

namespace orv::testing {

struct Device {
    explicit Device(DevService& svc, InvokeDriver::Env extra = {}) : svc_(svc), extra_(std::move(extra)) {
        start();
        signed_in = sign_in(*harness, svc).has_value();
    }
    // A fresh process; the one before quits first and runs its exit teardown.
    void start() {
        harness.reset();
        auto env = svc_.env();
        for (const auto& [k, v] : extra_) env[k] = v;
        harness = std::make_unique<InvokeDriver>(home, env);
    }
    // The process dies where it stands, with no exit teardown; then a fresh one starts.
    void kill() {
        ::kill(harness->pid(), SIGKILL);
        harness->wait_exit(std::chrono::seconds(5));
        start();
    }
    json::Value call(const std::string& command, const json::Value& args = json::Value::object()) {
        return harness->call(command, args);
    }
    std::string status() { return call("vault_status").value("ok", std::string("<err>")); }
    std::filesystem::path data_dir() const { return home.path() / ".local/share/orvantix-terminal"; }
    std::filesystem::path db_file() const {
        for (const auto& e : std::filesystem::recursive_directory_iterator(data_dir() / "users"))
            if (e.path().filename() == "data.db") return e.path();
        return {};
    }
    std::string log() const { return read_log(data_dir() / "logs/app.log"); }
    // Every host's password as the host list gives it (opened when the vault can open it).
    std::map<std::string, std::string> passwords() {
        std::map<std::string, std::string> out;
        for (const auto& h : ok(call("hosts_get_all"))) {
            const auto pw = h["sshConfig"].value("password", json::Value());
            out[h["id"]] = pw.is_string() ? pw.get<std::string>() : std::string();
        }
        return out;
    }
    std::optional<std::string> password_of(const std::string& id) {
        auto all = passwords();
        auto it = all.find(id);
        return it == all.end() ? std::nullopt : std::optional<std::string>(it->second);
    }

    DevService& svc_;
    InvokeDriver::Env extra_;
    TempDir home;
    std::unique_ptr<InvokeDriver> harness;
    bool signed_in = false;
};

}  // namespace orv::testing
