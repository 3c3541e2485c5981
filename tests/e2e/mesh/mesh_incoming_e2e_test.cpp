// Incoming mesh access through the program with the stand-in daemon and the real OpenSSH `ssh` and `sftp`:
// turning it on serves the device's SSH server behind the daemon's port-22 forward (with the device key as host
// key and only the keys it knows), turning it off clears the forward and refuses; the access policy's saves
// follow the revision rule, a policy that no longer admits a live session cuts it, and a policy file that cannot
// be read admits nobody and is left as it is. The debug information and the device list. Cycling incoming access
// gives back what it took.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <sstream>

#include "mesh_fixture.hpp"
#include "support/answers.hpp"
#include "support/process.hpp"
#include "support/process_resources.hpp"
#include "support/records.hpp"
#include "support/sshd_server.hpp"

namespace orv::testing {
namespace {

using json::Value;

// A device with the mesh on; the client keys it trusts are devices of the account at the stand-in broker, whose
// key list the enrolled device asks for every 300 ms.
struct IncomingDevice {
    explicit IncomingDevice(MeshWorld& w)
        : svc(w.svc),
          device(w.svc, w.network(), Value::object(), {{"ORVTERMINAL_TEST_MESH_AUTHORITY_PERIOD_MS", "300"}}) {}
    DevService& svc;
    MeshDevice device;
    TempDir keys;

    std::string account() {
        auto policy = device.call("mesh_get_ssh_access_policy");
        return policy["ok"]["ownerTarselId"].get<std::string>();
    }
    // The broker lists the clients' keys; true once this device has asked for the list twice since.
    bool trust(const std::vector<TestKeyPair>& clients) {
        const auto owner = account();
        int n = 0;
        for (const auto& c : clients)
            svc.control("/mesh/device", Value{{"account", owner},
                                              {"id", std::string(39, 'c') + std::to_string(++n)},
                                              {"ssh_public_key", c.public_line}}
                                            .dump());
        const auto since = heartbeats(owner);
        return eventually([&] { return heartbeats(owner) >= since + 2; }, 20s);
    }
    std::uint64_t heartbeats(const std::string& owner) {
        std::uint64_t total = 0;
        const auto state = svc.control_get("/mesh/state?account=" + owner);
        for (const auto& [id, d] : state["devices"].items()) total += d.value("heartbeats", std::uint64_t{0});
        return total;
    }
    std::uint16_t tailnet22() const {
        auto text = read_file(device.mesh_state() / "standin-tailnet22.port");
        return text.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(text));
    }
    // This device's own host record as the stand-in's cloud sync holds it.
    Value cloud_self() {
        const auto host_id = read_file(device.mesh_state() / "host_id");
        auto hosts = svc.control_get("/state?account=" + account())["records"]["hosts"];
        return hosts.contains(host_id) ? hosts[host_id] : Value();
    }
    fs::path policy_file() const { return device.mesh_state().parent_path() / "mesh-ssh-access.json"; }
    Value incoming(bool accept) { return device.call("mesh_set_accepting_incoming", {{"accept", accept}}); }

