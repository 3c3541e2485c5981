// Mesh host rows and the fingerprints of their keys, checked against ssh-keygen.
#include "db_fixture.hpp"

namespace orv::testing {
namespace {

using json::Value;

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
}

// A fresh key pair made by ssh-keygen: the public key line and what `ssh-keygen -lf` prints as its SHA-256
// fingerprint.
struct KeyPair {
    std::string public_line;
    std::string fingerprint;
};

KeyPair make_key(const TempDir& dir, const std::string& type, const std::string& name) {
    auto path = (dir / name).string();
    run("ssh-keygen -q -t " + type + " -N '' -C 'device " + name + "' -f '" + path + "'");
    KeyPair k;
    k.public_line = read_file(path + ".pub");
    auto listed = run("ssh-keygen -lf '" + path + ".pub'");
    auto start = listed.find("SHA256:");
    k.fingerprint = listed.substr(start, listed.find(' ', start) - start);
    return k;
}

class MeshTest : public DbTest {
protected:
    void add(const std::string& id, const std::string& label, const std::string& column_type, const Value& extra,
             int sync_status = 0) {
        auto extra_text = extra.is_null() ? std::string("NULL") : "'" + json::compact(extra) + "'";
        exec_sql(db(),
                 "INSERT INTO hosts(id,label,address,created_at,updated_at,host_type,sync_status,extra) VALUES('" + id +
                     "','" + label + "','100.64.0." + std::to_string(++n_) + "',1,1,'" + column_type + "'," +
                     std::to_string(sync_status) + "," + extra_text + ")");
    }
    static Value device(const std::string& owner, const std::string& key, const char* type = "orvantix-mesh") {
        Value v = {{"mesh_owner_tarsel", owner}, {"mesh_pubkey", key}};
        if (type) v["host_type"] = type;
        return v;
    }
    int n_ = 0;
};

TEST_F(MeshTest, FingerprintsEqualWhatSshKeygenPrints) {
    for (auto type : {"ed25519", "ecdsa", "rsa"}) {
        auto key = make_key(dir_, type, std::string("k-") + type);
        ASSERT_TRUE(key.fingerprint.starts_with("SHA256:")) << type;
        // The stored key keeps ssh-keygen's trailing newline; it is trimmed before parsing.
        EXPECT_EQ(database::openssh_fingerprint(key.public_line), key.fingerprint) << type;
        EXPECT_EQ(database::openssh_fingerprint("  " + key.public_line + " \n"), key.fingerprint) << type;
    }
    auto key = make_key(dir_, "ed25519", "k2");
    auto blob = key.public_line.substr(key.public_line.find(' ') + 1);
    EXPECT_EQ(database::openssh_fingerprint("ssh-rsa " + blob), std::nullopt);  // blob says ed25519
    EXPECT_EQ(database::openssh_fingerprint("ssh-ed25519 AAAA"), std::nullopt);
    EXPECT_EQ(database::openssh_fingerprint("not a key"), std::nullopt);
    EXPECT_EQ(database::openssh_fingerprint(""), std::nullopt);
}

TEST_F(MeshTest, DevicesOfTheOwnerWithTheirFingerprints) {
    auto a = make_key(dir_, "ed25519", "a");
    auto b = make_key(dir_, "ed25519", "b");
    add("mesh-2", "Laptop", "orvantix-mesh", device("me", a.public_line));
    add("mesh-1", "Laptop", "orvantix-mesh", device("me", b.public_line));
    add("by-extra", "Desk", "ssh", device("me", a.public_line));
    add("platform-extra", "P1", "orvantix-mesh", device("me", a.public_line, "orvantix-platform"));
    add("platform-col", "P2", "orvantix-platform", device("me", a.public_line));
    add("other-owner", "Other", "orvantix-mesh", device("you", a.public_line));
    add("no-owner", "NoOwner", "orvantix-mesh", Value{{"mesh_pubkey", a.public_line}});
    add("owner-number", "Num", "orvantix-mesh", Value{{"mesh_pubkey", a.public_line}, {"mesh_owner_tarsel", 7}});
    add("bad-key", "Bad", "orvantix-mesh", device("me", "ssh-ed25519 notbase64!"));
    add("plain-ssh", "Plain", "ssh", device("me", a.public_line, nullptr));
    add("deleted", "Gone", "orvantix-mesh", device("me", a.public_line), 2);
    add("held-delete", "Gone2", "orvantix-mesh", device("me", a.public_line), 4);
    add("held-upsert", "Zeta", "orvantix-mesh", device("me", a.public_line), 3);
    exec_sql(db(),
             "INSERT INTO hosts(id,label,address,created_at,updated_at,extra) "
             "VALUES('broken','B','a',1,1,'{\"mesh_pubkey\": oops')");

    auto devices = db().list_mesh_hosts("me");
    ASSERT_TRUE(devices.has_value()) << devices.error();
    std::vector<std::string> ids;
    for (auto& d : *devices) ids.push_back(d.host_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"by-extra", "mesh-1", "mesh-2", "held-upsert"}));
    EXPECT_EQ(devices->at(1).fingerprint, b.fingerprint);
    EXPECT_EQ(devices->at(2).fingerprint, a.fingerprint);
    EXPECT_EQ(json::compact(mesh_device_json(devices->at(1))),
              R"({"hostId":"mesh-1","label":"Laptop","address":"100.64.0.2","fingerprint":")" + b.fingerprint + "\"}");

    // A row whose columns cannot be read ends the call with the error.
    exec_sql(db(), "UPDATE hosts SET label=CAST('x' AS BLOB) WHERE id='mesh-1'");
    EXPECT_FALSE(db().list_mesh_hosts("me").has_value());
}

