// The device's mesh identity files against ssh-keygen, the signatures against libsodium's verifier and the
// network binding against a proof computed here with OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>
#include <sys/stat.h>

#include <filesystem>

#include "services/mesh_ssh/host_key.hpp"
#include "services/mesh_ssh/identity.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace orv::testing {
namespace {

using namespace mesh_ssh;
namespace fs = std::filesystem;

// The mask 07777 keeps the set-id and sticky bits as well, so a match with 0600 or 0700 also shows
// that none of those is set.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Expects an even number of hex digits: each step reads two. std::stoi throws when a pair does not
// start with a digit.
std::string unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

std::string b64decode(const std::string& text) {
    // Decoded base64 is never longer than its text, so this size is enough. The string is cut to
    // the real length afterwards.
    std::string out(text.size(), '\0');
    std::size_t len = 0;
    EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                                nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    out.resize(len);
    return out;
}

// The 32 key bytes at the end of the public line's blob.
std::string public_key_bytes(const std::string& line) {
    // "ssh-ed25519 " is 12 characters long, so the base64 runs from there to the next space,
    // before the comment.
    auto b64 = line.substr(12, line.find(' ', 12) - 12);
    auto blob = b64decode(b64);
    return blob.substr(blob.size() - 32);
}

bool sodium_verifies(const std::string& public_line, const std::string& message, const std::string& sig_b64) {
    auto sig = b64decode(sig_b64);
    auto pk = public_key_bytes(public_line);
    // The length is checked first because the verifier reads 64 signature bytes without being told
    // how many there are.
    return sig.size() == 64 &&
           crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                       reinterpret_cast<const unsigned char*>(pk.data())) == 0;
}

TEST(MeshIdentity, SshKeygenReadsTheFilesAndPrintsTheSameLineAndFingerprint) {
    TempDir dir;
    const auto folder = dir / "mesh-state";
    auto id = identity::ensure_identity(folder, identity::kMeshKeyComment);
    ASSERT_TRUE(id) << id.error().display();
    // The folder did not exist before, so ensure_identity made it, with access for the owner
    // alone.
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder / "ssh_id_ed25519"), 0600u);
    EXPECT_EQ(mode_of(folder / "ssh_id_ed25519.pub"), 0600u);
    EXPECT_TRUE(id->public_openssh.ends_with(" orvantix-mesh"));
    EXPECT_EQ(read_file(folder / "ssh_id_ed25519.pub"), id->public_openssh);  // no line end
    EXPECT_TRUE(read_file(folder / "ssh_id_ed25519").ends_with("-----\n"));

    // With -y, ssh-keygen works the public line out from the private file. Equal output, comment
    // included, shows that the two files belong together and that the private one is readable by
    // OpenSSH.
    auto pub = run_process("/usr/bin/ssh-keygen", {.args = {"-y", "-f", (folder / "ssh_id_ed25519").string()}});
    ASSERT_EQ(pub.exit_code, 0) << pub.err;
    EXPECT_EQ(pub.out, id->public_openssh + "\n");
    auto fp = identity::fingerprint_of(*id);
    ASSERT_TRUE(fp);
    // "SHA256:" is 7 characters, and a 32-byte digest in base64 without padding is 43.
    EXPECT_EQ(fp->size(), 50u);
    // Both halves must list the same fingerprint, key size and comment.
    for (auto file : {"ssh_id_ed25519", "ssh_id_ed25519.pub"}) {
        auto listed =
            run_process("/usr/bin/ssh-keygen", {.args = {"-l", "-E", "sha256", "-f", (folder / file).string()}});
        ASSERT_EQ(listed.exit_code, 0) << listed.err;
        EXPECT_EQ(listed.out, "256 " + *fp + " orvantix-mesh (ED25519)\n");
    }
    // The new comment is ignored because a valid pair is loaded as it stands.
    auto again = identity::ensure_identity(folder, "another comment");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->public_openssh, id->public_openssh);
    EXPECT_EQ(again->private_openssh, id->private_openssh);
}

