// The optional host connection arguments of commands that fall back to a dial of their own.
#pragma once

#include "commands/command.hpp"
#include "services/ssh/ssh_service.hpp"

namespace orv::commands {

// The keys, for a command's registration.
inline const std::vector<std::string_view> kHostDialKeys = {
    "host?", "port?", "username?", "password?", "privateKey?", "passphrase?", "socks5Proxy?", "hostKeyIdentity?"};

// Reads `host`, `port`, `username`, `password`, `privateKey`, `passphrase`, `socks5Proxy` and
// `hostKeyIdentity` into `out`; the first mistyped one is the error.
inline Status read_host_dial_args(const Args& a, HostDialParams& out) {
    ORV_TRY(host, a.opt<std::string>("host"));
    ORV_TRY(port, a.opt<std::uint16_t>("port"));
    ORV_TRY(username, a.opt<std::string>("username"));
    ORV_TRY(password, a.opt<std::string>("password"));
    ORV_TRY(private_key, a.opt<std::string>("privateKey"));
    ORV_TRY(passphrase, a.opt<std::string>("passphrase"));
    ORV_TRY(socks5_proxy, a.opt<std::string>("socks5Proxy"));
    ORV_TRY(identity, a.opt<std::string>("hostKeyIdentity"));
    out.host = std::move(host);
    out.port = port;
    out.username = std::move(username);
    out.password = std::move(password);
    out.private_key = std::move(private_key);
    out.passphrase = std::move(passphrase);
    out.socks5_proxy = std::move(socks5_proxy);
    out.host_key_identity = std::move(identity);
    return {};
}

}  // namespace orv::commands