TEST_F(MeshTest, KeysForTheMeshServerIncludePlatformRecordsSeparately) {
    add("d1", "D1", "orvantix-mesh", device("me", "ssh-ed25519 AAAA keep\n"));
    Value opted = device("me", "ssh-ed25519 BBBB");
    opted["platform_opt_out"] = true;
    add("d2", "D2", "ssh", opted);
    Value platform = device("me", "ssh-ed25519 PPPP", "orvantix-platform");
    platform["platform_opt_out"] = true;
    add("p1", "P", "orvantix-mesh", platform);
    add("x", "X", "orvantix-mesh", device("you", "ssh-ed25519 CCCC"));
    add("gone", "G", "orvantix-mesh", device("me", "ssh-ed25519 DDDD"), 2);
    add("held", "H", "orvantix-mesh", device("me", "ssh-ed25519 EEEE"), 3);

    auto r = db().list_mesh_host_extras("me");
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->devices.size(), 3u);
    std::map<std::string, MeshHostKey> by_id;
    for (auto& k : r->devices) by_id[k.host_id] = k;
    EXPECT_EQ(by_id["d1"].pubkey, "ssh-ed25519 AAAA keep\n");  // not trimmed, not parsed
    EXPECT_FALSE(by_id["d1"].platform_opt_out);
    EXPECT_TRUE(by_id["d2"].platform_opt_out);
    EXPECT_TRUE(by_id.contains("held"));
    EXPECT_EQ(r->platform_keys, (std::vector<std::string>{"ssh-ed25519 PPPP"}));
}

TEST_F(MeshTest, StaleMeshRows) {
    add("mesh-a", "A", "ssh", Value(nullptr));
    add("MESH-b", "B", "ssh", Value(nullptr));
    add("mesh-c", "C", "orvantix-mesh", Value(nullptr));
    add("my-mesh-d", "D", "ssh", Value(nullptr));
    add("mesh-e", "E", "ssh", Value(nullptr), 3);
    add("mesh-f", "F", "ssh", Value(nullptr), 1);
    auto ids = db().stale_mesh_host_ids();
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ(std::set<std::string>(ids->begin(), ids->end()), (std::set<std::string>{"mesh-a", "MESH-b", "mesh-f"}));
}

}  // namespace
}  // namespace orv::testing
