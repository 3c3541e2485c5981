// The terminal's dial over a link of long round trips: a relay in front of the test sshd that delays every byte
// by 3 s each way, with OpenSSH's ssh logging in through the same relay at the same time as the measure of what
// the link allows. No step of the dial gives up before OpenSSH's would.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "support/answers.hpp"
#include "support/delay_relay.hpp"
#include "support/process.hpp"
#include "support/signed_in_sshd.hpp"

using namespace orv::testing;
using orv::json::Value;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct LongRoundTrip : SignedInSshd {
    // OpenSSH's ssh logging in through the relay and running `true`; its time in seconds, negative when it failed.
    double openssh(std::uint16_t port) const {
        ProcessOptions o;
        o.args = openssh_options(key.private_path);
        o.args.insert(o.args.begin(), {"-p", std::to_string(port)});
        o.args.push_back(sshd.user().name + "@127.0.0.1");
        o.args.push_back("true");
        o.timeout = 3min;
        auto t0 = Clock::now();
        auto r = run_process("/usr/bin/ssh", o);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.exit_code == 0 ? seconds_since(t0) : -1;
    }
};

}  // namespace

TEST_F(LongRoundTrip, TheTerminalsDialLogsInWhereOpenSshDoes) {
    DelayRelay link("127.0.0.1", sshd.port(), 3s);
    auto theirs = std::async(std::launch::async, [&] { return openssh(link.port()); });
    const auto t0 = Clock::now();
    Value args = {{"sessionId", "far"},
                  {"host", "127.0.0.1"},
                  {"port", link.port()},
                  {"username", sshd.user().name},
                  {"privateKey", key.private_text}};
    auto id = s.harness.send("ssh_connect", args);
    auto answer = s.harness.answer(id, 3min);
    const double ours = seconds_since(t0);
    const double openssh_time = theirs.get();
    std::printf("log-in over a 6 s round trip: OpenSSH's ssh %.1f s, ours %.1f s\n", openssh_time, ours);
    ASSERT_GT(openssh_time, 0);
    EXPECT_ANSWER_OK(answer);
    EXPECT_LT(ours, 1.3 * openssh_time + 10);
    EXPECT_ANSWER_OK(s.harness.call("ssh_disconnect", {{"sessionId", "far"}}));
}