TEST(MeshIdentity, AMismatchedOrHalfPairIsReplacedByANewPairThatLoadsAgain) {
    TempDir dir;
    auto first = identity::ensure_identity(dir.path(), identity::kMeshKeyComment);
    ASSERT_TRUE(first);
    auto other = generate_private_key(KeyAlgorithm::Ed25519, "someone-else");
    ASSERT_TRUE(other);
    // A well-formed line that belongs to a different key, so reading each file succeeds and only
    // comparing the two can find the problem.
    write_file(dir / "ssh_id_ed25519.pub", other->public_line + "\n");
    auto second = identity::ensure_identity(dir.path(), identity::kMeshKeyComment);
    ASSERT_TRUE(second);
    // Neither old half is reused: the new public key differs from the first pair's and from the
    // foreign one.
    EXPECT_NE(second->public_openssh, first->public_openssh);
    EXPECT_NE(second->public_openssh, other->public_line);
    auto pub = run_process("/usr/bin/ssh-keygen", {.args = {"-y", "-f", (dir / "ssh_id_ed25519").string()}});
    EXPECT_EQ(pub.out, second->public_openssh + "\n");
    // Another call loads the replacement and does not make a further one, so the written pair
    // passes the check that the mixed pair failed.
    auto third = identity::ensure_identity(dir.path(), identity::kMeshKeyComment);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->public_openssh, second->public_openssh);

    // The private half alone would be enough to work out the public one, but the pair is still
    // replaced, as the different private text below shows.
    fs::remove(dir / "ssh_id_ed25519.pub");
    auto fourth = identity::ensure_identity(dir.path(), identity::kMeshKeyComment);
    ASSERT_TRUE(fourth);
    EXPECT_NE(fourth->private_openssh, third->private_openssh);
    EXPECT_EQ(read_file(dir / "ssh_id_ed25519"), fourth->private_openssh);

    // Unlike a mismatch, a private file that cannot be parsed is reported as an error, even with a
    // public file beside it.
    write_file(dir / "ssh_id_ed25519", "not a key\n");
    auto broken = identity::ensure_identity(dir.path(), identity::kMeshKeyComment);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().display().starts_with("ssh-key: ")) << broken.error().display();
}

TEST(MeshIdentity, SignaturesAreRawEd25519ThatLibsodiumVerifiesAndMatchTheFixture) {
    std::array<std::uint8_t, 32> seed{};
    // A fixed seed of 1, 8, 15 and so on up to 31 * 7 + 1 = 218, which still fits in a byte. It
    // makes the key the same in every run.
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    auto key = encode_ed25519_private_key(seed, 0x01020304, "orvantix-mesh");
    ASSERT_TRUE(key);
    DeviceIdentity id{key->private_text, key->public_line};
    const std::string message = "orvantix message\nline two";
    auto sig = identity::sign(id, message);
    ASSERT_TRUE(sig) << sig.error().display();
    // 64 signature bytes in padded base64 take 22 groups of four, 88 characters.
    EXPECT_EQ(sig->size(), 88u);
    // Ed25519 signatures are deterministic, so signing twice must give the same text.
    EXPECT_EQ(identity::sign(id, message), sig);
    EXPECT_TRUE(sodium_verifies(id.public_openssh, message, *sig));
    // One added character must break the signature, which also shows that the checker is able to
    // say no.
    EXPECT_FALSE(sodium_verifies(id.public_openssh, message + ".", *sig));

    // The fixture: the same seed signed here directly.
    unsigned char pk[32], sk[64], expected[64];
    // libsodium builds the key from the same seed, bypassing the OpenSSH text. Equal bytes show
    // that the message is signed as it is, with no prefix, hash or envelope around it.
    crypto_sign_seed_keypair(pk, sk, seed.data());
    crypto_sign_detached(expected, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
    EXPECT_EQ(b64decode(*sig), std::string(reinterpret_cast<char*>(expected), 64));

    // The public half is intact, so the failure comes from the private text that cannot be read.
    DeviceIdentity broken{"garbage", key->public_line};
    EXPECT_FALSE(identity::sign(broken, message));
}

// A machine key, its X25519 public text and a broker challenge, all computed here with OpenSSL.
struct BindingFixture {
    std::string machine_hex = "a0b1c2d3e4f5061728394a5b6c7d8e9fa0b1c2d3e4f5061728394a5b6c7d8e9f";
    std::string challenge_hex;
    std::string mkey;
    json::Value pending;

    // Takes the 32 raw private bytes, not hex, and returns the 32 raw public bytes.
    static std::string x25519_public(const std::string& priv) {
        EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                                   reinterpret_cast<const unsigned char*>(priv.data()), 32);
        unsigned char pub[32];
        std::size_t n = 32;
        EVP_PKEY_get_raw_public_key(k, pub, &n);
        EVP_PKEY_free(k);
        return std::string(reinterpret_cast<char*>(pub), 32);
    }
    static std::string hex(const std::string& b) {
        return keytext::hex_lower(reinterpret_cast<const std::uint8_t*>(b.data()), b.size());
    }
    // The X25519 agreement between the machine's private key and the challenge taken as a public
    // key. identity::verify_network_binding has to reach the same 32 bytes to get the same proof.
    std::string shared_secret() const {
        // The unhexed temporary lives until the end of this statement, and OpenSSL copies the key
        // bytes during the call.
        EVP_PKEY* mine = EVP_PKEY_new_raw_private_key(
            EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(unhex(machine_hex).data()), 32);
        auto peer_bytes = unhex(challenge_hex);
        EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                                     reinterpret_cast<const unsigned char*>(peer_bytes.data()), 32);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine, nullptr);
        EVP_PKEY_derive_init(ctx);
        EVP_PKEY_derive_set_peer(ctx, peer);
        unsigned char out[32];
        std::size_t n = 32;
        EVP_PKEY_derive(ctx, out, &n);
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(peer);
        EVP_PKEY_free(mine);
        return std::string(reinterpret_cast<char*>(out), 32);
    }
    // The text that is proved and signed: label, account, request id, challenge, auth id, machine
    // key and node key, one per line with no newline at the end. A change in the order or the
    // separators changes the proof.
    std::string message() const {
        return "orvantix-mesh-binding-v1\nacct-1\nreq-1\nchallenge-1\nauth-1\n" + mkey + "\n" +
               pending["network"]["nodeKey"].get<std::string>();
    }
    BindingFixture() {
        // mkey and challenge_hex must be set before pending is built, because the JSON takes
        // copies of them.
        mkey = "mkey:" + hex(x25519_public(unhex(machine_hex)));
        // The challenge is itself a public key, made from a fixed private one so that the fixture
        // does not vary between runs.
        challenge_hex = hex(x25519_public(std::string(32, '\x42')));
        pending = {{"account", "acct-1"},
                   {"id", "req-1"},
                   {"challenge", "challenge-1"},
                   {"auth_id", "auth-1"},
                   {"network", {{"machineKey", mkey}, {"nodeKey", "nodekey:" + std::string(64, 'c')}}},
                   {"network_challenge", challenge_hex}};
    }
};

