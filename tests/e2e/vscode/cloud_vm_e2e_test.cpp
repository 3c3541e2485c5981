// The account's cloud machines through the headless harness against the stand-in service: the list and the
// rename as the service answers them, and the SSH access that makes this device's key once, registers it
// (the stand-in adds it to a real sshd's authorized keys) and opens a session with that key under the
// machine's host-key identity.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "../sessions/session_support.hpp"
#include "core/text.hpp"
#include "support/answers.hpp"

using namespace orv::testing;
using orv::json::Value;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kListPath = "/api/tamberly/vm/status";
constexpr const char* kRenamePath = "/api/tamberly/vm/set_display_name";
constexpr const char* kKeyPath = "/api/tamberly/vm/ssh_authorized_keys";

// The requests the service received at `path`.
std::vector<Value> requests_at(DevService& svc, const std::string& path) {
    std::vector<Value> out;
    for (const auto& r : svc.control_get("/requests"))
        if (r["path"] == path) out.push_back(r);
    return out;
}

Value add_machine(DevService& svc, Value machine, const std::string& authorized_keys = "") {
    Value body{{"machine", std::move(machine)}};
    if (!authorized_keys.empty()) body["authorized_keys"] = authorized_keys;
    return svc.control("/cloud_vms", body.dump());
}

void inject(DevService& svc, const std::string& path, int status, const std::string& body) {
    svc.control("/inject", Value{{"path", path}, {"status", status}, {"body", body}}.dump());
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

std::string host_name() {
    char buf[256] = {};
    ::gethostname(buf, sizeof buf - 1);
    return std::string(orv::text::trim(buf));
}

struct CloudVms : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(s.account); }
    std::string log() {
        s.harness.finish();
        return app_log(s);
    }
    SignedIn s;
};

}  // namespace

TEST_F(CloudVms, ListAndRenameAsTheServiceAnswers) {
    add_machine(s.svc, {{"provider", "stand-in"},
                        {"vm_id", "i-1"},
                        {"vm_name", "vm-a"},
                        {"region", "eu"},
                        {"public_ip", "203.0.113.5"},
                        {"status", "running"},
                        {"ssh_username", "work"},
                        {"created_at", "2026-01-02T03:04:05Z"}});
    add_machine(s.svc, {{"vm_name", "vm-b"}, {"vm_id", nullptr}, {"status", "stopped"}});
    s.svc.control("/cloud_vms", R"({"max_instances":2})");

    auto listed = s.harness.call("cloud_vm_list");
    ASSERT_TRUE(listed.contains("ok")) << listed;
    const auto& vms = listed["ok"]["instances"];
    ASSERT_EQ(vms.size(), 2u);
    EXPECT_EQ(vms[0]["vm_name"], "vm-a");
    EXPECT_EQ(vms[0]["public_ip"], "203.0.113.5");
    EXPECT_EQ(vms[0]["display_name"], nullptr);
    EXPECT_EQ(vms[1]["vm_name"], "vm-b");
    EXPECT_EQ(vms[1]["status"], "stopped");
    // Every field is written, none left out.
    EXPECT_EQ(vms[1].size(), 13u);
    EXPECT_TRUE(vms[1].contains("region") && vms[1]["region"].is_null());
    EXPECT_TRUE(vms[1]["vm_id"].is_null());
    EXPECT_EQ(listed["ok"]["max_instances"], 2);
    auto sent = requests_at(s.svc, kListPath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["method"], "GET");
    EXPECT_TRUE(sent[0]["headers"]["cookie"].get<std::string>().starts_with("session_id=")) << sent[0];
    EXPECT_TRUE(sent[0]["headers"].contains("ov-appid"));

    auto renamed = s.harness.call("cloud_vm_set_display_name", {{"vmName", "vm-a"}, {"displayName", "Build box"}});
    EXPECT_EQ(renamed["ok"], "Build box") << renamed;
    auto bodies = requests_at(s.svc, kRenamePath);
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["body"], R"({"display_name":"Build box","vm_name":"vm-a"})");
    EXPECT_EQ(bodies[0]["headers"]["content-type"], "application/json");
    EXPECT_EQ(s.harness.call("cloud_vm_list")["ok"]["instances"][0]["display_name"], "Build box");

    EXPECT_EQ(
        s.harness.call("cloud_vm_set_display_name", {{"vmName", "vm-a"}, {"displayName", std::string(65, 'x')}})["err"],
        "Set display name failed: display name is longer than 64 bytes");
    EXPECT_EQ(s.harness.call("cloud_vm_set_display_name", {{"vmName", "nope"}, {"displayName", "n"}})["err"],
              "Set display name failed: HTTP 404: 404 Not Found");
    EXPECT_TRUE(s.harness.call("cloud_vm_set_display_name", {{"vmName", "vm-a"}})["err"].get<std::string>().find(
                    "displayName") != std::string::npos);

    // What the service may send instead: a machine the program cannot read empties the list; a failure and a
    // reply that is no JSON are errors.
    inject(s.svc, kListPath, 200,
           R"({"instances":[{"vm_name":"x","status":"running"},{"vm_name":"y"}],"max_instances":"3"})");
    EXPECT_EQ(s.harness.call("cloud_vm_list")["ok"], (Value{{"instances", Value::array()}, {"max_instances", 0}}));
    inject(s.svc, kListPath, 500, "{}");
    EXPECT_EQ(s.harness.call("cloud_vm_list")["err"], "VM list request failed: HTTP 500: 500 Internal Server Error");
    inject(s.svc, kListPath, 200, "");
    EXPECT_EQ(s.harness.call("cloud_vm_list")["err"],
              "JSON parse failed: EOF while parsing a value at line 1 column 0");
    inject(s.svc, kRenamePath, 200, R"({"status":"error","message":"only the message"})");
    EXPECT_EQ(s.harness.call("cloud_vm_set_display_name", {{"vmName", "vm-a"}, {"displayName", ""}})["err"],
              "Set display name failed: unknown error");

    const auto text = log();
    EXPECT_NE(text.find("[CloudVM] Fetching VM list"), std::string::npos);
    EXPECT_NE(text.find("[CloudVM] Fetched count:2 max:2"), std::string::npos);
    EXPECT_NE(text.find("[CloudVM] Display name updated vm_name:vm-a display_name:Build box"), std::string::npos);
    EXPECT_NE(text.find("[CloudVM] VM list request failed error:HTTP 500: 500 Internal Server Error"),
              std::string::npos);
    EXPECT_NE(text.find("[CloudVM] VM list parse failed error:JSON parse failed: EOF"), std::string::npos);
    EXPECT_NE(text.find("[CloudVM] Set display name failed reason:unknown error"), std::string::npos);
}

