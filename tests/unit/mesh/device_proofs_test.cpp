// The saved enrolment record's checks and the signed device proofs: each message's bytes against a fixture
// built here, each signature verified with libsodium.
#include <gtest/gtest.h>
#include <sodium.h>

#include "services/mesh/device_proofs.hpp"
#include "services/mesh/enrollment_record.hpp"
#include "services/mesh_ssh/identity.hpp"
#include "support/temp_dir.hpp"

namespace orv::testing {
namespace {

using namespace mesh_ssh;
using namespace mesh_service;

// The "privkey:" prefix takes 8 characters and the 64 hex digits after it encode 32 bytes, 72
// characters in all. The offsets 8 and 71 used on this text further down depend on that layout.
constexpr const char* kMachineKey = "privkey:0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

std::string b64(const std::string& s) { return keytext::base64(s); }

// Takes the public key from the OpenSSH line, not from the code under test's own key handling.
// "ssh-ed25519 " is 12 characters long, so the base64 blob runs from offset 12 to the next space,
// or to the end of the line when no comment follows. The signature must be 64 bytes because
// libsodium gets no length for it and reads that many.
bool verifies(const DeviceIdentity& id, const std::string& message, const std::string& sig_b64) {
    auto sig = keytext::base64_decode(sig_b64);
    auto line = id.public_openssh;
    auto blob = keytext::base64_decode(line.substr(12, line.find(' ', 12) - 12));
    if (!sig || !blob || sig->size() != 64) return false;
    // The blob is a length-prefixed type name followed by a length-prefixed key, 4 + 11 + 4 + 32 =
    // 51 bytes, so its last 32 bytes are the raw Ed25519 key.
    auto pk = blob->substr(blob->size() - 32);
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                       reinterpret_cast<const unsigned char*>(pk.data())) == 0;
}

// A temporary folder with a real identity and a record that names the same public key, so the
// account and key checks pass for "acct-1" unless a test changes the files. The counter is text
// because it is spliced into the JSON unquoted, as a number.
struct Enrolled {
    TempDir dir;
    DeviceIdentity id;
    Enrolled(const std::string& counter = "0") {
        auto made = identity::ensure_identity(dir.path(), identity::kMeshKeyComment);
        EXPECT_TRUE(made);
        id = *made;
        write_file(dir / "enrollment.json", R"({"account":"acct-1","counter":)" + counter +
                                                R"(,"cursor":0,"device_id":"dev-9","ssh_public_key":)" +
                                                json::Value(id.public_openssh).dump() + "}");
    }
};

TEST(MeshDeviceProofs, ValidationProofSignsTheThreeLineMessage) {
    Enrolled e;
    ASSERT_EQ(kValidationLabel.size(), 25u);
    auto proof = saved_device_proof(e.dir.path(), "acct-1");
    ASSERT_TRUE(proof) << proof.error().display();
    EXPECT_EQ(proof->first, "dev-9");
    // The message is spelled out here instead of being built from kValidationLabel, so a changed
    // label fails the test. The lines are joined by newlines and none follows the device id.
    EXPECT_TRUE(verifies(e.id, "orvantix-mesh-validate-v1\nacct-1\ndev-9", proof->second));

    auto other = saved_device_proof(e.dir.path(), "acct-2");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().display(),
              "registration with control server failed: Saved Mesh enrollment does not match this account or SSH key; "
              "reset the Mesh identity to enroll again");
    // The account and the key still match in this record and only the device id is gone, so the
    // call gets past the mismatch error above and fails on the id.
    write_file(e.dir / "enrollment.json",
               R"({"account":"acct-1","ssh_public_key":)" + json::Value(e.id.public_openssh).dump() + "}");
    EXPECT_EQ(saved_device_proof(e.dir.path(), "acct-1").error().display(),
              "registration with control server failed: Missing saved Mesh device id");
}

