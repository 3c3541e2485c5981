// Private keys: inline text versus path, "~/" expansion, file reading and decoding of every format. Keys are
// made by ssh-keygen and openssl; PuTTY files by the tests' own writer.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "core/runtime.hpp"
#include "ppk_writer.hpp"
#include "services/ssh/key_unlock.hpp"
#include "services/ssh/putty_key.hpp"
#include "services/ssh/ssh_keys.hpp"
#include "support/env_guard.hpp"
#include "support/process.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_dir.hpp"

namespace orv::testing {
namespace {

using std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string openssl(const std::vector<std::string>& args) {
    ProcessOptions o;
    o.args = args;
    auto r = run_process("/usr/bin/openssl", o);
    if (r.exit_code != 0) throw std::runtime_error("openssl failed: " + r.err);
    return r.out;
}

std::string public_blob_of(const std::string& public_line) {
    auto a = public_line.find(' ');
    auto b = public_line.find(' ', a + 1);
    return public_line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
}

std::string public_base64(ssh_key key) {
    char* b64 = nullptr;
    EXPECT_EQ(ssh_pki_export_pubkey_base64(key, &b64), SSH_OK);
    std::string out = b64 ? b64 : "";
    ssh_string_free_char(b64);
    return out;
}

TEST(SshKeys, InlineTextOrPath) {
    struct Case {
        std::string value;
        bool inline_key;
    };
    const Case cases[] = {
        {"-----BEGIN OPENSSH PRIVATE KEY-----\n...", true},
        {"  \n\t-----BEGIN RSA PRIVATE KEY-----", true},
        {"-----BEGIN", true},
        {"-----BEGI", false},  // fewer than 10 bytes: always a path
        {"/home/a/.ssh/id_ed25519", false},
        {"x-----BEGIN", false},
        {"PuTTY-User-Key-File-3: ssh-ed25519", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_inline_private_key(c.value), c.inline_key) << c.value;
}

TEST(SshKeys, TildeSlashUsesHomeThenUserProfile) {
    EnvGuard env;
    env.set("HOME", "/home/ann");
    env.set("USERPROFILE", "C:\\Users\\ann");
    EXPECT_EQ(*expand_key_path("~/.ssh/id_ed25519"), "/home/ann/.ssh/id_ed25519");
    env.set("HOME", "/home/\xff\xfe");  // not UTF-8: falls through
    EXPECT_EQ(*expand_key_path("~/.ssh/id_ed25519"), "C:\\Users\\ann/.ssh/id_ed25519");
    env.set("HOME", std::nullopt);
    EXPECT_EQ(*expand_key_path("~/.ssh/id_ed25519"), "C:\\Users\\ann/.ssh/id_ed25519");
    env.set("USERPROFILE", std::nullopt);
    auto none = expand_key_path("~/.ssh/id_ed25519");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Cannot determine home directory");
    // Only "~/" expands.
    for (const std::string v : {"~\\.ssh\\id", "~ann/.ssh/id", "C:\\keys\\id", "./id"})
        EXPECT_EQ(*expand_key_path(v), v);
}

TEST(SshKeys, KeyFileReadFailures) {
    TempDir dir;
    auto missing = (dir / "nope").string();
    auto r = read_key_file(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to read key file '" + missing + "': No such file or directory (os error 2)");
    write_file(dir / "bin", std::string("\xc3\x28 binary"));
    auto bin = read_key_file((dir / "bin").string());
    ASSERT_FALSE(bin);
    EXPECT_EQ(bin.error().rfind("Failed to read key file '", 0), 0u);
    // A folder opens but fails its read: an error, not an exception out of the stream's buffer.
    auto folder = read_key_file(dir.path().string());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "Failed to read key file '" + dir.path().string() + "': Is a directory (os error 21)");
}

// Every accepted format decodes to the key ssh-keygen made.
TEST(SshKeys, DecodesEveryFormat) {
    TempDir dir;
    const std::string pass = "c0rrect horse";
    auto ed = make_key_pair(dir.path(), "ed", "ed25519");
    auto ed_enc = make_key_pair(dir.path(), "ed_enc", "ed25519", 0, pass);
    auto rsa = make_key_pair(dir.path(), "rsa", "rsa", 2048);
    auto rsa_pem = make_key_pair(dir.path(), "rsa_pem", "rsa", 2048, "", "PEM");
    auto ec_pem = make_key_pair(dir.path(), "ec_pem", "ecdsa", 256, "", "PEM");
    auto ec384 = make_key_pair(dir.path(), "ec384", "ecdsa", 384);
    auto ec521 = make_key_pair(dir.path(), "ec521", "ecdsa", 521, "", "PKCS8");
    auto rsa_p8 = make_key_pair(dir.path(), "rsa_p8", "rsa", 2048, "", "PKCS8");
    // Legacy PEM encryption with AES-128-CBC, and encrypted PKCS#8, made by openssl.
    auto rsa_pem_enc =
        openssl({"rsa", "-in", rsa_pem.private_path.string(), "-aes128", "-traditional", "-passout", "pass:" + pass});
    auto p8_enc = openssl(
        {"pkcs8", "-topk8", "-in", rsa_pem.private_path.string(), "-v2", "aes-256-cbc", "-passout", "pass:" + pass});
    ASSERT_NE(rsa_pem_enc.find("DEK-Info: AES-128-CBC"), std::string::npos);
    ASSERT_NE(p8_enc.find("BEGIN ENCRYPTED PRIVATE KEY"), std::string::npos);
    ASSERT_NE(ec_pem.private_text.find("BEGIN EC PRIVATE KEY"), std::string::npos);

    struct Case {
        std::string name, text;
        std::optional<std::string> passphrase;
        std::string public_line;
    };
    const Case cases[] = {
        {"openssh ed25519", ed.private_text, std::nullopt, ed.public_line},
        {"openssh ed25519 encrypted", ed_enc.private_text, pass, ed_enc.public_line},
        {"openssh rsa", rsa.private_text, std::nullopt, rsa.public_line},
        {"pkcs1 rsa", rsa_pem.private_text, std::nullopt, rsa_pem.public_line},
        {"pkcs1 rsa aes-128-cbc", rsa_pem_enc, pass, rsa_pem.public_line},
        {"pkcs8 rsa", rsa_p8.private_text, std::nullopt, rsa_p8.public_line},
        {"pkcs8 rsa encrypted", p8_enc, pass, rsa_pem.public_line},
        {"sec1 ecdsa p256", ec_pem.private_text, std::nullopt, ec_pem.public_line},
        {"openssh ecdsa p384", ec384.private_text, std::nullopt, ec384.public_line},
        {"pkcs8 ecdsa p521", ec521.private_text, std::nullopt, ec521.public_line},
        {"ppk2 ed25519", ppk::write(ed.private_text, 2, ""), std::nullopt, ed.public_line},
        {"ppk2 rsa encrypted", ppk::write(rsa.private_text, 2, pass), pass, rsa.public_line},
        {"ppk3 ecdsa p384", ppk::write(ec384.private_text, 3, ""), std::nullopt, ec384.public_line},
        {"ppk3 ed25519 encrypted", ppk::write(ed.private_text, 3, pass), pass, ed.public_line},
        {"ppk3 rsa encrypted", ppk::write(rsa.private_text, 3, pass), pass, rsa.public_line},
    };
    for (const auto& c : cases) {
        auto key = decode_private_key(c.text, c.passphrase);
        ASSERT_TRUE(key) << c.name << ": " << key.error();
        EXPECT_TRUE(ssh_key_is_private(key->get())) << c.name;
        EXPECT_EQ(public_base64(key->get()), public_blob_of(c.public_line)) << c.name;
    }
}

// The error says which is at fault: a passphrase (none given, or a wrong one for a key whose envelope reads)
// or the file itself.
TEST(SshKeys, WrongOrMissingPassphraseAndDamagedFiles) {
    TempDir dir;
    auto ed = make_key_pair(dir.path(), "ed", "ed25519");
    auto enc = make_key_pair(dir.path(), "enc", "ed25519", 0, "right");
    auto rsa_pem = make_key_pair(dir.path(), "rsa_pem", "rsa", 2048, "", "PEM");
    auto legacy =
        openssl({"rsa", "-in", rsa_pem.private_path.string(), "-aes128", "-traditional", "-passout", "pass:right"});
    auto p8 = openssl({"pkcs8", "-topk8", "-in", rsa_pem.private_path.string(), "-passout", "pass:right"});
    // An OpenSSH envelope that ends before its derivation's parameters.
    auto wire = [](std::string_view v) {
        ppk::Bytes out{0, 0, 0, static_cast<std::uint8_t>(v.size())};
        out.insert(out.end(), v.begin(), v.end());
        return out;
    };
    ppk::Bytes body{'o', 'p', 'e', 'n', 's', 's', 'h', '-', 'k', 'e', 'y', '-', 'v', '1', 0};
    for (const auto& part : {wire("aes256-ctr"), wire("bcrypt")}) body.insert(body.end(), part.begin(), part.end());
    const auto cut = "-----BEGIN OPENSSH PRIVATE KEY-----\n" + ppk::lines(ppk::b64encode(body)) +
                     "-----END OPENSSH PRIVATE KEY-----\n";
    struct Case {
        std::string name, text;
        std::optional<std::string> passphrase;
        std::string error;  // empty: any failure
    };
    const Case cases[] = {
        {"openssh wrong passphrase", enc.private_text, "wrong", "wrong passphrase"},
        {"openssh no passphrase", enc.private_text, std::nullopt, "the key is encrypted and no passphrase was given"},
        {"openssh empty passphrase", enc.private_text, "", "the key is encrypted and no passphrase was given"},
        {"legacy pem wrong passphrase", legacy, "wrong", "wrong passphrase"},
        {"legacy pem no passphrase", legacy, std::nullopt, "the key is encrypted and no passphrase was given"},
        {"pkcs8 wrong passphrase", p8, "wrong", "wrong passphrase"},
        {"openssh envelope cut short", cut, "right", "invalid key data or wrong passphrase"},
        {"not a key", "-----BEGIN NOTHING-----\nAAAA\n-----END NOTHING-----\n", std::nullopt,
         "invalid or unsupported key data"},
        {"not a key, with a passphrase", "-----BEGIN NOTHING-----\nAAAA\n-----END NOTHING-----\n", "pw",
         "invalid key data or wrong passphrase"},
        {"ppk2 wrong passphrase", ppk::write(ed.private_text, 2, "right"), "wrong",
         "wrong passphrase or corrupted key file"},
        {"ppk3 wrong passphrase", ppk::write(ed.private_text, 3, "right"), "wrong",
         "wrong passphrase or corrupted key file"},
        {"ppk3 no passphrase", ppk::write(ed.private_text, 3, "right"), std::nullopt,
         "a passphrase is required for this key"},
        {"ppk2 tampered", ppk::write(ed.private_text, 2, "", "c", true), std::nullopt,
         "MAC verification failed (corrupted key file)"},
        {"ppk version 1", "PuTTY-User-Key-File-1: ssh-rsa\n", std::nullopt, "unsupported PuTTY key file version"},
        {"ppk truncated", "PuTTY-User-Key-File-2: ssh-ed25519\nEncryption: none\n", std::nullopt,
         "PuTTY key file is malformed"},
    };
    for (const auto& c : cases) {
        auto key = decode_private_key(c.text, c.passphrase);
        ASSERT_FALSE(key) << c.name;
        if (!c.error.empty()) {
            EXPECT_EQ(key.error(), c.error) << c.name;
        }
    }
    // A PuTTY file whose comment was changed no longer matches its MAC.
    auto text = ppk::write(ed.private_text, 3, "", "original");
    text.replace(text.find("Comment: original"), 17, "Comment: forged!!");
    EXPECT_FALSE(decode_private_key(text, std::nullopt));
}

// Runs `body` in a child whose controlling terminal is a new pseudo-terminal and gives back what the child
// wrote to it, or nullopt when the child had not ended within `limit` (it is killed).
std::optional<std::string> run_with_terminal(const std::function<void()>& body, std::chrono::milliseconds limit) {
    int terminal = -1;
    pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) {
        body();
        _exit(0);
    }
    std::string seen;
    auto deadline = steady_clock::now() + limit;
    bool ended = false;
    while (!ended && steady_clock::now() < deadline) {
        pollfd p{terminal, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
        if (poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) continue;
        char buf[512];
        auto n = read(terminal, buf, sizeof buf);
        if (n > 0)
            seen.append(buf, static_cast<std::size_t>(n));
        else
            ended = true;  // EIO once the child's side is closed
    }
    if (!ended) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(terminal);
    if (!ended) {
        ADD_FAILURE() << "the child waited on its terminal; it showed: " << seen;
        return std::nullopt;
    }
    return seen;
}

// With a terminal attached, a key that needs a passphrase and was given none fails with the decoder's own
// text for every kind of key: nothing asks on the terminal or waits there for an answer.
TEST(SshKeys, NoDecodeAsksOnTheTerminal) {
    TempDir dir;
    auto ed_enc = make_key_pair(dir.path(), "ed_enc", "ed25519", 0, "pw");
    auto rsa_pem = make_key_pair(dir.path(), "rsa_pem", "rsa", 2048, "", "PEM");
    auto ed = make_key_pair(dir.path(), "ed", "ed25519");
    const std::pair<std::string, std::string> keys[] = {
        {"openssh", ed_enc.private_text},
        {"pem aes-128-cbc",
         openssl({"rsa", "-in", rsa_pem.private_path.string(), "-aes128", "-traditional", "-passout", "pass:pw"})},
        {"pkcs8", openssl({"pkcs8", "-topk8", "-in", rsa_pem.private_path.string(), "-v2", "aes-256-cbc", "-passout",
                           "pass:pw"})},
        {"ppk3", ppk::write(ed.private_text, 3, "pw")},
    };
    auto shown = run_with_terminal(
        [&] {
            for (const auto& [name, text] : keys)
                for (const auto& pass : {std::optional<std::string>(), std::optional<std::string>("")}) {
                    auto r = decode_private_key(text, pass);
                    std::string line = name + ": " + (r ? "decoded" : r.error()) + "\n";
                    (void)!write(STDOUT_FILENO, line.data(), line.size());
                }
        },
        10s);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->find("hrase:"), std::string::npos) << *shown;
    for (const auto& name : {"pem aes-128-cbc", "pkcs8"})
        EXPECT_NE(shown->find(std::string(name) + ": the key is encrypted and no passphrase was given\r\n" + name +
                              ": the key is encrypted and no passphrase was given"),
                  std::string::npos)
            << *shown;
    EXPECT_NE(shown->find("ppk3: a passphrase is required for this key"), std::string::npos) << *shown;
    EXPECT_EQ(shown->find("decoded"), std::string::npos) << *shown;
}

TEST(SshKeys, PuttyArgon2CostsAreBounded) {
    TempDir dir;
    auto ed = make_key_pair(dir.path(), "ed", "ed25519");
    auto text = ppk::write(ed.private_text, 3, "pw");
    text.replace(text.find("Argon2-Memory: 8192"), 19, "Argon2-Memory: 99999999");
    auto r = putty_key_to_openssh(text, "pw");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Key file's password derivation is too costly: the key's Argon2 settings ask for 99999999 KiB x 2 "
              "passes, more than the 50331648 KiB x passes (about a minute of work) a key may take");
}

// The Argon2 lines of a version 3 file set to other costs. The MAC no longer matches, which only matters
// to a reader that derives anyway.
std::string with_argon2_costs(std::string text, const ppk::Argon2Costs& costs) {
    auto set = [&](const std::string& name, std::uint32_t value) {
        auto at = text.find(name + ": ");
        text.replace(at, text.find('\n', at) - at, name + ": " + std::to_string(value));
    };
    set("Argon2-Memory", costs.memory_kib);
    set("Argon2-Passes", costs.passes);
    set("Argon2-Parallelism", costs.lanes);
    return text;
}

// An encrypted OpenSSH key with its bcrypt-pbkdf rounds replaced.
std::string with_bcrypt_rounds(const std::string& pem, std::uint32_t rounds) {
    const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    auto body = ppk::b64decode(pem.substr(begin.size(), pem.find("-----END") - begin.size()));
    ppk::In in{body, 15};
    in.str();  // cipher
    EXPECT_EQ(in.str(), (ppk::Bytes{'b', 'c', 'r', 'y', 'p', 't'}));
    in.u32();  // options length
    in.str();  // salt
    for (int sh = 24, i = 0; sh >= 0; sh -= 8, ++i) body[in.p + i] = static_cast<std::uint8_t>(rounds >> sh);
    return begin + ppk::lines(ppk::b64encode(body)) + "-----END OPENSSH PRIVATE KEY-----\n";
}

// An encrypted PKCS#8 text with the given derivation around random bytes; making it derives nothing.
std::string pkcs8_envelope(X509_ALGOR* derivation) {
    EXPECT_NE(derivation, nullptr);
    X509_SIG* sig = X509_SIG_new();
    X509_ALGOR* algorithm = nullptr;
    ASN1_OCTET_STRING* data = nullptr;
    X509_SIG_getm(sig, &algorithm, &data);
    X509_ALGOR_set0(algorithm, OBJ_dup(derivation->algorithm), V_ASN1_SEQUENCE,
                    ASN1_STRING_dup(derivation->parameter->value.sequence));
    X509_ALGOR_free(derivation);
    unsigned char junk[64];
    RAND_bytes(junk, sizeof junk);
    ASN1_OCTET_STRING_set(data, junk, sizeof junk);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PKCS8(bio, sig);
    char* text = nullptr;
    long n = BIO_get_mem_data(bio, &text);
    std::string out(text, static_cast<std::size_t>(n));
    BIO_free(bio);
    X509_SIG_free(sig);
    return out;
}

constexpr const char* kTooCostly = "Key file's password derivation is too costly";

// Costs within about a minute's work are derived, whatever the lanes: the work is memory times passes, and
// the lanes share the memory. More is refused before any work starts, with the settings and the bound; values
// Argon2 itself cannot run are refused as such.
TEST(SshKeys, PuttyArgon2WorkIsMemoryTimesPassesWhateverTheLanes) {
    TempDir dir;
    auto ed = make_key_pair(dir.path(), "ed", "ed25519");
    struct Case {
        std::string name;
        ppk::Argon2Costs costs;
        std::string refusal;  // empty: opens
    };
    auto past_work = [](std::uint64_t memory, std::uint64_t passes) {
        return std::string(kTooCostly) + ": the key's Argon2 settings ask for " + std::to_string(memory) + " KiB x " +
               std::to_string(passes) +
               " passes, more than the 50331648 KiB x passes (about a minute of work) a key "
               "may take";
    };
    const std::string unsupported = "unsupported key derivation parameters";
    const Case cases[] = {
        {"default memory, tuned passes", {8192, 16, 1}, ""},
        {"more memory and lanes", {65536, 3, 4}, ""},
        {"sixteen lanes", {8192, 1, 16}, ""},
        {"seventeen lanes", {8192, 2, 17}, ""},
        {"64 lanes", {8192, 2, 64}, ""},
        {"sixteen lanes of 64 MiB at 49 passes", {1u << 16, 49, 16}, ""},
        {"the fewest blocks 32 lanes take", {256, 4, 32}, ""},
        {"just over the work bound", {1u << 16, 769, 1}, past_work(1u << 16, 769)},
        {"1 GiB at 49 passes", {1u << 20, 49, 1}, past_work(1u << 20, 49)},
        {"1 GiB at 1000 passes", {1u << 20, 1000, 1}, past_work(1u << 20, 1000)},
        {"a quarter GiB at 193 passes on two lanes", {1u << 18, 193, 2}, past_work(1u << 18, 193)},
        {"fewer blocks than 32 lanes take", {255, 1, 32}, unsupported},
        {"more lanes than Argon2 has", {1u << 30, 1, 1u << 24}, unsupported},
    };
    for (const auto& c : cases) {
        auto text = c.refusal.empty() ? ppk::write(ed.private_text, 3, "pw", "c", false, c.costs)
                                      : with_argon2_costs(ppk::write(ed.private_text, 3, "pw"), c.costs);
        auto started = steady_clock::now();
        auto key = decode_private_key(text, "pw");
        auto took = steady_clock::now() - started;
        if (c.refusal.empty()) {
            ASSERT_TRUE(key) << c.name << ": " << key.error();
            EXPECT_EQ(public_base64(key->get()), public_blob_of(ed.public_line)) << c.name;
            continue;
        }
        ASSERT_FALSE(key) << c.name;
        EXPECT_EQ(key.error(), c.refusal) << c.name;
        EXPECT_LT(took, 500ms) << c.name;
    }
}

// An unlock of a key whose Argon2 asks for much memory holds that memory in the derivation pool's bound while
// it derives, so that derivations started beside it that would not fit wait in line without a thread (the
// pool's own tests); the bound takes it back when the derivation ends.
TEST(SshKeys, AnUnlockHoldsItsArgon2MemoryInTheDerivationPoolsBound) {
    TempDir dir;
    auto ed = make_key_pair(dir.path(), "ed", "ed25519");
    constexpr std::uint32_t kMemoryKiB = 256u << 10;
    const auto text = ppk::write(ed.private_text, 3, "pw", "c", false, {kMemoryKiB, 3, 1});
    auto& pool = rt::Runtime::global().derivation_pool();
    ASSERT_EQ(pool.memory_in_use_kib(), 0u);
    std::uint64_t held_while_deriving = 0;
    KeySource source;
    source.derives = true;
    source.read = [text] { return Result<std::string>(text); };
    source.decode = [&](const std::string& t) {
        held_while_deriving = pool.memory_in_use_kib();
        return decode_private_key(t, "pw");
    };
    auto key = rt::block_on(unlock_key_off_thread(source));
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(held_while_deriving, kMemoryKiB);
    // Given back just after the key is handed over.
    const auto until = steady_clock::now() + 1s;
    while (pool.memory_in_use_kib() != 0 && steady_clock::now() < until) std::this_thread::yield();
    EXPECT_EQ(pool.memory_in_use_kib(), 0u);
    EXPECT_EQ(public_base64(key->get()), public_blob_of(ed.public_line));
}

// Real OpenSSH and PKCS#8 keys decode; crafted ones asking more of bcrypt-pbkdf, PBKDF2 or scrypt are
// refused before any work. Without a passphrase nothing is derived, and the decoder's own text stays.
TEST(SshKeys, PemKeyDerivationCostsAreBounded) {
    TempDir dir;
    auto enc = make_key_pair(dir.path(), "enc", "ed25519", 0, "pw");
    auto plain = make_key_pair(dir.path(), "plain", "ecdsa", 256, "", "PEM");
    auto scrypt = openssl({"pkcs8", "-topk8", "-scrypt", "-in", plain.private_path.string(), "-passout", "pass:pw"});
    for (const auto& [text, public_line] :
         {std::pair{with_bcrypt_rounds(enc.private_text, 16), enc.public_line}, std::pair{scrypt, plain.public_line}}) {
        auto key = decode_private_key(text, "pw");
        ASSERT_TRUE(key) << key.error();
        EXPECT_EQ(public_base64(key->get()), public_blob_of(public_line));
    }

    auto pbkdf2 = [](int iterations) {
        return pkcs8_envelope(
            PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), iterations, nullptr, 0, nullptr, NID_hmacWithSHA256));
    };
    const std::pair<std::string, std::string> crafted[] = {
        {"bcrypt 6001 rounds", with_bcrypt_rounds(enc.private_text, 6001)},
        {"bcrypt 2^32 - 1 rounds", with_bcrypt_rounds(enc.private_text, 0xffffffffu)},
        {"pbkdf2 2^26 + 1 iterations", pbkdf2((1 << 26) + 1)},
        {"pbkdf2 2^31 - 1 iterations", pbkdf2(0x7fffffff)},
        {"scrypt 2^17 x p 801",
         pkcs8_envelope(PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), nullptr, 0, nullptr, 1 << 14, 8, 801))},
        {"scrypt p 1024",
         pkcs8_envelope(PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), nullptr, 0, nullptr, 1 << 14, 8, 1024))},
        {"pkcs#12 pbe 2^31 - 1 iterations",
         pkcs8_envelope(PKCS5_pbe_set(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, 0x7fffffff, nullptr, 0))},
    };
    for (const auto& [name, text] : crafted) {
        for (const auto& pass : {std::optional<std::string>("pw"), std::optional<std::string>()}) {
            auto started = steady_clock::now();
            auto r = decode_private_key(text, pass);
            ASSERT_FALSE(r) << name;
            EXPECT_EQ(r.error() == kTooCostly, pass.has_value()) << name << ": " << r.error();
            EXPECT_LT(steady_clock::now() - started, 500ms) << name;
        }
    }
    // Past the old bound of 2^21 iterations a derivation runs (about a second here): the crafted envelope
    // holds no key, so its passphrase is taken for the fault.
    auto past_old_bound = decode_private_key(pbkdf2((1 << 21) + 1), "pw");
    ASSERT_FALSE(past_old_bound);
    EXPECT_EQ(past_old_bound.error(), "wrong passphrase");
}

}  // namespace
}  // namespace orv::testing
