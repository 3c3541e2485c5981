// A system bus and polkit of the test's own, for starts through pkexec by a user who is not root. They live
// in a mount namespace of their own (inside a network namespace the test made, or in the test's own), so the machine's
// own bus, polkit rules and actions, /usr/lib and user list stay as they are: inside, /run/dbus is a folder of the
// test's, /usr/lib and polkit's actions folder are overlays whose changes land in the test's folder, the user
// list names one test user more, and one rule of the test's lets that user run one action without a password.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/live_process.hpp"
#include "support/temp_dir.hpp"

namespace orv::testing {

class PolkitSandbox {
public:
    // Why the sandbox cannot run here (not root, a program or folder missing), or none.
    static std::optional<std::string> unavailable();

    // The bus and polkitd inside network namespace `netns` (empty: the test's own); the test user may run
    // `action` unasked.
    PolkitSandbox(const std::string& netns, const std::string& action);
    ~PolkitSandbox();
    PolkitSandbox(const PolkitSandbox&) = delete;
    PolkitSandbox& operator=(const PolkitSandbox&) = delete;

    const std::string& user() const { return user_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return uid_; }
    const std::filesystem::path& dir() const { return dir_.path(); }

    // The start of a command line that runs a program in the sandbox's namespaces in its place, as root or as
    // the user with that id (the test user, or one the rule does not name).
    std::vector<std::string> as_root() const;
    std::vector<std::string> as_user(uid_t uid, gid_t gid) const;
    // A folder of the user's own (0700) below the test's folder.
    std::filesystem::path home_of(uid_t uid, gid_t gid, const std::string& name) const;

    std::string polkit_log() const;
    // Ends polkitd: the bus then has no authority that pkexec could ask, as on a desktop without the service.
    void stop_polkitd();

private:
    TempDir dir_;
    std::string user_ = "orvtuntest";
    uid_t uid_ = 0;
    std::unique_ptr<LiveProcess> bus_;
    std::unique_ptr<LiveProcess> polkitd_;
    mutable std::string polkit_lines_;
};

}  // namespace orv::testing
