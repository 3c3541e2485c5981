// A signed-in harness beside a real sshd that accepts a client key: the start of the command tests that
// connect to a server.
#pragma once

#include <gtest/gtest.h>

#include "support/dev_service.hpp"
#include "support/sshd_server.hpp"

namespace orv::testing {

struct SignedInSshd : ::testing::Test {
    void SetUp() override {
        if (auto why = SshdServer::unavailable()) GTEST_SKIP() << *why;
        key = make_key_pair(keys.path(), "client", "ed25519");
        sshd.set_authorized_keys({key.public_line});
        ASSERT_EQ(sshd.start(), std::nullopt);
        ASSERT_TRUE(s.account);
    }
    // Whether a fixture built on this one may go on with its own set-up.
    static bool started() { return !IsSkipped() && !HasFatalFailure(); }

    TempDir keys;
    SshdServer sshd;
    TestKeyPair key;
    SignedIn s;
};

}  // namespace orv::testing
