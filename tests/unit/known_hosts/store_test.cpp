#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "services/known_hosts/known_hosts_store.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace orv {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

const HostKeyRecord kEd{"ssh-ed25519", "SHA256:PuZ4gcKNXQyl/ECcHI/SEssmnmOxbk/0FwrJ0ijbYbM", 1000};
const HostKeyRecord kEc{"ecdsa-sha2-nistp384", "SHA256:Msldq+ImyOhX7dO2t5DsjDBiBic1eSt0mGKBz8KL5eY", 2000};

class KnownHostsStore : public ::testing::Test {
protected:
    KnownHostRequest check(std::string host, HostKeyRecord offered, std::optional<std::string> id = std::nullopt) {
        return KnownHostRequest{path, std::move(host), 22, std::move(id), std::move(offered), std::nullopt};
    }
    KnownHostRequest trust(std::string host, HostKeyRecord offered, HostKeyRecord expected) {
        return KnownHostRequest{path, std::move(host), 22, std::nullopt, std::move(offered), std::move(expected)};
    }
    TempDir dir;
    std::filesystem::path path = dir / "known-hosts.json";
};

TEST_F(KnownHostsStore, FirstKeyIsRecordedPrivatelyAndLogged) {
    testing::LogCapture logs;
    ASSERT_TRUE(confirm_host_key(check("192.0.2.10", kEd)));
    EXPECT_EQ(read_file(path), R"({"192.0.2.10:22":)" + kEd.to_json() + "}");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(logs.contains("[KnownHosts] known_host recorded host:192.0.2.10:22 fingerprint:" + kEd.fingerprint));
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST_F(KnownHostsStore, SameKeyPassesWithoutWriting) {
    ASSERT_TRUE(confirm_host_key(check("h", kEd)));
    const std::string before = read_file(path);
    auto later = kEd;
    later.first_seen_ms = 9999;
    testing::LogCapture logs;
    ASSERT_TRUE(confirm_host_key(check("h", later)));
    EXPECT_EQ(read_file(path), before);
    EXPECT_FALSE(logs.contains("known_host recorded"));
}

TEST_F(KnownHostsStore, ChangedKeyGivesMarkerAndChangeJson) {
    ASSERT_TRUE(confirm_host_key(check("h", kEd)));
    const std::string before = read_file(path);
    auto r = confirm_host_key(check("h", kEc));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "HOST_KEY_CHANGED:" + (HostKeyChange{"h", 22, std::nullopt, kEd, kEc}).to_json());
    EXPECT_EQ(read_file(path), before);

    // Under an identity the identity is the key and travels in the change.
    ASSERT_TRUE(confirm_host_key(check("1.1.1.1", kEd, "vm:\"m")));
    ASSERT_TRUE(confirm_host_key(check("2.2.2.2", kEd, "vm:\"m")));  // new address, same machine
    auto vm = confirm_host_key(check("2.2.2.2", kEc, "vm:\"m"));
    ASSERT_FALSE(vm);
    auto change = HostKeyChange::parse(vm.error().substr(17));
    ASSERT_TRUE(change) << change.error();
    EXPECT_EQ(change->host_key_identity, "vm:\"m");
    EXPECT_EQ(change->host, "2.2.2.2");
}

TEST_F(KnownHostsStore, TrustReplacesOnlyTheConfirmedRecord) {
    ASSERT_TRUE(confirm_host_key(check("h", kEd)));
    ASSERT_TRUE(confirm_host_key(check("other", kEd)));
    auto stale = kEd;
    stale.first_seen_ms = 1;  // first-seen time is not compared
    ASSERT_TRUE(confirm_host_key(trust("h", kEc, stale)));
    EXPECT_EQ(read_file(path), R"({"h:22":)" + kEc.to_json() + R"(,"other:22":)" + kEd.to_json() + "}");
    // The same change twice, and a trust for a host never seen.
    for (auto req : {trust("h", kEc, kEd), trust("nobody", kEc, kEd)}) {
        auto r = confirm_host_key(req);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Known host changed since confirmation; reconnect to review its key");
    }
    EXPECT_TRUE(confirm_host_key(check("h", kEc)));
}

TEST_F(KnownHostsStore, DamagedStoreIsReportedAndLeftAlone) {
    for (const std::string text : {"", "{\"h:22\":{\"alg\":\"x\"", "[]"}) {
        write_file(path, text);
        for (auto req : {check("h", kEd), trust("h", kEc, kEd)}) {
            auto r = confirm_host_key(req);
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().starts_with("Invalid known-hosts store: ")) << r.error();
        }
        EXPECT_EQ(read_file(path), text);
    }
}

TEST_F(KnownHostsStore, ReadAndWriteFailures) {
    std::filesystem::create_directory(path);  // a directory where the file should be
    auto unreadable = confirm_host_key(check("h", kEd));
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().starts_with("Cannot read known-hosts store: ")) << unreadable.error();

    // A missing account directory reads as empty, and the write fails with the I/O error; nothing is created.
    auto missing = dir / "users" / "acc" / "known-hosts.json";
    auto r = confirm_host_key(KnownHostRequest{missing, "h", 22, std::nullopt, kEd, std::nullopt});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("os error 2"), std::string::npos) << r.error();
    EXPECT_FALSE(std::filesystem::exists(dir / "users"));

    auto bare = confirm_host_key(KnownHostRequest{"kh-test-no-dir.json", "h", 22, std::nullopt, kEd, std::nullopt});
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error(), "Invalid known-hosts path");
}

}  // namespace
}  // namespace orv