TEST(MeshDeviceProofs, HeartbeatProofCarriesTheNextCounterAndTheBodyDigest) {
    Enrolled e("41");
    ASSERT_EQ(kDeviceLabel.size(), 23u);
    EXPECT_EQ(heartbeat_body(false, false), R"({"platform_opt_out":false,"serving":false})");
    EXPECT_EQ(heartbeat_body(false, false).size(), 42u);
    EXPECT_EQ(heartbeat_body(true, false), R"({"platform_opt_out":false,"serving":true})");
    // Both rounds use the same folder, and each call saves the counter it used: the stored 41
    // gives 42 in the first round and 43 in the second.
    for (auto [serving, opt_out, counter] : {std::tuple{true, false, 42}, {false, true, 43}}) {
        auto proof = heartbeat_proof(e.dir.path(), "acct-1", serving, opt_out);
        ASSERT_TRUE(proof) << proof.error().display();
        // The signature is copied from the proof itself, so this comparison pins the other fields,
        // their order and the counter; the signature is verified separately below.
        EXPECT_EQ(proof->dump(), json::Ordered({{"device_id", "dev-9"},
                                                {"counter", counter},
                                                {"signature", (*proof)["signature"]},
                                                {"serving", serving},
                                                {"platform_opt_out", opt_out}})
                                     .dump());
        EXPECT_TRUE((*proof)["counter"].is_number_integer());
        // The signed body puts platform_opt_out before serving, the reverse of the proof's own
        // order. The digest covers exact bytes, so swapping the two would break the signature.
        std::string body = std::string(R"({"platform_opt_out":)") + (opt_out ? "true" : "false") + R"(,"serving":)" +
                           (serving ? "true" : "false") + "}";
        unsigned char digest[32];
        crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(body.data()), body.size());
        const auto message = "orvantix-mesh-device-v1\nacct-1\ndev-9\n" + std::to_string(counter) +
                             "\nheartbeat:" + keytext::hex_lower(digest, 32);
        EXPECT_TRUE(verifies(e.id, message, (*proof)["signature"].get<std::string>()));
    }
    // A key that no longer decodes: the counter is used up and the heartbeat is refused.
    write_file(e.dir / "ssh_id_ed25519", "broken");
    auto refused = heartbeat_proof(e.dir.path(), "acct-1", false, false);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().display().starts_with("authority rejected: ssh-key: ")) << refused.error().display();
    // The two rounds above left 43 in the record. Finding 44 after a refused call shows that the
    // counter is saved even when signing fails, so a number is not handed out twice.
    EXPECT_NE(read_file(e.dir / "enrollment.json").find("\"counter\":44"), std::string::npos);
    EXPECT_TRUE(saved_device_proof(e.dir.path(), "acct-1")
                    .error()
                    .display()
                    .starts_with("registration with control server failed: ssh-key: "));
}

