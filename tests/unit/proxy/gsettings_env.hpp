// The desktop proxy settings of a test: the keyfile backend in a folder of its own, set before this process
// first touches GSettings, and the `gsettings` command line in other processes on the same file.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace orv::testing {

inline const std::filesystem::path& gsettings_home() {
    // Removed when the process ends.
    static const TempDir dir;
    static const bool set = [] {
        ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
        ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
        return true;
    }();
    (void)set;
    return dir.path();
}

// `gsettings <args>` in another process; its output without the line end.
inline std::string gsettings(std::vector<std::string> args) {
    ProcessOptions o;
    o.args = std::move(args);
    o.env = {{"GSETTINGS_BACKEND", "keyfile"}, {"XDG_CONFIG_HOME", gsettings_home().string()}};
    auto r = run_process("/usr/bin/gsettings", o);
    auto out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return r.exit_code == 0 ? out : "failed: " + r.err;
}

inline std::string proxy_get(const std::string& schema, const std::string& key) {
    return gsettings({"get", schema, key});
}
inline void proxy_set(const std::string& schema, const std::string& key, const std::string& value) {
    gsettings({"set", schema, key, value});
}

}  // namespace orv::testing
