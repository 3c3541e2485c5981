// An application state around a real database and account service (the registry tests' fixture) with the
// user's home, the application data folder and the resource folder pointed into the test's folder.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "services/agents/opencode_runtime.hpp"
#include "services/agents/opencode_service.hpp"
#include "services/agents/opencode_workspace_service.hpp"
#include "support/env_guard.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "unit/registry/registry_fixture.hpp"

namespace orv::testing {

class AgentsApp : public RegistryApp {
protected:
    void SetUp() override {
        env_.set("HOME", (dir_.path() / "home").string());
        env_.set("XDG_DATA_HOME", (dir_.path() / "xdg").string());
        env_.set("ORVTERMINAL_RESOURCE_DIR", (dir_.path() / "resources").string());
        env_.set("ORVTERMINAL_DEV_MANIFEST_DIR", std::nullopt);
        std::filesystem::create_directories(dir_.path() / "home");
        std::filesystem::create_directories(dir_.path() / "resources");
        RegistryApp::SetUp();
    }

    // A command's answer with its keys in plain (sorted) form; `compact` of `call_ordered` keeps the order.
    Result<json::Value> call(const std::string& name, json::Value args = json::Value::object()) {
        auto r = RegistryApp::call(name, std::move(args));
        if (!r) return r;
        return json::plain(*r);
    }
    Result<json::Value> call_ordered(const std::string& name, json::Value args = json::Value::object()) {
        return RegistryApp::call(name, std::move(args));
    }

    std::filesystem::path home() const { return dir_.path() / "home"; }
    std::filesystem::path app_data() const { return dir_.path() / "xdg" / "ai.lumeqard.orvantix.terminal"; }
    std::filesystem::path tabs() const { return app_data() / "opencode-tabs"; }

    EnvGuard env_;
};

// Runs a shell command line; its exit code.
inline int sh(const std::string& line) { return std::system(line.c_str()); }

inline unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

inline std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// Runs a Python script with its arguments; its standard output (a failed run fails the test).
inline std::string run_python(const std::string& script, const std::vector<std::string>& args = {}) {
    ProcessOptions o;
    o.args = {"python3", "-c", script};
    o.args.insert(o.args.end(), args.begin(), args.end());
    auto r = run_process("/usr/bin/env", o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

}  // namespace orv::testing
