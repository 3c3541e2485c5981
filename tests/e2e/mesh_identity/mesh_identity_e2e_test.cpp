// The mesh identity commands through the harness of a signed-in device: the public line and fingerprint as
// ssh-keygen reads them from the files, the opt-out confirmed on disk, and the reset that withdraws the self
// host through the sync push and keeps the opt-out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "services/mesh_ssh/identity.hpp"
#include "support/dev_service.hpp"
#include "support/process.hpp"

namespace orv::testing {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Searches below "users" because the name of the user's own folder is not known here. The result
// is an empty path when nothing is found, so callers check it first; both ask for the public key
// before, which makes the folder.
fs::path mesh_state_of(const SignedIn& s) {
    for (const auto& e : fs::recursive_directory_iterator(s.data_dir() / "users"))
        if (e.path().filename() == "mesh-state") return e.path();
    return {};
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type and keeps the permissions with the setuid, setgid and sticky
    // bits, so comparing with 0600 also rules those out.
    return st.st_mode & 07777;
}

TEST(MeshIdentityE2e, TheCommandsAnswerWhatSshKeygenReadsFromTheFiles) {
    SignedIn s;
    ASSERT_TRUE(s.account);
    auto pub = s.harness.call("mesh_self_pubkey");
    ASSERT_TRUE(pub.contains("ok")) << pub.dump();
    const auto line = pub["ok"].get<std::string>();
    EXPECT_TRUE(line.starts_with("ssh-ed25519 ") && line.ends_with(" orvantix-mesh")) << line;
    // Asking again must give the same line: the key pair is made once and then read back.
    EXPECT_EQ(s.harness.call("mesh_self_pubkey")["ok"], line);
    const auto folder = mesh_state_of(s);
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(mode_of(folder), 0700u);
    // ssh refuses a private key that others can read, so the mode is part of the key being usable.
    EXPECT_EQ(mode_of(folder / "ssh_id_ed25519"), 0600u);
    EXPECT_EQ(mode_of(folder / "ssh_id_ed25519.pub"), 0600u);

    // With -y the public line is worked out from the private key, so a match proves that the two
    // files belong together.
    auto derived = run_process("/usr/bin/ssh-keygen", {.args = {"-y", "-f", (folder / "ssh_id_ed25519").string()}});
    ASSERT_EQ(derived.exit_code, 0) << derived.err;
    EXPECT_EQ(derived.out, line + "\n");
    auto listed = run_process("/usr/bin/ssh-keygen",
                              {.args = {"-l", "-E", "sha256", "-f", (folder / "ssh_id_ed25519.pub").string()}});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    // Only the public line is filled in, as the fingerprint needs no private key.
    auto fp = mesh_ssh::identity::fingerprint_of({"", line});
    ASSERT_TRUE(fp);
    EXPECT_EQ(listed.out, "256 " + *fp + " orvantix-mesh (ED25519)\n");

    auto priv = s.harness.call("mesh_self_private_key");
    EXPECT_EQ(priv["ok"], read_file(folder / "ssh_id_ed25519"));
    EXPECT_EQ(s.harness.call("mesh_install_git")["err"], "no guided git install on this platform");
}

TEST(MeshIdentityE2e, TheOptOutIsConfirmedOnDiskAndSurvivesTheResetThatTombstonesTheSelfHost) {
    SignedIn s;
    ASSERT_TRUE(s.account);
    EXPECT_EQ(s.harness.call("mesh_platform_opt_out")["ok"], false);
    EXPECT_TRUE(s.harness.call("mesh_set_platform_opt_out", Value::object()).contains("err"));
    // A text is not converted to a flag, and a missing argument is not taken as false; the opt-out
    // changes only on a real boolean.
    EXPECT_TRUE(s.harness.call("mesh_set_platform_opt_out", {{"optOut", "yes"}}).contains("err"));
    EXPECT_EQ(s.harness.call("mesh_set_platform_opt_out", {{"optOut", true}})["ok"], true);
    const auto first = s.harness.call("mesh_self_pubkey")["ok"].get<std::string>();
    const auto folder = mesh_state_of(s);
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(read_file(folder / "platform_opt_out"), "1\n");
    EXPECT_EQ(mode_of(folder / "platform_opt_out"), 0600u);
    EXPECT_EQ(s.harness.call("mesh_platform_opt_out")["ok"], true);
    // Written by hand to stand for an enrolled device: the reset has to send this id as a deletion
    // and remove both files.
    write_file(folder / "host_id", "5b1f0c2e-8f5a-4d47-9a51-0d6b8c1e2f3a");
    write_file(folder / "enrollment.json", "{}");

    // Empties the log so that a sync from before the reset cannot pass for the tombstone.
    s.svc.control("/requests/clear");
    auto reset = s.harness.call("mesh_reset_identity");
    ASSERT_TRUE(reset.contains("ok")) << reset.dump();
    EXPECT_TRUE(reset["ok"].is_null());
    bool tombstoned = false;
    for (const auto& r : s.svc.control_get("/requests")) {
        // The log holds requests of other kinds, some without a text body, so anything that is not
        // a sync push is skipped rather than read.
        if (r.value("path", Value()) != "/api/terminal/sync" || !r.value("body", Value()).is_string()) continue;
        auto body = json::parse_strict(r["body"].get<std::string>());
        if (!body || !body->is_object()) continue;
        for (const auto& a : body->value("actions", Value::array()))
            if (a == Value({{"action", "delete"}, {"type", "host"}, {"id", "5b1f0c2e-8f5a-4d47-9a51-0d6b8c1e2f3a"}}))
                tombstoned = true;
    }
    // The log is read once, without waiting, so the push has to be done by the time the reset
    // answers.
    EXPECT_TRUE(tombstoned);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
    // An exact list: both key files, the host id and the enrolment must be gone, and only the
    // opt-out may stay.
    EXPECT_EQ(left, std::vector<std::string>{"platform_opt_out"});
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(s.harness.call("mesh_platform_opt_out")["ok"], true);
    // With the old files removed, asking for the key makes a new pair.
    auto second = s.harness.call("mesh_self_pubkey")["ok"].get<std::string>();
    EXPECT_NE(second, first);

    EXPECT_EQ(s.harness.call("mesh_set_platform_opt_out", {{"optOut", false}})["ok"], false);
    EXPECT_FALSE(fs::exists(folder / "platform_opt_out"));
    // Repeated with the file already gone, to show that opting back in twice is not an error.
    EXPECT_EQ(s.harness.call("mesh_set_platform_opt_out", {{"optOut", false}})["ok"], false);
}

}  // namespace
}  // namespace orv::testing