TEST(MeshDeviceProofs, SavedNetworkKeyAndMachineKeyDigest) {
    Enrolled e;
    const auto folder = e.dir.path();
    const auto bad =
        "registration with control server failed: Saved Mesh network key is missing or invalid; reset "
        "the Mesh identity to enroll again";
    // The folder has an enrolment record but no daemon state file yet, which counts as a missing
    // network key.
    EXPECT_EQ(check_saved_network_key(folder, "acct-1").error().display(), bad);
    auto machine = keytext::machine_public_key(kMachineKey);
    ASSERT_TRUE(machine);
    unsigned char pub[32];
    auto priv = keytext::hex_decode(std::string_view(kMachineKey).substr(8));
    crypto_scalarmult_curve25519_base(pub, priv->data());
    // The digest is taken over the text "mkey:" plus lower-case hex, not over the 32 raw bytes.
    const auto expected = keytext::sha256_hex("mkey:" + keytext::hex_lower(pub, 32));
    std::string upper = kMachineKey;
    // Only the digits after the prefix change case. They decode to the same bytes, so both
    // spellings must give the same digest.
    std::transform(upper.begin() + 8, upper.end(), upper.begin() + 8, ::toupper);
    for (const auto& key : {std::string(kMachineKey), upper}) {
        write_file(e.dir / "tailscaled.state", R"({"_machinekey":")" + b64(key) + R"("})");
        EXPECT_EQ(machine_key_sha256(folder), expected);
        EXPECT_TRUE(check_saved_network_key(folder, "acct-1"));
    }
    // One digit too few (71 characters), one too many (73), and a misspelt prefix padded with a
    // digit back to 72 characters, which a check of the length alone would accept.
    for (const auto& broken : {std::string(kMachineKey).substr(0, 71), std::string(kMachineKey) + "0",
                               "prvkey:" + std::string(kMachineKey).substr(8) + "0"}) {
        write_file(e.dir / "tailscaled.state", R"({"_machinekey":")" + b64(broken) + R"("})");
        EXPECT_FALSE(machine_key_sha256(folder)) << broken;
        EXPECT_EQ(check_saved_network_key(folder, "acct-1").error().display(), bad);
    }
    write_file(e.dir / "tailscaled.state", R"({"_machinekey":"not base64!"})");
    EXPECT_FALSE(machine_key_sha256(folder));

    TempDir empty;
    // With neither a record nor a state file there is nothing to contradict, so the check
    // succeeds. It must not create an identity as a side effect, which the next line confirms.
    EXPECT_TRUE(check_saved_network_key(empty.path(), "acct-1"));
    EXPECT_FALSE(std::filesystem::exists(empty / "ssh_id_ed25519"));
    write_file(empty / "enrollment.json", "{\"account\":");
    auto truncated = check_saved_enrollment(empty.path(), "acct-1", e.id);
    ASSERT_FALSE(truncated);
    EXPECT_TRUE(truncated.error().display().starts_with(
        "registration with control server failed: Invalid saved Mesh enrollment: "));
    std::filesystem::remove(empty / "enrollment.json");
    // Unlike the network key check, which accepted this folder when it was empty, the enrolment
    // check treats an absent record as an error.
    EXPECT_TRUE(check_saved_enrollment(empty.path(), "acct-1", e.id).error().display().starts_with("IO error: "));
    EXPECT_EQ(enrollment_record_text("a", "d", "k"),
              R"({"account":"a","counter":0,"cursor":0,"device_id":"d","ssh_public_key":"k"})");
}

TEST(MeshDeviceProofs, NetworkBindingProofReadsTheDaemonStateFile) {
    Enrolled e;
    const auto state = e.dir / "tailscaled.state";
    EXPECT_FALSE(network_binding_proof(state, e.id, {}));
    write_file(state, "{}");
    // The empty pending object is enough here and in the base64 case, because the state file's
    // faults are reported before any missing pending field.
    EXPECT_EQ(network_binding_proof(state, e.id, {}).error(), "Missing machine key");
    write_file(state, R"({"_machinekey":"@@"})");
    EXPECT_EQ(network_binding_proof(state, e.id, {}).error(), "Invalid base64");
    write_file(state, R"({"_machinekey":")" + b64(kMachineKey) + R"("})");
    auto machine = keytext::machine_public_key(kMachineKey);
    unsigned char challenge[32];
    // A fixed scalar of 32 bytes of 7 gives a real Curve25519 public key as the challenge, and the
    // same one on each run.
    std::array<unsigned char, 32> other{};
    other.fill(7);
    crypto_scalarmult_curve25519_base(challenge, other.data());
    json::Value pending = {
        {"account", "a"},
        {"id", "i"},
        {"challenge", "c"},
        {"auth_id", "x"},
        {"network", {{"machineKey", machine->first}, {"nodeKey", "nodekey:" + std::string(64, 'a')}}},
        {"network_challenge", keytext::hex_lower(challenge, 32)}};
    auto proof = network_binding_proof(state, e.id, pending);
    ASSERT_TRUE(proof) << proof.error();
    EXPECT_EQ(proof->second.size(), 64u);
    // Only the id differs from the previous call, so a different result shows that the proof
    // covers it.
    pending["id"] = "j";
    EXPECT_NE(network_binding_proof(state, e.id, pending)->second, proof->second);
    // The pending record must name the same machine key as the state file yields; any disagreement
    // is refused.
    pending["network"]["machineKey"] = "mkey:" + std::string(64, '0');
    EXPECT_EQ(network_binding_proof(state, e.id, pending).error(), "ssh-key: Invalid network enrollment binding");
}

}  // namespace
}  // namespace orv::testing
