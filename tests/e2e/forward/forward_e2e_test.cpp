// Local port forwards through the headless harness: curl through a forward of a live session to an HTTP
// server behind sshd, the listing commands, and the refusals.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "../sessions/session_support.hpp"
#include "http_fixture.hpp"
#include "support/answers.hpp"
#include "support/process.hpp"

using namespace orv::testing;
using orv::json::Value;
using namespace std::chrono_literals;

namespace {

ProcessResult curl(std::uint16_t port, const std::string& path, std::vector<std::string> extra = {}) {
    ProcessOptions o;
    o.args = {"-sS", "--max-time", "20", "http://127.0.0.1:" + std::to_string(port) + path};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.timeout = 30s;
    return run_process("/usr/bin/curl", o);
}

Value forward_args(const std::string& id, const std::string& ssh_id, std::uint16_t local, std::uint16_t remote) {
    return {{"forwardId", id},
            {"sshId", ssh_id},
            {"localPort", local},
            {"remoteHost", "127.0.0.1"},
            {"remotePort", remote}};
}

}  // namespace

TEST(PortForwardCommands, StartsNeedASignedInAccountAndNeverLog) {
    TempDir home;
    InvokeDriver h(home);
    EXPECT_EQ(h.call("port_forward_start_local", forward_args("f", "s", 0, 80))["err"], "Not authenticated");
    EXPECT_EQ(h.call("port_forward_start_remote", {{"forwardId", "f"},
                                                   {"sshId", "s"},
                                                   {"remotePort", 80},
                                                   {"localHost", "localhost"},
                                                   {"localPort", 8080}})["err"],
              "Not authenticated");
    EXPECT_EQ(h.call("port_forward_list")["ok"], Value::array());
    h.finish();
    auto log = read_log(home.path() / ".local/share/orvantix-terminal/logs/app.log");
    EXPECT_EQ(log.find("port_forward_start"), std::string::npos);
}

TEST(PortForwardCommands, RemoteIsRefusedAndUnknownIdsAreNoError) {
    SignedIn s;
    ASSERT_TRUE(s.account);
    auto r = s.harness.call(
        "port_forward_start_remote",
        {{"forwardId", "r"}, {"sshId", "s"}, {"remotePort", 80}, {"localHost", "localhost"}, {"localPort", 8080}});
    EXPECT_EQ(r["err"], "Remote port forwarding (-R) is not supported yet");
    EXPECT_ANSWER_OK(s.harness.call("port_forward_stop", {{"forwardId", "nope"}}));
    EXPECT_ANSWER_OK(s.harness.call("port_forward_remove", {{"forwardId", "nope"}}));
    EXPECT_ANSWER_OK(s.harness.call("port_forward_get", {{"forwardId", "nope"}}));
    EXPECT_EQ(s.harness.call("port_forward_start_local", forward_args("f", "nosession", 0, 80))["err"],
              "SSH session nosession is not connected — cannot start port forward");
    EXPECT_NE(
        s.harness
            .call("port_forward_start_local",
                  {{"forwardId", "f"}, {"sshId", "s"}, {"localPort", 70000}, {"remoteHost", "h"}, {"remotePort", 1}})
            .value("err", "")
            .find("localPort"),
        std::string::npos);
    s.harness.finish();
    auto log = app_log(s);
    EXPECT_NE(log.find("[PF] port_forward_start_remote fwd_id:r ssh_id:s remote_port:80 local:localhost:8080"),
              std::string::npos);
    EXPECT_NE(log.find("[PF] port_forward_start_remote failed fwd_id:r error:Remote port forwarding (-R) is not "
                       "supported yet"),
              std::string::npos);
    EXPECT_NE(log.find("[PF] port_forward_stop ok fwd_id:nope"), std::string::npos);
    EXPECT_NE(log.find("[PF] port_forward_get found:false fwd_id:nope"), std::string::npos);
}

TEST(PortForwardCommands, CarriesCurlToAServerBehindSshdAndManagesTheForward) {
    if (auto why = SshdServer::unavailable()) GTEST_SKIP() << *why;
    SshdServer sshd;
    ASSERT_EQ(sshd.start(), std::nullopt);
    HttpFixture http;
    SignedIn s;
    ASSERT_TRUE(s.account);
    ASSERT_ANSWER_OK(s.harness.call("ssh_session_start", session_args(sshd, "pf")));
    ASSERT_TRUE(wait_status_of(s.harness, "pf", "connected", 1, 20s));

    auto started = s.harness.call("port_forward_start_local", forward_args("web", "pf", 0, http.port()));
    ASSERT_TRUE(started.contains("ok")) << started;
    const auto port = started["ok"].get<std::uint16_t>();
    ASSERT_NE(port, 0);

    auto got = curl(port, "/");
    EXPECT_EQ(got.exit_code, 0) << got.err;
    EXPECT_EQ(got.out, http.text());
    // A request body up, its echo down.
    auto echoed = curl(port, "/echo", {"--data-binary", "ping-pong-body"});
    EXPECT_EQ(echoed.out, "ping-pong-body");
    // Several connections at once, each carried whole.
    std::vector<std::thread> clients;
    std::atomic<int> whole{0};
    for (int i = 0; i < 4; ++i)
        clients.emplace_back([&] {
            auto r = curl(port, "/bytes/3000000", {"-o", "/dev/null", "-w", "%{size_download}"});
            if (r.out == "3000000") ++whole;
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(whole.load(), 4);

    auto record = s.harness.call("port_forward_get", {{"forwardId", "web"}})["ok"];
    EXPECT_EQ(record, (Value{{"id", "web"},
                             {"ssh_id", "pf"},
                             {"forward_type", "local"},
                             {"local_port", port},
                             {"remote_host", "127.0.0.1"},
                             {"remote_port", http.port()},
                             {"status", "active"}}));
    EXPECT_EQ(s.harness.call("port_forward_list")["ok"], Value::array({record}));

    EXPECT_ANSWER_OK(s.harness.call("port_forward_stop", {{"forwardId", "web"}}));
    EXPECT_EQ(s.harness.call("port_forward_get", {{"forwardId", "web"}})["ok"]["status"], "stopped");
    EXPECT_NE(curl(port, "/").exit_code, 0);
    EXPECT_ANSWER_OK(s.harness.call("port_forward_remove", {{"forwardId", "web"}}));
    EXPECT_ANSWER_OK(s.harness.call("port_forward_get", {{"forwardId", "web"}}));
    EXPECT_EQ(s.harness.call("port_forward_list")["ok"], Value::array());

    // A forward of a session that is stopped becomes "disconnected" and stays listed.
    auto again = s.harness.call("port_forward_start_local", forward_args("web2", "pf", 0, http.port()));
    ASSERT_TRUE(again.contains("ok")) << again;
    EXPECT_ANSWER_OK(s.harness.call("ssh_session_stop", {{"sessionId", "pf"}}));
    EXPECT_EQ(s.harness.call("port_forward_get", {{"forwardId", "web2"}})["ok"]["status"], "disconnected");
    s.harness.finish();
    auto log = app_log(s);
    EXPECT_NE(log.find(fmt::format("[PF] port_forward_start_local ok fwd_id:web effective_port:{}", port)),
              std::string::npos);
    EXPECT_NE(log.find("[PF] port_forward_list ok count:1"), std::string::npos);
}