TEST(MeshIdentity, NetworkBindingProofMatchesTheFixtureAndItsSignatureVerifies) {
    TempDir dir;
    auto id = identity::ensure_identity(dir.path(), identity::kMeshKeyComment);
    ASSERT_TRUE(id);
    BindingFixture f;
    // Guards the label's length; the same label is written out in full in the fixture's message.
    ASSERT_EQ(identity::kNetworkBindingLabel.size(), 24u);
    auto secret = f.shared_secret();
    const auto message = f.message();
    unsigned char mac[32];
    unsigned int mac_len = 0;
    // The shared secret is the HMAC key and the message is the data, which gives a 32-byte proof,
    // written below as 64 lower-case hex digits.
    HMAC(EVP_sha256(), secret.data(), 32, reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac,
         &mac_len);
    const auto expected_proof = BindingFixture::hex(std::string(reinterpret_cast<char*>(mac), mac_len));

    auto upper = "privkey:" + f.machine_hex;
    // Starts after the 8 characters of "privkey:", so the digits change case and the prefix does
    // not. Both spellings are the same key and must give the same proof.
    std::transform(upper.begin() + 8, upper.end(), upper.begin() + 8, ::toupper);
    for (const auto& key_text : {"privkey:" + f.machine_hex, upper}) {
        auto result = identity::verify_network_binding(*id, key_text, f.pending);
        ASSERT_TRUE(result) << result.error().display();
        EXPECT_EQ(result->second, expected_proof);
        // The signature covers the message, a newline and the proof, so neither part can be
        // exchanged without breaking it.
        EXPECT_TRUE(sodium_verifies(id->public_openssh, message + "\n" + expected_proof, result->first));
    }
}

