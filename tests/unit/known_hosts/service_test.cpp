#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "core/runtime.hpp"
#include "services/known_hosts/known_hosts_check.hpp"
#include "support/temp_dir.hpp"

namespace orv {
namespace {

using testing::read_file;
using testing::TempDir;

const HostKeyRecord kEd{"ssh-ed25519", "SHA256:PuZ4gcKNXQyl/ECcHI/SEssmnmOxbk/0FwrJ0ijbYbM", 1000};
const HostKeyRecord kEc{"ecdsa-sha2-nistp384", "SHA256:Msldq+ImyOhX7dO2t5DsjDBiBic1eSt0mGKBz8KL5eY", 2000};

class KnownHostsServiceTest : public ::testing::Test {
protected:
    KnownHostsServiceTest()
        : paths(std::make_shared<Paths>(dir.path())), service(std::make_shared<KnownHostsService>(paths)) {
        paths->set_user("acc-1", "acc-1");
    }
    HostKeyCheckContext ctx(std::string host, std::optional<std::string> id = std::nullopt) {
        return HostKeyCheckContext{std::move(host), *known_hosts_store_path(*paths), std::move(id), service, 22};
    }
    Status check(std::string host, HostKeyRecord offered, std::optional<std::string> id = std::nullopt) {
        return rt::block_on(check_host_key(ctx(std::move(host), std::move(id)), std::move(offered)));
    }
    Status trust(HostKeyChange change) { return rt::block_on(trust_host_key(service, std::move(change))); }

    TempDir dir;
    std::shared_ptr<Paths> paths;
    std::shared_ptr<KnownHostsService> service;
};

TEST_F(KnownHostsServiceTest, StorePathFollowsTheAccount) {
    EXPECT_EQ(known_hosts_store_path(*paths), dir / "users" / "acc-1" / "known-hosts.json");
    paths->clear_user();
    EXPECT_FALSE(known_hosts_store_path(*paths));
    EXPECT_FALSE(service->worker().is_set());  // nothing starts before the first request
}

TEST_F(KnownHostsServiceTest, CheckChangeTrustAndReconnect) {
    ASSERT_TRUE(check("h", kEd));
    EXPECT_TRUE(service->worker().is_set());
    ASSERT_TRUE(check("h", kEd));
    auto changed = check("h", kEc);
    ASSERT_FALSE(changed);
    auto at = changed.error().find("HOST_KEY_CHANGED:");
    ASSERT_EQ(at, 0u);
    auto change = HostKeyChange::parse(changed.error().substr(at + 17));
    ASSERT_TRUE(change) << change.error();
    EXPECT_EQ(change->expected, kEd);

    ASSERT_TRUE(trust(*change));
    EXPECT_TRUE(check("h", kEc));
    // The stored first-seen time is that of the failed check, not of the trust.
    EXPECT_NE(read_file(*known_hosts_store_path(*paths)).find("\"first_seen_ms\":2000"), std::string::npos);
    auto again = trust(*change);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Known host changed since confirmation; reconnect to review its key");
}

TEST_F(KnownHostsServiceTest, TrustValidationInOrder) {
    HostKeyChange good{"h", 22, std::nullopt, kEd, kEc};
    struct Case {
        const char* name;
        HostKeyChange change;
        const char* error;  // nullptr: passes validation
    };
    auto with = [&](auto edit) {
        auto c = good;
        edit(c);
        return c;
    };
    const Case cases[] = {
        {"prefix alone", with([](auto& c) { c.host_key_identity = "vm:\""; }), nullptr},
        {"2048 bytes", with([](auto& c) { c.host_key_identity = "vm:\"" + std::string(2044, 'a'); }), nullptr},
        {"2049 bytes", with([](auto& c) { c.host_key_identity = "vm:\"" + std::string(2045, 'a'); }),
         "Invalid cloud VM host-key identity"},
        {"no quote", with([](auto& c) { c.host_key_identity = "vm:abc"; }), "Invalid cloud VM host-key identity"},
        {"identity first", with([](auto& c) {
             c.host_key_identity = "x";
             c.host.clear();
         }),
         "Invalid cloud VM host-key identity"},
        {"empty host", with([](auto& c) { c.host.clear(); }), "Invalid host-key replacement"},
        {"port 0", with([](auto& c) { c.port = 0; }), "Invalid host-key replacement"},
        {"empty alg", with([](auto& c) { c.offered.alg.clear(); }), "Invalid host-key replacement"},
        {"md5 fingerprint", with([](auto& c) { c.offered.fingerprint = "MD5:aa"; }), "Invalid host-key replacement"},
        {"bare prefix", with([](auto& c) { c.offered.fingerprint = "SHA256:"; }), nullptr},
    };
    for (const auto& c : cases) {
        auto r = validate_host_key_change(c.change);
        if (c.error) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
        } else {
            EXPECT_TRUE(r) << c.name << ": " << r.error();
        }
    }
    paths->clear_user();
    auto signed_out = trust(good);
    ASSERT_FALSE(signed_out);
    EXPECT_EQ(signed_out.error(), "Sign in before trusting a host key");
}

TEST_F(KnownHostsServiceTest, ConcurrentFirstChecksLoseNoRecord) {
    constexpr int kHosts = 40;
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < kHosts; ++i)
        threads.emplace_back([&, i] {
            // Two connections to each host at once: one records, the other finds it equal.
            if (check("host" + std::to_string(i % (kHosts / 2)), kEd)) ++ok;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), kHosts);
    auto store = parse_known_hosts(read_file(*known_hosts_store_path(*paths)));
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(store->size(), static_cast<std::size_t>(kHosts / 2));
}

