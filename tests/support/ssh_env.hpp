// What the SSH connection tests share: a signed-in account with its known-hosts store, the SSH service, a real
// sshd and a client key it accepts.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "core/runtime.hpp"
#include "paths/paths.hpp"
#include "services/known_hosts/known_hosts.hpp"
#include "services/ssh/ssh_connect.hpp"
#include "services/ssh/ssh_connection.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_dir.hpp"

namespace orv::testing {

class SshEnv : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = SshdServer::unavailable()) GTEST_SKIP() << *why;
        paths = std::make_shared<Paths>(data.path());
        paths->set_user("acc-1", "acc-1");
        known_hosts = std::make_shared<KnownHostsService>(paths);
        ssh = std::make_shared<SshService>();
        ssh->set_known_hosts(known_hosts);
        server = std::make_unique<SshdServer>(sshd_options());
        key = make_key_pair(keys.path(), "client", "ed25519");
        server->set_authorized_keys({key.public_line});
        auto err = server->start();
        ASSERT_EQ(err, std::nullopt);
    }

    // The service's connections are dropped and their owner threads given time to free them, so that a leak
    // check at the end of the process never sees a session half freed.
    void TearDown() override {
        ssh.reset();
        EXPECT_TRUE(wait_ssh_owner_threads_ended(std::chrono::seconds(10)));
    }

    virtual SshdOptions sshd_options() { return {}; }

    SshConnectParams params() const {
        SshConnectParams p;
        p.host = "127.0.0.1";
        p.port = server->port();
        p.username = server->user().name;
        p.private_key_pem = key.private_text;
        return p;
    }

    HostKeyCheckContext context(const SshConnectParams& p) const {
        auto ctx = ssh_service_v2::check_connect_preconditions(known_hosts, p.host, p.port, p.socks5_proxy.has_value(),
                                                               p.host_key_identity);
        EXPECT_TRUE(ctx) << ctx.error();
        return *ctx;
    }

    // A ready connection with the default client settings (or `config`).
    std::shared_ptr<SshConnection> connect(SshClientConfig config = {}) {
        auto p = params();
        auto conn = rt::block_on(dial_and_authenticate("t", p, context(p), config));
        EXPECT_TRUE(conn) << conn.error();
        return conn ? *conn : nullptr;
    }

    Status client_connect(const std::string& id, SshConnectParams p,
                          std::optional<std::uint32_t> keepalive = std::nullopt) {
        return rt::block_on(ssh_client_connect(ssh, id, std::move(p), keepalive));
    }

    std::string store_text() const { return read_file(*known_hosts_store_path(*paths)); }

    TempDir data;
    TempDir keys;
    std::shared_ptr<Paths> paths;
    std::shared_ptr<KnownHostsService> known_hosts;
    std::shared_ptr<SshService> ssh;
    std::unique_ptr<SshdServer> server;
    TestKeyPair key;
};

}  // namespace orv::testing