TEST(MeshIdentity, EveryFailedBindingCheckGivesTheOneText) {
    TempDir dir;
    auto id = identity::ensure_identity(dir.path(), identity::kMeshKeyComment);
    ASSERT_TRUE(id);
    BindingFixture f;
    struct Case {
        const char* name;
        std::string key;
        std::function<void(json::Value&)> change;
    };
    auto upper_mkey = f.mkey;
    // Skips the 5 characters of "mkey:". The private key's digits may be in either case, but the
    // announced machine key has to match the derived text exactly.
    std::transform(upper_mkey.begin() + 5, upper_mkey.end(), upper_mkey.begin() + 5, ::toupper);
    const std::string good = "privkey:" + f.machine_hex;
    // Cases cover the key text's length and prefix, the two network keys, the challenge, and
    // fields that are missing or of the wrong type. A missing field has to end in the same error
    // and must not escape as a JSON exception.
    std::vector<Case> cases = {
        {"63 digits", good.substr(0, good.size() - 1), [](json::Value&) {}},
        {"65 digits", good + "0", [](json::Value&) {}},
        {"other prefix", "prvkey:" + f.machine_hex, [](json::Value&) {}},
        {"machine key in upper case", good, [&](json::Value& p) { p["network"]["machineKey"] = upper_mkey; }},
        {"node key without colon", good,
         [](json::Value& p) { p["network"]["nodeKey"] = "nodekey" + std::string(64, 'c'); }},
        {"zero challenge", good, [](json::Value& p) { p["network_challenge"] = std::string(64, '0'); }},
        {"short challenge", good, [](json::Value& p) { p["network_challenge"] = std::string(62, 'a'); }},
        {"missing auth_id", good, [](json::Value& p) { p.erase("auth_id"); }},
        {"account not a string", good, [](json::Value& p) { p["account"] = 5; }},
        {"no network", good, [](json::Value& p) { p.erase("network"); }},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so one case's change does not carry over and hide what the
        // next one tests.
        auto pending = f.pending;
        c.change(pending);
        auto result = identity::verify_network_binding(*id, c.key, pending);
        ASSERT_FALSE(result) << c.name;
        // The text is the same for all of them, so a caller cannot tell from it which check
        // failed.
        EXPECT_EQ(result.error().display(), "ssh-key: Invalid network enrollment binding") << c.name;
    }
}

TEST(MeshIdentity, HostIdIsMadeOnceTrimmedAndAnUnreadableOneIsKept) {
    TempDir dir;
    auto made = identity::load_or_create_host_id(dir.path());
    ASSERT_TRUE(made);
    // 36 characters is the length of a UUID in its dashed form, and the digit at index 14 is its
    // version.
    EXPECT_EQ(made->size(), 36u);
    EXPECT_EQ((*made)[14], '4');
    EXPECT_EQ(identity::load_or_create_host_id(dir.path()), made);
    EXPECT_EQ(mode_of(dir / "host_id"), 0600u);
    // Stored text is trimmed and then used as it is. "abc-id" is no UUID and is still accepted.
    write_file(dir / "host_id", "  abc-id \n");
    EXPECT_EQ(identity::load_or_create_host_id(dir.path()), "abc-id");
    // A file of nothing but white space counts as having no id, so a new one is made.
    write_file(dir / "host_id", " \n\t");
    auto replaced = identity::load_or_create_host_id(dir.path());
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->size(), 36u);
    // Bytes that are not UTF-8 give an error. The file is left alone, so the device does not
    // silently take on a new id.
    write_file(dir / "host_id", "\xff\xfe");
    EXPECT_FALSE(identity::load_or_create_host_id(dir.path()));
    EXPECT_EQ(read_file(dir / "host_id"), "\xff\xfe");
}