TEST_F(CloudVms, SignedOutEveryCommandFailsAndNothingIsSent) {
    TempDir home;
    InvokeDriver out(home, s.svc.env());
    s.svc.control("/requests/clear");
    EXPECT_EQ(out.call("cloud_vm_list")["err"], "Not logged in");
    EXPECT_EQ(out.call("cloud_vm_set_display_name", {{"vmName", "a"}, {"displayName", "b"}})["err"], "Not logged in");
    EXPECT_EQ(out.call("cloud_vm_ssh_access", {{"vmName", nullptr}})["err"], "Not logged in");
    EXPECT_TRUE(out.call("cloud_vm_ssh_access", {{"vmName", 5}})["err"].get<std::string>().find("vmName") !=
                std::string::npos);
    for (const auto& r : s.svc.control_get("/requests"))
        EXPECT_FALSE(r["path"].get<std::string>().starts_with("/api/tamberly/")) << r;
    // The key step runs before the sign-in is looked at.
    EXPECT_TRUE(fs::exists(home.path() / ".local/share/orvantix-terminal/cloud-vm-identity/ssh_id_ed25519.pub"));
}

struct CloudVmSsh : CloudVms {
    void SetUp() override {
        if (auto why = SshdServer::unavailable()) GTEST_SKIP() << *why;
        CloudVms::SetUp();
        ASSERT_EQ(sshd.start(), std::nullopt);
    }
    Value machine(const std::string& name, const std::string& ip = "127.0.0.1") const {
        return {{"provider", "stand-in"},
                {"vm_id", "id-" + name},
                {"vm_name", name},
                {"public_ip", ip},
                {"status", "running"},
                {"ssh_username", sshd.user().name},
                {"created_at", "2026-01-02T03:04:05Z"}};
    }
    fs::path key_file() const {
        for (const auto& e : fs::recursive_directory_iterator(s.data_dir() / "users"))
            if (e.path().filename() == "ssh_id_ed25519" && e.path().parent_path().filename() == "cloud-vm-identity")
                return e.path();
        return {};
    }
    SshdServer sshd;
};

