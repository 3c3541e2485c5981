// A private session bus with an unlocked gnome-keyring for end-to-end tests of the remembered vault password:
// the harness reaches it through DBUS_SESSION_BUS_ADDRESS; it ends with the test.
#pragma once

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace orv::testing {

// A shell command's standard output.
inline std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
}

// A private session bus with an unlocked gnome-keyring; gone with the test.
struct Keyring {
    TempDir home;
    std::string prefix;
    std::string address;
    int pid = 0;
    Keyring() {
        std::filesystem::create_directories(home.path() / "run");
        std::filesystem::permissions(home.path() / "run", std::filesystem::perms::owner_all);
        prefix = "HOME='" + home.path().string() + "' XDG_RUNTIME_DIR='" + (home.path() / "run").string() + "' ";
        auto out = run(prefix + "dbus-daemon --session --fork --print-address=1 --print-pid=1");
        auto nl = out.find('\n');
        if (nl == std::string::npos) return;
        address = out.substr(0, nl);
        pid = std::atoi(out.substr(nl + 1).c_str());
        prefix += "DBUS_SESSION_BUS_ADDRESS='" + address + "' ";
        run("printf unlock-pw | " + prefix + "gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1");
    }
    ~Keyring() {
        if (pid > 0) ::kill(pid, SIGTERM);
    }
    std::string lookup(const std::string& account) {
        return run(prefix + "secret-tool lookup service ai.lumeqard.orvantix.terminal.vault account '" + account +
                   "' 2>/dev/null");
    }
    void store(const std::string& account, const std::string& secret) {
        run("printf %s '" + secret + "' | " + prefix +
            "secret-tool store --label=x service ai.lumeqard.orvantix.terminal.vault account '" + account + "'");
    }
};

}  // namespace orv::testing