    std::vector<std::string> options(const TestKeyPair& key, std::uint16_t port) const {
        return {"-F", "/dev/null",
                "-p", std::to_string(port),
                "-i", key.private_path.string(),
                "-o", "IdentitiesOnly=yes",
                "-o", "IdentityAgent=none",
                "-o", "BatchMode=yes",
                "-o", "UserKnownHostsFile=" + (keys.path() / "known_hosts").string(),
                "-o", "StrictHostKeyChecking=accept-new",
                "-o", "LogLevel=ERROR",
                "-o", "ConnectTimeout=10"};
    }
    ProcessResult ssh(const TestKeyPair& key, const std::string& command, std::uint16_t port = 0) const {
        ProcessOptions o;
        o.args = options(key, port ? port : tailnet22());
        o.args.insert(o.args.end(), {"mesh@127.0.0.1", command});
        o.timeout = 60s;
        return run_process("/usr/bin/ssh", o);
    }
    ProcessResult sftp(const TestKeyPair& key, const std::string& batch) const {
        ProcessOptions o;
        auto opts = options(key, tailnet22());
        opts[2] = "-P";  // sftp names the port with a capital letter
        o.args = opts;
        o.args.insert(o.args.end(), {"-b", "-", "mesh@127.0.0.1"});
        o.input = batch;
        o.timeout = 60s;
        return run_process("/usr/bin/sftp", o);
    }
};

std::string fingerprint_of(const TestKeyPair& key) {
    ProcessOptions o;
    o.args = {"-l", "-E", "sha256", "-f", key.private_path.string() + ".pub"};
    auto r = run_process("/usr/bin/ssh-keygen", o);
    std::istringstream in(r.out);
    std::string bits, fp;
    in >> bits >> fp;
    return fp;
}

Value policy(const std::string& owner, std::uint64_t revision, bool enabled, const std::vector<TestKeyPair>& keys) {
    Value devices = Value::array();
    int n = 0;
    for (const auto& k : keys) {
        ++n;
        devices.push_back({{"hostId", "host-" + std::to_string(n)},
                           {"label", "Device " + std::to_string(n)},
                           {"address", "100.64.0." + std::to_string(10 + n)},
                           {"fingerprint", fingerprint_of(k)}});
    }
    return {{"ownerTarselId", owner}, {"revision", revision}, {"enabled", enabled}, {"allowedDevices", devices}};
}

TEST(MeshIncomingE2e, OnLetsSshAndSftpInThroughThePort22ForwardAndOffClearsItAndRefuses) {
    MeshWorld w;
    IncomingDevice a(w);
    ASSERT_TRUE(a.device.account);
    EXPECT_EQ(a.incoming(true)["err"], "mesh is not enabled");
    // Off while disabled answers the status; both clean-up failures are only logged.
    auto off_disabled = a.incoming(false);
    ASSERT_TRUE(off_disabled.contains("ok")) << off_disabled.dump();
    EXPECT_EQ(off_disabled["ok"]["acceptingIncoming"], false);
    EXPECT_NE(a.device.log().find("[Mesh] ssh_server stop failed (non-fatal) err:server is not running"),
              std::string::npos);
    ASSERT_TRUE(a.device.enable("alpha"));
    auto client = make_key_pair(a.keys.path(), "client", "ed25519");
    auto stranger = make_key_pair(a.keys.path(), "stranger", "ed25519");
    ASSERT_TRUE(a.trust({client}));

    auto on = a.incoming(true);
    ASSERT_TRUE(on.contains("ok")) << on.dump() << a.device.log();
    EXPECT_EQ(on["ok"]["acceptingIncoming"], true);
    EXPECT_EQ(on["ok"]["serving"], true);
    EXPECT_EQ(on["ok"]["serveFailing"], false);
    ASSERT_GT(a.tailnet22(), 0);
    const auto log = a.device.log();
    auto bound_at = log.find("[Mesh] ssh_server bound:127.0.0.1:");
    ASSERT_NE(bound_at, std::string::npos);
    const std::string bound_line = "[Mesh] ssh_server bound:";
    const auto bound_from = bound_at + bound_line.size();
    const auto bound = log.substr(bound_from, log.find('\n', bound_at) - bound_from);
    EXPECT_NE(log.find("[MeshLocalAPI] set_tcp_forward tailnet:22 → " + bound), std::string::npos);
    EXPECT_NE(log.find("[Mesh] set_accepting_incoming accept:true"), std::string::npos);
    const auto reqs = a.device.requests();
    EXPECT_NE(reqs.back().find(R"({"TCP":{"22":{"TCPForward":")" + bound + R"("}}})"), std::string::npos)
        << reqs.back();

    // A shell command, with the device key as the host key.
    auto hello = a.ssh(client, "echo over-the-mesh");
    EXPECT_EQ(hello.exit_code, 0) << hello.err << a.device.log();
    EXPECT_EQ(hello.out, "over-the-mesh\n");
    const auto pub = read_file(a.device.mesh_state() / "ssh_id_ed25519.pub");
    const auto known = read_file(a.keys.path() / "known_hosts");
    EXPECT_NE(known.find(pub.substr(0, pub.find(' ', pub.find(' ') + 1))), std::string::npos) << known;
    // A key the device does not know is refused.
    EXPECT_EQ(a.ssh(stranger, "true").exit_code, 255);

    // SFTP: a file put and read back, landing in the program's home.
    write_file(a.keys.path() / "up.txt", "sent over sftp\n");
    auto put = a.sftp(client, "put " + (a.keys.path() / "up.txt").string() + " mesh-upload.txt\nls -l\n");
    EXPECT_EQ(put.exit_code, 0) << put.err;
    EXPECT_NE(put.out.find("mesh-upload.txt"), std::string::npos) << put.out;
    EXPECT_EQ(read_file(a.device.home.path() / "mesh-upload.txt"), "sent over sftp\n");

    // A second "on" keeps the first listener and says so.
    auto again = a.incoming(true);
    EXPECT_EQ(again["err"], "registration with control server failed: server already running on " + bound);
    EXPECT_EQ(a.ssh(client, "echo still").out, "still\n");

    // Off: no forward, no listener, refused.
    const auto port = a.tailnet22();
    auto off = a.incoming(false);
    ASSERT_TRUE(off.contains("ok")) << off.dump();
    EXPECT_EQ(off["ok"]["acceptingIncoming"], false);
    EXPECT_EQ(off["ok"]["serving"], false);
    EXPECT_EQ(a.tailnet22(), 0);
    EXPECT_NE(a.device.requests().back().find(R"({"TCP":{}})"), std::string::npos) << a.device.requests().back();
    EXPECT_EQ(a.ssh(client, "true", port).exit_code, 255);
    const auto bound_port = static_cast<std::uint16_t>(std::stoi(bound.substr(bound.find(':') + 1)));
    EXPECT_EQ(a.ssh(client, "true", bound_port).exit_code, 255);

    // On again after off serves on a fresh forward; disabling the mesh clears the flag.
    ASSERT_TRUE(a.incoming(true).contains("ok"));
    EXPECT_EQ(a.ssh(client, "echo back").out, "back\n");
    ASSERT_TRUE(a.device.call("mesh_disable").contains("ok"));
    EXPECT_EQ(a.device.status()["acceptingIncoming"], false);
}

// Each switch republishes the self record at once: peers read whether this device accepts and serves.
TEST(MeshIncomingE2e, TheSelfRecordCarriesTheAcceptingAndServingStateAfterEachSwitch) {
    MeshWorld w;
    IncomingDevice a(w);
    ASSERT_TRUE(a.device.account);
    ASSERT_TRUE(a.device.enable("alpha"));
    auto before = a.cloud_self();
    ASSERT_TRUE(before.is_object()) << a.device.log();
    EXPECT_EQ(before["extra"]["mesh_accepting_incoming"], false);
    EXPECT_EQ(before["extra"]["mesh_serving"], false);
    for (bool accept : {true, false, true}) {
        SCOPED_TRACE(accept);
        // The answer comes after the publication: the record already shows the switch.
        ASSERT_TRUE(a.incoming(accept).contains("ok")) << a.device.log();
        auto self = a.cloud_self();
        ASSERT_TRUE(self.is_object());
        EXPECT_EQ(self["extra"]["mesh_accepting_incoming"], accept);
        EXPECT_EQ(self["extra"]["mesh_serving"], accept);
    }
    const auto log = a.device.log();
    EXPECT_NE(log.find("[Mesh] self-host upserted to cloud sync serving:true"), std::string::npos);
    EXPECT_NE(log.find("[Mesh] self-host upserted to cloud sync serving:false"), std::string::npos);
}

TEST(MeshIncomingE2e, PolicySavesFollowTheRevisionAndAPolicyThatDropsALiveSessionCutsIt) {
    MeshWorld w;
    IncomingDevice a(w);
    ASSERT_TRUE(a.device.account);
    ASSERT_TRUE(a.device.enable("alpha"));
    auto one = make_key_pair(a.keys.path(), "one", "ed25519");
    auto two = make_key_pair(a.keys.path(), "two", "ed25519");
    ASSERT_TRUE(a.trust({one, two}));
    const auto owner = a.account();

    auto stored = a.device.call("mesh_get_ssh_access_policy");
    // (The harness hands answers over with sorted keys; their order is the unit tests' matter.)
    EXPECT_EQ(stored["ok"], policy(owner, 0, false, {}));
    ASSERT_TRUE(a.incoming(true).contains("ok")) << a.device.log();

    // A live session of key one, waiting.
    auto live = std::async(std::launch::async, [&] { return a.ssh(one, "echo ready; sleep 60"); });
    ASSERT_TRUE(wait_for([&] { return a.device.log().find("[MeshSSH] auth ok") != std::string::npos; }));

    // Only key two from now on: the first save carries revision 0 and stores 1, and the live session ends.
    auto saved = a.device.call("mesh_set_ssh_access_policy", {{"policy", policy(owner, 0, true, {two})}});
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
    EXPECT_EQ(saved["ok"]["revision"], 1);
    EXPECT_EQ(live.wait_for(20s), std::future_status::ready);
    EXPECT_NE(live.get().exit_code, 0);
    EXPECT_NE(a.device.log().find("revoked_sessions:1"), std::string::npos);
    EXPECT_EQ(a.ssh(one, "true").exit_code, 255);
    EXPECT_EQ(a.ssh(two, "echo two").out, "two\n");
    EXPECT_EQ(Value::parse(read_file(a.policy_file())), Value({{"version", 1}, {"policy", saved["ok"]}}));
    EXPECT_TRUE(read_file(a.policy_file()).starts_with(R"({"version":1,"policy":{"ownerTarselId":")"));

    // A save over an older revision, from another owner, or breaking a rule stores nothing.
    const auto file = read_file(a.policy_file());
    EXPECT_EQ(a.device.call("mesh_set_ssh_access_policy", {{"policy", policy(owner, 0, false, {})}})["err"],
              "Mesh SSH access policy: Policy changed. Reload before saving.");
    EXPECT_EQ(a.device.call("mesh_set_ssh_access_policy", {{"policy", policy("someone-else", 1, false, {})}})["err"],
              "Mesh account changed or is not signed in");
    EXPECT_EQ(a.device.call("mesh_set_ssh_access_policy", {{"policy", policy(owner, 1, true, {two, two})}})["err"],
              "Mesh SSH access policy: Invalid or duplicate SSH fingerprint");
    auto unknown = policy(owner, 1, false, {});
    unknown["note"] = "x";
    EXPECT_EQ(a.device.call("mesh_set_ssh_access_policy", {{"policy", unknown}})["err"],
              "unknown field `note`, expected one of `ownerTarselId`, `revision`, `enabled`, `allowedDevices`");
    EXPECT_EQ(read_file(a.policy_file()), file);

    // Everyone of the account again (revision 1 stores 2).
    auto open = a.device.call("mesh_set_ssh_access_policy", {{"policy", policy(owner, 1, false, {two})}});
    ASSERT_TRUE(open.contains("ok")) << open.dump();
    EXPECT_EQ(open["ok"]["revision"], 2);
    EXPECT_EQ(a.ssh(one, "echo one").out, "one\n");

    // A file that cannot be read admits nobody and stays as it is, through reads, saves and re-arming.
    const std::string broken = R"({"version":1,"version":1,"policy":{}})";
    write_file(a.policy_file(), broken);
    auto read = a.device.call("mesh_get_ssh_access_policy");
    EXPECT_TRUE(read["err"].get<std::string>().starts_with("Mesh SSH access policy: duplicate field `version`"))
        << read.dump();
    EXPECT_EQ(a.ssh(one, "true").exit_code, 255);
    EXPECT_TRUE(a.device.call("mesh_set_ssh_access_policy", {{"policy", policy(owner, 2, false, {})}})["err"]
                    .get<std::string>()
                    .starts_with("Mesh SSH access policy: duplicate field"));
    ASSERT_TRUE(a.incoming(false).contains("ok"));
    auto rearm = a.incoming(true);
    EXPECT_TRUE(rearm["err"].get<std::string>().starts_with("Mesh SSH access policy: duplicate field")) << rearm;
    EXPECT_EQ(a.tailnet22(), 0);
    EXPECT_EQ(a.device.status()["acceptingIncoming"], false);
    EXPECT_EQ(read_file(a.policy_file()), broken);
    // Once the user removes it, the default (everyone) holds again.
    fs::remove(a.policy_file());
    ASSERT_TRUE(a.incoming(true).contains("ok"));
    EXPECT_EQ(a.ssh(one, "echo one").out, "one\n");
}

TEST(MeshIncomingE2e, DebugInfoAndTheDeviceListOfTheRunningMesh) {
    MeshWorld w;
    IncomingDevice a(w);
    ASSERT_TRUE(a.device.account);
    EXPECT_TRUE(a.device.call("mesh_debug_info")["ok"].is_null());
    EXPECT_EQ(a.device.call("mesh_list_ssh_access_devices")["ok"], Value::array());
    ASSERT_TRUE(a.device.enable("alpha"));
    auto info = a.device.call("mesh_debug_info");
    ASSERT_TRUE(info.contains("ok")) << info.dump();
    const auto control = a.device.call("mesh_broker_status")["ok"]["login_server"].get<std::string>();

    // The devices a policy can name: the account's mesh hosts with a readable key, by label then id, without
    // this device's own record, another account's, a platform record or an unreadable key.
    const auto owner = a.account();
    auto key_b = make_key_pair(a.keys.path(), "b", "ed25519");
    auto key_c = make_key_pair(a.keys.path(), "c", "ed25519");
    // This device's own record, published when the mesh came on under the id its file holds.
    ASSERT_FALSE(read_file(a.device.mesh_state() / "host_id").empty());
    auto add = [&](const std::string& id, const std::string& label, const std::string& account, const std::string& key,
                   const std::string& type = "orvantix-mesh") {
        auto h = host_record(id);
        h["label"] = label;
        h["address"] = "100.64.0.9";
        h["hostType"] = type;
        h["extra"] = {{"host_type", type}, {"mesh_owner_tarsel", account}, {"mesh_pubkey", key}};
        auto made = a.device.call("hosts_create", {{"host", h}});
        ASSERT_TRUE(made.contains("ok")) << made.dump();
    };
    add("d2", "Beta", owner, key_c.public_line);
    add("d1", "Beta", owner, "  " + key_b.public_line + "\n");
    add("d3", "Gamma", "someone-else", key_b.public_line);
    add("d4", "Delta", owner, key_b.public_line, "orvantix-platform");
    add("d5", "Epsilon", owner, "ssh-ed25519 not-base64");
    auto listed = a.device.call("mesh_list_ssh_access_devices");
    ASSERT_TRUE(listed.contains("ok")) << listed.dump();
    EXPECT_EQ(
        listed["ok"],
        Value::array(
            {{{"hostId", "d1"}, {"label", "Beta"}, {"address", "100.64.0.9"}, {"fingerprint", fingerprint_of(key_b)}},
             {{"hostId", "d2"},
              {"label", "Beta"},
              {"address", "100.64.0.9"},
              {"fingerprint", fingerprint_of(key_c)}}}));

    const Value frankfurt = {
        {"regionId", 1}, {"regionCode", "fra"}, {"regionName", "Frankfurt"}, {"hostName", "derp1.mesh.test"}};
    EXPECT_EQ(info["ok"], Value({{"tailscaledVersion", "1.86.4"},
                                 {"controlUrl", control},
                                 {"currentDerpRegion", frankfurt},
                                 {"derpRegions", Value::array({frankfurt})}}));
}

// The process's open descriptors without its connections to the web service, which the HTTP client keeps open
// for reuse (one per worker thread that made a request), each with the two wake-up sockets of its handle.
std::size_t fds_but_service_connections(pid_t pid, const DevService& svc) {
    const auto to = svc.connect_to();
    const auto port = static_cast<unsigned>(std::stoul(to.substr(to.rfind(':') + 1)));
    std::set<std::string> service_inodes;
    std::istringstream table(read_file("/proc/net/tcp") + read_file("/proc/net/tcp6"));
    for (std::string line; std::getline(table, line);) {
        std::istringstream f(line);
        std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
        if (!(f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
        const auto colon = remote.rfind(':');
        if (colon == std::string::npos) continue;
        if (std::stoul(remote.substr(colon + 1), nullptr, 16) == port) service_inodes.insert(inode);
    }
    std::size_t n = 0, service = 0;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code ec;
        const auto target = fs::read_symlink(e.path(), ec).string();
        if (target.starts_with("socket:[") && service_inodes.contains(target.substr(8, target.size() - 9))) {
            ++service;
            continue;
        }
        ++n;
    }
    return n - std::min(n, 2 * service);
}

TEST(MeshIncomingE2e, CyclingIncomingAccessGivesBackDescriptorsAndThreads) {
    MeshWorld w;
    IncomingDevice a(w);
    ASSERT_TRUE(a.device.account);
    ASSERT_TRUE(a.device.enable("alpha"));
    auto client = make_key_pair(a.keys.path(), "client", "ed25519");
    ASSERT_TRUE(a.trust({client}));
    auto cycle = [&] {
        ASSERT_TRUE(a.incoming(true).contains("ok")) << a.device.log();
        ASSERT_EQ(a.ssh(client, "echo hi").out, "hi\n");
        ASSERT_TRUE(a.incoming(false).contains("ok"));
    };
    const pid_t pid = a.device.harness->pid();
    for (int i = 0; i < 3; ++i) cycle();
    const auto fds = fds_but_service_connections(pid, w.svc);
    const auto threads = thread_count(pid);
    for (int i = 0; i < 12; ++i) cycle();
    EXPECT_LE(fds_but_service_connections(pid, w.svc), fds + 2);
    EXPECT_LE(thread_count(pid), threads + 2);
}

}  // namespace
}  // namespace orv::testing