TEST(MeshIdentity, OptOutLabelAndMirrorReadAndWriteAsStored) {
    TempDir dir;
    const auto f = dir.path();
    // Without a file the device has not opted out.
    EXPECT_EQ(identity::read_platform_opt_out(f), false);
    // The content's value does not matter, only whether anything is left after trimming: "0" still
    // means opted out, while an empty or blank file does not.
    for (auto [content, expected] : {std::pair{"0", true}, {"", false}, {" \n", false}, {"1\n", true}}) {
        write_file(dir / "platform_opt_out", content);
        EXPECT_EQ(identity::read_platform_opt_out(f), expected) << content;
    }
    ASSERT_TRUE(identity::write_platform_opt_out(f, true));
    EXPECT_EQ(read_file(dir / "platform_opt_out"), "1\n");
    EXPECT_EQ(mode_of(dir / "platform_opt_out"), 0600u);
    ASSERT_TRUE(identity::write_platform_opt_out(f, false));
    EXPECT_FALSE(fs::exists(dir / "platform_opt_out"));
    // Clearing a choice that is not stored succeeds, so callers need not check first.
    EXPECT_TRUE(identity::write_platform_opt_out(f, false));

    EXPECT_FALSE(identity::read_display_label(f).label);
    identity::write_display_label(f, "  My laptop \n");
    EXPECT_EQ(identity::read_display_label(f).label, "My laptop");
    // A blank label is ignored and the stored one stays, so writing spaces is no way to clear it.
    identity::write_display_label(f, "   ");
    EXPECT_EQ(read_file(dir / "display_label"), "My laptop");

    EXPECT_FALSE(identity::read_authorized_pubkeys_mirror(f, "acct"));
    // The first line records the owning account, which the reader compares before giving out any
    // key.
    identity::write_authorized_pubkeys_mirror(f, "acct", {"ssh-ed25519 AAAA a", "ssh-ed25519 BBBB b"});
    EXPECT_EQ(read_file(dir / "authorized_pubkeys"), "#owner:acct\nssh-ed25519 AAAA a\nssh-ed25519 BBBB b\n");
    EXPECT_EQ(mode_of(dir / "authorized_pubkeys"), 0600u);
    struct stat before {
    }, after{};
    ::stat((dir / "authorized_pubkeys").c_str(), &before);
    identity::write_authorized_pubkeys_mirror(f, "acct", {"ssh-ed25519 AAAA a", "ssh-ed25519 BBBB b"});
    ::stat((dir / "authorized_pubkeys").c_str(), &after);
    // Writing by replacing the file would give it a new inode number. The same number means that
    // unchanged content was not written again.
    EXPECT_EQ(before.st_ino, after.st_ino);  // written once
    // A mirror that belongs to another account reads as if there were none.
    EXPECT_FALSE(identity::read_authorized_pubkeys_mirror(f, "other"));
    // Carriage returns are stripped and comment and blank lines skipped, including after the owner
    // line, so an edited file still gives the two keys.
    write_file(dir / "authorized_pubkeys", "#owner:acct\r\nssh-ed25519 AAAA a\r\n# note\r\n\r\nssh-ed25519 BBBB b\r\n");
    auto keys = identity::read_authorized_pubkeys_mirror(f, "acct");
    ASSERT_TRUE(keys);
    EXPECT_EQ(*keys, (std::vector<std::string>{"ssh-ed25519 AAAA a", "ssh-ed25519 BBBB b"}));
}

TEST(MeshIdentity, RemovingTheIdentityKeepsTheOptOutAndTheEnrolmentRecord) {
    TempDir dir;
    const auto f = dir.path();
    {
        // With nothing to remove the call succeeds and logs nothing. The inner scope ends this
        // capture before the second one starts.
        LogCapture quiet;
        ASSERT_TRUE(identity::remove_identity_files(f));
        EXPECT_TRUE(quiet.lines().empty());
    }
    ASSERT_TRUE(identity::ensure_identity(f, identity::kMeshKeyComment));
    ASSERT_TRUE(identity::load_or_create_host_id(f));
    identity::write_display_label(f, "label");
    // Even an empty key list writes the file, which is why its removal is expected in the log
    // below.
    identity::write_authorized_pubkeys_mirror(f, "acct", {});
    ASSERT_TRUE(identity::write_platform_opt_out(f, true));
    write_file(dir / "enrollment.json", "{}");
    LogCapture log;
    ASSERT_TRUE(identity::remove_identity_files(f));
    // Each of the five must be gone and have its own log line with the full path.
    for (auto gone : {"ssh_id_ed25519", "ssh_id_ed25519.pub", "host_id", "display_label", "authorized_pubkeys"}) {
        EXPECT_FALSE(fs::exists(dir / gone)) << gone;
        EXPECT_TRUE(log.contains("[MeshIdentity] removed " + (dir / gone).string())) << gone;
    }
    // The opt-out has to outlive the identity; otherwise removing the keys would quietly reverse
    // the user's choice.
    EXPECT_EQ(identity::read_platform_opt_out(f), true);
    EXPECT_TRUE(fs::exists(dir / "enrollment.json"));
}

}  // namespace
}  // namespace orv::testing