TEST_F(CloudVmSsh, AccessMakesTheDeviceKeyOnceRegistersItAndOpensASession) {
    add_machine(s.svc, machine("vm-a"), sshd.authorized_keys_path().string());
    add_machine(s.svc, machine("vm-b"), sshd.authorized_keys_path().string());

    auto a = s.harness.call("cloud_vm_ssh_access", {{"vmName", "vm-a"}}, 30s);
    ASSERT_TRUE(a.contains("ok")) << a;
    const auto access = a["ok"];
    EXPECT_EQ(access["vm_name"], "vm-a");
    EXPECT_EQ(access["ssh_username"], sshd.user().name);
    EXPECT_EQ(access["public_ip"], "127.0.0.1");
    const auto pub = access["ssh_public_key"].get<std::string>();
    EXPECT_TRUE(pub.starts_with("ssh-ed25519 ") && pub.ends_with(" orvantix-cloud-vm")) << pub;
    EXPECT_TRUE(access["host_key_identity"].get<std::string>().starts_with(R"(vm:"vm-a"@)"));
    EXPECT_EQ(access["host_key_identity"].get<std::string>().size(), std::string(R"(vm:"vm-a"@)").size() + 64);
    const auto key = key_file();
    ASSERT_FALSE(key.empty());
    EXPECT_EQ(access["ssh_private_key"], read_file(key));
    EXPECT_EQ(occurrences(read_file(sshd.authorized_keys_path()), pub), 1u);
    auto sent = requests_at(s.svc, kKeyPath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["body"],
              Value({{"label", "OrvTerminal-" + host_name()}, {"public_key", pub}, {"vm_name", "vm-a"}}).dump());

    // Another machine of the account: the same key pair, another host-key identity, the key not added twice.
    auto b = s.harness.call("cloud_vm_ssh_access", {{"vmName", "vm-b"}}, 30s);
    ASSERT_TRUE(b.contains("ok")) << b;
    EXPECT_EQ(b["ok"]["ssh_private_key"], access["ssh_private_key"]);
    EXPECT_EQ(b["ok"]["ssh_public_key"], pub);
    EXPECT_NE(b["ok"]["host_key_identity"], access["host_key_identity"]);
    EXPECT_EQ(occurrences(read_file(sshd.authorized_keys_path()), pub), 1u);

    // The key and the identity open a session to the machine's SSH server.
    Value args{{"sessionId", "vm"},
               {"host", access["public_ip"]},
               {"port", sshd.port()},
               {"username", access["ssh_username"]},
               {"privateKey", access["ssh_private_key"]},
               {"hostKeyIdentity", access["host_key_identity"]},
               {"cols", 80},
               {"rows", 24}};
    ASSERT_ANSWER_OK(s.harness.call("ssh_session_start", args, 30s));
    ASSERT_TRUE(wait_status_of(s.harness, "vm", "connected", 1, 20s)) << sshd.log();
    EXPECT_TRUE(s.harness.call("ssh_session_stop", {{"sessionId", "vm"}}).contains("ok"));

    // Without a name the service picks the machine, and the program looks up the one it names.
    auto any = s.harness.call("cloud_vm_ssh_access", Value::object(), 30s);
    EXPECT_EQ(any["ok"]["vm_name"], "vm-a") << any;
    EXPECT_EQ(requests_at(s.svc, kKeyPath).back()["body"],
              Value({{"label", "OrvTerminal-" + host_name()}, {"public_key", pub}}).dump());

    const auto text = log();
    EXPECT_NE(
        text.find(fmt::format("[CloudVM] Registering device key vm_name:vm-a label:OrvTerminal-{} pubkey_prefix:{}",
                              host_name(), pub.substr(0, 24))),
        std::string::npos);
    EXPECT_NE(text.find("[CloudVM] Registering device key vm_name:default"), std::string::npos);
    EXPECT_NE(
        text.find(fmt::format("[CloudVM] Device key registered vm_name:vm-a user:{} ip:127.0.0.1 fingerprint:SHA256:",
                              sshd.user().name)),
        std::string::npos);
    EXPECT_NE(text.find("result:already present"), std::string::npos);
    const auto secret = access["ssh_private_key"].get<std::string>();
    const auto body_line = secret.substr(secret.find('\n') + 1, 40);
    EXPECT_EQ(text.find(body_line), std::string::npos);
}