TEST_F(KnownHostsServiceTest, WorkerFailuresAnswerUnavailable) {
    std::atomic<int> calls{0};
    auto worker = std::make_shared<KnownHostsWorker>([&](const KnownHostRequest& req) -> Status {
        ++calls;
        if (req.host == "boom") throw std::runtime_error("job died");
        return confirm_host_key(req);
    });
    ASSERT_TRUE(service->worker().set(worker));
    auto died = check("boom", kEd);
    ASSERT_FALSE(died);
    EXPECT_EQ(died.error(), "Known-hosts worker unavailable");
    EXPECT_TRUE(check("fine", kEd));  // the worker carries on after a failed job
    worker->close();
    auto closed = check("fine", kEd);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), "Known-hosts worker unavailable");
    EXPECT_EQ(calls.load(), 2);
}

TEST_F(KnownHostsServiceTest, AbandonedRequestIsStillCarriedOut) {
    auto worker = std::make_shared<KnownHostsWorker>([](const KnownHostRequest& req) -> Status {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return confirm_host_key(req);
    });
    ASSERT_TRUE(service->worker().set(worker));
    KnownHostRequest req{*known_hosts_store_path(*paths), "gave-up", 22, std::nullopt, kEd, std::nullopt};
    auto gave_up = rt::block_on(rt::with_timeout(std::chrono::milliseconds(5), service->request(std::move(req))));
    EXPECT_FALSE(gave_up.has_value());
    // The next request queues behind it, so once it is answered the first one has been applied.
    ASSERT_TRUE(check("later", kEc));
    auto store = parse_known_hosts(read_file(*known_hosts_store_path(*paths)));
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(store->size(), 2u);
    EXPECT_EQ(store->at("gave-up:22"), kEd);
}

// Keys made by ssh-keygen, with the fingerprints ssh-keygen -l printed for them.
TEST(HostKeyValues, AlgorithmAndFingerprintMatchOpenSsh) {
    struct Case {
        const char* type;
        const char* base64;
        const char* alg;
        const char* fingerprint;
    };
    const Case cases[] = {
        {"ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIOifqMlXsyxew10Z7ou/XfG3RUxfmuGthD6DWRY6kDEt", "ssh-ed25519",
         "SHA256:PuZ4gcKNXQyl/ECcHI/SEssmnmOxbk/0FwrJ0ijbYbM"},
        {"ssh-rsa",
         "AAAAB3NzaC1yc2EAAAADAQABAAAAgQDZwddiU4gqMgtXlJBn4fbkEg+/"
         "RV2hnMruqsSd97yqAn4uKhLys60ZMK0MpgSZ647AHksXnYRgGqXZFd0UAG1dm0kqy4Urb7bMtuuqrghoizfNqspHwz9f17Snjf+"
         "aNhxNohGJBukfKAiedwnV2mkUlqymC5U4KRuHs26CzLgDnw==",
         "ssh-rsa", "SHA256:QLdURKKEYK4GO0PXzvFvnFNiOCT28Xq35TUKkHAjBCk"},
        {"ecdsa-sha2-nistp384",
         "AAAAE2VjZHNhLXNoYTItbmlzdHAzODQAAAAIbmlzdHAzODQAAABhBP7WtAqf+FrfYPtOa4ZrsZe6c7YfvafFGvt1xqWY5Y7tklIBj/j/"
         "B0jQJoOekl6oZH2EW1UcxUQ3pSzxKBY+Uob+jtNRHxiPmwRtzoS+MUStPggbIm3kAMEGT+oi1Fp9xA==",
         "ecdsa-sha2-nistp384", "SHA256:Msldq+ImyOhX7dO2t5DsjDBiBic1eSt0mGKBz8KL5eY"},
    };
    for (const auto& c : cases) {
        ssh_key key = nullptr;
        ASSERT_EQ(ssh_pki_import_pubkey_base64(c.base64, ssh_key_type_from_name(c.type), &key), SSH_OK) << c.type;
        EXPECT_EQ(host_key_alg_name(key), c.alg);
        auto fp = host_key_fingerprint(key);
        ASSERT_TRUE(fp) << fp.error();
        EXPECT_EQ(*fp, c.fingerprint);
        EXPECT_EQ(fp->size(), 7u + 43u);
        auto before = unix_time_ms();
        auto offered = offered_host_key(key);
        ASSERT_TRUE(offered);
        EXPECT_GE(offered->first_seen_ms, before);
        EXPECT_LE(offered->first_seen_ms, unix_time_ms());
        ssh_key_free(key);
    }
}

}  // namespace
}  // namespace orv
