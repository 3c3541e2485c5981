// A home of its own for the sshd test account, for a test whose host-side scripts write into $HOME: under a
// root-owned folder, owned by the account, so that sshd's strict modes accept what is written there. The
// sshd's sessions get it as HOME through `SetEnv` (see `own_home_options`). It also serves a test as a folder
// of the account's own for the files it moves, removed with it whatever the test is called.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "support/sshd_server.hpp"
#include "support/temp_dir.hpp"

namespace orv::testing {

struct RemoteHome {
    std::filesystem::path base;
    std::filesystem::path path;
    explicit RemoteHome(const SshTestUser& user) {
        base = user.home / ".orvfix";
        std::filesystem::create_directories(base);
        ::chmod(base.c_str(), 0755);
        std::string tmpl = (base / "home-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        ::chmod(tmpl.c_str(), 0755);
        path = std::filesystem::path(tmpl) / "home";
        std::filesystem::create_directories(path);
        if (::chown(path.c_str(), user.uid, user.gid) != 0) throw std::runtime_error("chown of the remote home");
        ::chmod(path.c_str(), 0755);
    }
    ~RemoteHome() {
        std::error_code ec;
        std::filesystem::remove_all(path.parent_path(), ec);
    }
    RemoteHome(const RemoteHome&) = delete;
    RemoteHome& operator=(const RemoteHome&) = delete;
    std::string authorized_keys() const { return read_file(path / ".ssh/authorized_keys"); }
};

// The sessions' HOME is the remote home; with `own_keys` sshd also reads the keys the sessions write there.
inline SshdOptions own_home_options(const RemoteHome& home, bool own_keys) {
    SshdOptions o;
    o.extra_config = {"SetEnv HOME=" + home.path.string()};
    if (own_keys) o.extra_config.push_back("AuthorizedKeysFile " + (home.path / ".ssh/authorized_keys").string());
    return o;
}

}  // namespace orv::testing