TEST_F(CloudVmSsh, AUserWithoutSshFolderGetsOnePrivateToThemWithTheKey) {
    // The machine's user has never had a ~/.ssh: the registration makes it 0700, as OpenSSH does.
    TempDir home;
    const auto keys = home.path() / ".ssh" / "authorized_keys";
    add_machine(s.svc, machine("vm-fresh"), keys.string());
    auto got = s.harness.call("cloud_vm_ssh_access", {{"vmName", "vm-fresh"}}, 30s);
    ASSERT_TRUE(got.contains("ok")) << got;
    struct stat st {};
    ASSERT_EQ(::stat(keys.parent_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(occurrences(read_file(keys), got["ok"]["ssh_public_key"].get<std::string>()), 1u);
}

TEST_F(CloudVmSsh, AMachineThatIsNotReadyOrChangesIsRefused) {
    add_machine(s.svc, machine("vm-a"), sshd.authorized_keys_path().string());
    add_machine(s.svc, {{"vm_name", "vm-off"}, {"status", "stopped"}, {"public_ip", "127.0.0.1"}});

    EXPECT_EQ(s.harness.call("cloud_vm_ssh_access", {{"vmName", "vm-off"}}, 30s)["err"],
              "SSH key registration failed: VM is not running");
    const auto pair = read_file(key_file());
    EXPECT_EQ(s.harness.call("cloud_vm_ssh_access", {{"vmName", "gone"}}, 30s)["err"],
              "SSH key registration failed: VM not found");

    // The registration went through, but the list shows the machine elsewhere, stopped, or not at all.
    const std::pair<std::string, std::string> lists[] = {
        {R"({"instances":[{"vm_name":"vm-a","status":"running","public_ip":"198.51.100.1"}]})",
         "VM changed while resolving SSH access; retry"},
        {R"({"instances":[{"vm_name":"vm-a","status":"stopped","public_ip":"127.0.0.1"}]})",
         "VM changed while resolving SSH access; retry"},
        {R"({"instances":[{"vm_name":"vm-a","status":"running"}]})", "VM changed while resolving SSH access; retry"},
        {R"({"instances":[]})", "VM disappeared while resolving SSH access; retry"},
    };
    for (const auto& [list, want] : lists) {
        inject(s.svc, kListPath, 200, list);
        EXPECT_EQ(s.harness.call("cloud_vm_ssh_access", {{"vmName", "vm-a"}}, 30s)["err"], want) << list;
    }
    inject(s.svc, kKeyPath, 200, R"({"status":"success","public_ip":"127.0.0.1"})");
    EXPECT_EQ(s.harness.call("cloud_vm_ssh_access", {{"vmName", "vm-a"}}, 30s)["err"],
              "VM disappeared while resolving SSH access; retry");
    inject(s.svc, kKeyPath, 200, R"({"status":"success","vm_name":"vm-a","public_ip":""})");
    EXPECT_EQ(s.harness.call("cloud_vm_ssh_access", {{"vmName", "vm-a"}}, 30s)["err"],
              "SSH key registration returned no public_ip");
    inject(s.svc, kKeyPath, 503, "upstream down");
    EXPECT_EQ(s.harness.call("cloud_vm_ssh_access", {{"vmName", "vm-a"}}, 30s)["err"],
              "SSH key registration failed: HTTP 503: 503 Service Unavailable");
    // Every failure kept the one key pair.
    EXPECT_EQ(occurrences(log(), "Registering device key"), 9u);
    EXPECT_EQ(read_file(key_file()), pair);
    const auto text = app_log(s);
    EXPECT_NE(text.find("[CloudVM] Device key registration failed status:409 error:VM is not running"),
              std::string::npos);
    EXPECT_NE(text.find("[CloudVM] Device key registration failed status:503 error:HTTP 503: 503 Service Unavailable"),
              std::string::npos);
    EXPECT_NE(text.find("[CloudVM] Device key registration refused reason:SSH key registration returned no public_ip"),
              std::string::npos);
}
