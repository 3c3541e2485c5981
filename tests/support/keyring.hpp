// A private session bus with an unlocked gnome-keyring for tests of the remembered vault password: the code
// under test reaches it through DBUS_SESSION_BUS_ADDRESS. Both daemons run in the foreground as the test's
// own children, and are ended and waited for with it, so neither outlives the test.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "support/live_process.hpp"
#include "support/process.hpp"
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
    std::string address;  // empty when the bus or the keyring did not come up
    std::map<std::string, std::optional<std::string>> env;

    Keyring() {
        using namespace std::chrono_literals;
        std::filesystem::create_directories(home.path() / "run");
        std::filesystem::permissions(home.path() / "run", std::filesystem::perms::owner_all);
        env = {{"HOME", home.path().string()}, {"XDG_RUNTIME_DIR", (home.path() / "run").string()}};
        bus_ = std::make_unique<LiveProcess>(
            "/usr/bin/dbus-daemon", std::vector<std::string>{"--session", "--nofork", "--print-address=1"}, env);
        auto line = bus_->read_line(10s);
        if (!line || line->empty()) return;
        env["DBUS_SESSION_BUS_ADDRESS"] = *line;
        // The daemon unlocks its login keyring with the password on its input; its chatter is not the test's.
        keyring_ = std::make_unique<LiveProcess>(
            "/bin/sh",
            std::vector<std::string>{
                "-c", "exec /usr/bin/gnome-keyring-daemon --foreground --unlock --components=secrets 2>/dev/null"},
            env);
        keyring_->write_line("unlock-pw");
        keyring_->close_input();
        // Ready once it holds the Secret Service's name: a client asking before then would have the bus start a
        // keyring of its own.
        ProcessOptions wait{.args = {"wait", "--session", "--timeout", "10", "org.freedesktop.secrets"}, .env = env};
        if (run_process("/usr/bin/gdbus", wait).exit_code == 0) address = *line;
    }
    ~Keyring() { stop(); }
    Keyring(const Keyring&) = delete;
    Keyring& operator=(const Keyring&) = delete;

    bool ready() const { return !address.empty(); }
    // Ends the keyring, then its bus, waiting for each: the Secret Service is gone.
    void stop() {
        keyring_.reset();
        bus_.reset();
    }

    std::string lookup(const std::string& account) const {
        return run(prefix() + "secret-tool lookup service ai.lumeqard.orvantix.terminal.vault account '" + account +
                   "' 2>/dev/null");
    }
    void store(const std::string& account, const std::string& secret) const {
        run("printf %s '" + secret + "' | " + prefix() +
            "secret-tool store --label=x service ai.lumeqard.orvantix.terminal.vault account '" + account + "'");
    }

private:
    std::string prefix() const {
        std::string out;
        for (const auto& [name, value] : env) out += name + "='" + value.value_or("") + "' ";
        return out;
    }

    std::unique_ptr<LiveProcess> bus_;
    std::unique_ptr<LiveProcess> keyring_;
};

}  // namespace orv::testing
