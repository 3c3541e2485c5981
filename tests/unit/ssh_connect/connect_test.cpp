// Connecting to a real sshd: the gate, authentication with every key format and a password, the one-method
// rule, host keys recorded and changed, dialling through SOCKS5, staging and the client settings.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/runtime.hpp"
#include "ppk_writer.hpp"
#include "services/ssh/ssh_service.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/socks_servers.hpp"
#include "support/ssh_env.hpp"

namespace orv::testing {
namespace {

std::string sha256_fingerprint(const std::string& pub_path) {
    ProcessOptions o;
    o.args = {"-l", "-E", "sha256", "-f", pub_path};
    auto r = run_process("/usr/bin/ssh-keygen", o);
    auto a = r.out.find("SHA256:");
    return r.out.substr(a, r.out.find(' ', a) - a);
}

using SshConnect = SshEnv;

TEST_F(SshConnect, PasswordAuthStagesTheConnectionWithItsParamsAsGiven) {
    LogCapture logs;
    auto p = params();
    p.private_key_pem.reset();
    p.password = server->user().password;
    ASSERT_TRUE(client_connect("sess-1", p));
    auto staged = ssh->staged("sess-1");
    ASSERT_TRUE(staged);
    EXPECT_EQ(staged->params.password, p.password);
    EXPECT_FALSE(staged->params.private_key_pem);
    ASSERT_TRUE(staged->handle && staged->handle->connection);
    EXPECT_FALSE(staged->handle->connection->is_closed());
    EXPECT_TRUE(logs.contains("INFO [SSH] [sess-1] connect host:127.0.0.1:" + std::to_string(server->port()) +
                              " user:orvtest auth:password via:direct"));
    EXPECT_TRUE(logs.contains("DEBUG [SSH] [sess-1] handshake ok"));
    EXPECT_TRUE(logs.contains("INFO [SSH] [sess-1] authenticated"));
    EXPECT_TRUE(logs.contains("INFO [SSH] [sess-1] connect ok"));
    EXPECT_FALSE(logs.contains("keepalive"));
    EXPECT_FALSE(logs.contains(server->user().password));

    p.password = "wrong";
    auto bad = client_connect("sess-2", p);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(),
              "Password auth failed: result=The server refused the password; it accepts: public key, password");
    EXPECT_FALSE(ssh->staged("sess-2"));
}

TEST_F(SshConnect, EveryKeyFormatAuthenticates) {
    const std::string pass = "s3cret pass";
    auto ed = make_key_pair(keys.path(), "ed", "ed25519");
    auto ed_enc = make_key_pair(keys.path(), "ed_enc", "ed25519", 0, pass);
    auto rsa = make_key_pair(keys.path(), "rsa", "rsa", 2048);
    auto rsa_pem = make_key_pair(keys.path(), "rsa_pem", "rsa", 2048, "", "PEM");
    auto ec_pem = make_key_pair(keys.path(), "ec_pem", "ecdsa", 256, "", "PEM");
    auto ec521 = make_key_pair(keys.path(), "ec521", "ecdsa", 521, "", "PKCS8");
    auto ec384 = make_key_pair(keys.path(), "ec384", "ecdsa", 384);
    ProcessOptions o;
    o.args = {"rsa", "-in", rsa_pem.private_path.string(), "-aes128", "-traditional", "-passout", "pass:" + pass};
    auto pem_enc = run_process("/usr/bin/openssl", o).out;
    o.args = {"pkcs8", "-topk8",      "-in",      rsa_pem.private_path.string(),
              "-v2",   "aes-256-cbc", "-passout", "pass:" + pass};
    auto p8_enc = run_process("/usr/bin/openssl", o).out;
    server->set_authorized_keys({ed.public_line, ed_enc.public_line, rsa.public_line, rsa_pem.public_line,
                                 ec_pem.public_line, ec521.public_line, ec384.public_line});
    // PuTTY files are only reachable through a path.
    write_file(keys / "v2.ppk", ppk::write(rsa.private_text, 2, pass));
    write_file(keys / "v3.ppk", ppk::write(ed.private_text, 3, pass));
    write_file(keys / "v3plain.ppk", ppk::write(ec384.private_text, 3, ""));

    struct Case {
        std::string name, key;
        std::optional<std::string> passphrase;
    };
    const Case cases[] = {
        {"openssh ed25519", ed.private_text, std::nullopt},
        {"openssh encrypted, from a path", ed_enc.private_path.string(), pass},
        {"openssh rsa", rsa.private_text, std::nullopt},
        {"pkcs1", rsa_pem.private_text, std::nullopt},
        {"pkcs1 aes-128-cbc", pem_enc, pass},
        {"pkcs8 encrypted", p8_enc, pass},
        {"pkcs8 p521", ec521.private_text, std::nullopt},
        {"sec1", "\n  " + ec_pem.private_text, std::nullopt},
        {"ppk v2 encrypted", (keys / "v2.ppk").string(), pass},
        {"ppk v3 encrypted", (keys / "v3.ppk").string(), pass},
        {"ppk v3 plain", (keys / "v3plain.ppk").string(), std::nullopt},
    };
    for (const auto& c : cases) {
        auto p = params();
        p.private_key_pem = c.key;
        p.passphrase = c.passphrase;
        auto r = client_connect("k", p);
        EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error());
    }
}

// A key that PuTTYgen wrote with a costlier Argon2 than its default (8 MiB at 300 passes, seconds of work, past
// what the reader once took for a crafted file) opens and logs in, as OpenSSH keys of such cost do.
TEST_F(SshConnect, APuttygenKeyOfCostlyArgon2OpensAndLogsIn) {
    if (::access("/usr/bin/puttygen", X_OK) != 0) GTEST_SKIP() << "missing /usr/bin/puttygen (putty-tools)";
    auto ed = make_key_pair(keys.path(), "costly", "ed25519");
    server->set_authorized_keys({ed.public_line});
    write_file(keys / "pass", "costly pass");
    ProcessOptions o;
    o.args = {ed.private_path.string(),
              "-O",
              "private",
              "-o",
              (keys / "costly.ppk").string(),
              "--new-passphrase",
              (keys / "pass").string(),
              "--ppk-param",
              "version=3,kdf=argon2id,memory=8192,passes=300,parallelism=1"};
    o.timeout = std::chrono::minutes(2);
    auto made = run_process("/usr/bin/puttygen", o);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    ASSERT_NE(read_file(keys / "costly.ppk").find("Argon2-Passes: 300"), std::string::npos);
    auto p = params();
    p.private_key_pem = (keys / "costly.ppk").string();
    p.passphrase = "costly pass";
    auto r = client_connect("costly", p);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(ssh->staged("costly"));
}

// The Argon2 lines of a PuTTY file set to other costs. The MAC no longer matches, which only matters to a
// reader that derives anyway.
std::string with_argon2_lines(std::string text, std::uint64_t memory_kib, std::uint64_t passes) {
    auto set = [&](const std::string& name, std::uint64_t value) {
        auto at = text.find(name + ": ");
        text.replace(at, text.find('\n', at) - at, name + ": " + std::to_string(value));
    };
    set("Argon2-Memory", memory_kib);
    set("Argon2-Passes", passes);
    return text;
}

// Keys PuTTYgen makes with costs far from its default open and log in as puttygen opens them: its own
// `time=10000` (8 MiB at 1,597 passes here), 2 GiB at one pass, and 64 MiB at 10 passes on 32 lanes
// (the lanes share the memory; the work is memory times passes). Past about a minute's work, or past the
// memory this machine lets derivations hold, a key is refused at once with its settings and the bound.
TEST_F(SshConnect, PuttygensKeysWithinTheWorkBoundOpenAndThosePastItAreRefusedNamingIt) {
    if (::access("/usr/bin/puttygen", X_OK) != 0) GTEST_SKIP() << "missing /usr/bin/puttygen (putty-tools)";
    auto ed = make_key_pair(keys.path(), "made", "ed25519");
    server->set_authorized_keys({ed.public_line});
    write_file(keys / "pass", "puttygen pass");
    struct Made {
        std::string name;
        std::string ppk_params;
        std::string file_line;  // what the file must say of its settings
    };
    const Made made[] = {
        // What its `time=10000` writes here; asked for by number, as its timing runs cost twice the key's own.
        {"puttygen's time=10000: 8 MiB at 1,597 passes", "version=3,memory=8192,passes=1597", "Argon2-Passes: 1597"},
        {"2 GiB at 1 pass", "version=3,memory=2097152,passes=1", "Argon2-Memory: 2097152"},
        {"64 MiB x 10 passes on 32 lanes", "version=3,memory=65536,passes=10,parallelism=32", "Argon2-Parallelism: 32"},
    };
    // Made side by side: PuTTYgen spends on each what opening it costs.
    std::vector<std::thread> makers;
    std::vector<ProcessResult> results(std::size(made));
    for (std::size_t i = 0; i < std::size(made); ++i)
        makers.emplace_back([&, i] {
            ProcessOptions o;
            o.args = {ed.private_path.string(),
                      "-O",
                      "private",
                      "-o",
                      (keys / (std::to_string(i) + ".ppk")).string(),
                      "--new-passphrase",
                      (keys / "pass").string(),
                      "--ppk-param",
                      made[i].ppk_params};
            o.timeout = std::chrono::minutes(2);
            results[i] = run_process("/usr/bin/puttygen", o);
        });
    for (auto& t : makers) t.join();
    for (std::size_t i = 0; i < std::size(made); ++i) {
        ASSERT_EQ(results[i].exit_code, 0) << made[i].name << ": " << results[i].err;
        ASSERT_NE(read_file(keys / (std::to_string(i) + ".ppk")).find(made[i].file_line), std::string::npos)
            << made[i].name;
    }

    // Opened side by side, as tabs would: the derivation pool runs them together.
    std::vector<std::thread> opens;
    std::vector<Status> opened(std::size(made));
    for (std::size_t i = 0; i < std::size(made); ++i)
        opens.emplace_back([&, i] {
            auto p = params();
            p.private_key_pem = (keys / (std::to_string(i) + ".ppk")).string();
            p.passphrase = "puttygen pass";
            opened[i] = client_connect("made-" + std::to_string(i), p);
        });
    for (auto& t : opens) t.join();
    for (std::size_t i = 0; i < std::size(made); ++i) {
        EXPECT_TRUE(opened[i]) << made[i].name << ": " << opened[i].error();
        EXPECT_TRUE(ssh->staged("made-" + std::to_string(i))) << made[i].name;
    }

    // Past the bounds: the file of 32 lanes with its memory and passes raised.
    const auto base = read_file(keys / "2.ppk");
    const std::uint64_t work_bound = std::uint64_t{48} << 20;
    const auto memory_bound = rt::Runtime::global().derivation_pool().memory_limit_kib();
    const std::string too_costly = "Failed to parse private key: Key file's password derivation is too costly: ";
    auto past_work = [&](std::uint64_t memory, std::uint64_t passes) {
        return too_costly + "the key's Argon2 settings ask for " + std::to_string(memory) + " KiB x " +
               std::to_string(passes) +
               " passes, more than the 50331648 KiB x passes (about a minute of work) a key "
               "may take";
    };
    struct Refused {
        std::string name;
        std::uint64_t memory_kib;
        std::uint64_t passes;
        std::string error;
    };
    const std::uint64_t past_memory = memory_bound + 1024;
    const Refused refused[] = {
        {"1 GiB at 49 passes", 1u << 20, 49, past_work(1u << 20, 49)},
        {"8 MiB at one pass more than the work bound takes", 8192, work_bound / 8192 + 1,
         past_work(8192, work_bound / 8192 + 1)},
        {"past this machine's memory", past_memory, 1,
         past_memory > work_bound ? past_work(past_memory, 1)
                                  : too_costly + "the key's Argon2 settings ask for " + std::to_string(past_memory) +
                                        " KiB of memory, more than the " + std::to_string(memory_bound) +
                                        " KiB (half of this machine's memory) that key derivations may hold at once"},
    };
    for (const auto& c : refused) {
        write_file(keys / "past.ppk", with_argon2_lines(base, c.memory_kib, c.passes));
        auto p = params();
        p.private_key_pem = (keys / "past.ppk").string();
        p.passphrase = "puttygen pass";
        const auto asked = std::chrono::steady_clock::now();
        auto r = client_connect("past", p);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2)) << c.name;
    }
    EXPECT_FALSE(ssh->staged("past"));
}

TEST_F(SshConnect, TheKeyIsTheOnlyMethodTriedWhenGiven) {
    auto stranger = make_key_pair(keys.path(), "stranger", "ed25519");
    auto p = params();
    p.private_key_pem = stranger.private_text;
    p.password = server->user().password;  // would work, but is never tried
    LogCapture logs;
    auto r = client_connect("s", p);
    ASSERT_FALSE(r);
    // In words, with the methods the server still offers, the password among them.
    EXPECT_EQ(r.error(), "Key auth failed: result=The server refused the key; it accepts: public key, password");
    EXPECT_TRUE(logs.contains("auth:key"));
    EXPECT_EQ(server->log().find("Accepted password"), std::string::npos);

    p.private_key_pem.reset();
    p.password.reset();
    auto none = client_connect("s", p);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "No authentication method provided");

    p.private_key_pem = (keys / "missing_key").string();
    auto missing = client_connect("s", p);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Failed to read key file '" + (keys / "missing_key").string() +
                                   "': No such file or directory (os error 2)");
    p.private_key_pem = "-----BEGIN OPENSSH PRIVATE KEY-----\nnonsense\n-----END OPENSSH PRIVATE KEY-----\n";
    auto garbage = client_connect("s", p);
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error().rfind("Failed to parse private key: ", 0), 0u);
}

// Runs until `text` was logged and notes when it saw it.
rt::Task<void> until_logged(const LogCapture& logs, std::string text, std::chrono::steady_clock::time_point& seen) {
    while (!logs.contains(text)) co_await rt::sleep(std::chrono::milliseconds(5));
    seen = std::chrono::steady_clock::now();
}

// A crafted key file's derivation cost (1 GiB at 1000 passes, an hour of work) is refused at once.
TEST_F(SshConnect, ACraftedKeyDerivationCostFailsTheConnectAtOnce) {
    auto text = ppk::write(key.private_text, 3, "pw", "crafted");
    text.replace(text.find("Argon2-Memory: 8192"), 19, "Argon2-Memory: 1048576");
    text.replace(text.find("Argon2-Passes: 2"), 16, "Argon2-Passes: 1000");
    write_file(keys / "crafted.ppk", text);
    auto p = params();
    p.private_key_pem = (keys / "crafted.ppk").string();
    p.passphrase = "pw";
    auto started = std::chrono::steady_clock::now();
    auto r = client_connect("crafted", p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Failed to parse private key: Key file's password derivation is too costly: the key's Argon2 settings "
              "ask for 1048576 KiB x 1000 passes, more than the 50331648 KiB x passes (about a minute of work) a key "
              "may take");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_FALSE(ssh->staged("crafted"));
}

// A slow but allowed derivation: a connect given up while it runs answers at once; the abandoned derivation
// ends on its own and stages nothing.
TEST_F(SshConnect, ACancelledConnectAnswersWhileItsKeyIsDerived) {
    using namespace boost::asio::experimental::awaitable_operators;
    using clock = std::chrono::steady_clock;
    // Writing the file runs the same derivation as reading it.
    const ppk::Argon2Costs slow{8192, 96, 1};
    auto started = clock::now();
    write_file(keys / "slow.ppk", ppk::write(key.private_text, 3, "pw", "slow", false, slow));
    const auto derivation = clock::now() - started;
    auto p = params();
    p.private_key_pem = (keys / "slow.ppk").string();
    p.passphrase = "pw";

    LogCapture logs;
    clock::time_point cancelled;
    auto race = [](std::shared_ptr<SshService> ssh, SshConnectParams p, const LogCapture& logs,
                   clock::time_point& cancelled) -> rt::Task<std::size_t> {
        auto connect = ssh_client_connect(ssh, "slow", std::move(p), std::nullopt);
        auto reading = until_logged(logs, "[SSH] [slow] reading key from file path:", cancelled);
        auto raced = co_await (std::move(connect) || std::move(reading));
        co_return raced.index();
    };
    EXPECT_EQ(rt::block_on(race(ssh, p, logs, cancelled)), 1u);
    const auto answered = clock::now() - cancelled;
    EXPECT_LT(answered, std::chrono::milliseconds(300));
    EXPECT_LT(answered * 3, derivation);
    EXPECT_TRUE(wait_ssh_owner_threads_ended(std::chrono::seconds(20)));
    EXPECT_FALSE(ssh->staged("slow"));
    EXPECT_EQ(logs.count("[SSH] [slow] authenticated"), 0u);
    // Left alone, the same connect gets through.
    ASSERT_TRUE(client_connect("slow", p));
    EXPECT_TRUE(ssh->staged("slow"));
}

TEST_F(SshConnect, FirstHostKeyIsRecordedAndAChangedOneRefused) {
    auto p = params();
    p.private_key_pem.reset();  // the key is recorded during the handshake, before authentication fails
    ASSERT_FALSE(client_connect("a", p));
    const std::string at = "127.0.0.1:" + std::to_string(server->port());
    const auto fp = sha256_fingerprint((server->dir() / "host_key.pub").string());
    auto text = store_text();
    EXPECT_EQ(
        text.rfind("{\"" + at + "\":{\"alg\":\"ssh-ed25519\",\"fingerprint\":\"" + fp + "\",\"first_seen_ms\":", 0), 0u)
        << text;

    ASSERT_TRUE(client_connect("a", params()));
    ASSERT_EQ(server->restart_with_new_host_key(), std::nullopt);
    auto changed = client_connect("b", params());
    ASSERT_FALSE(changed);
    const std::string prefix = "SSH connect to " + at + " failed: HOST_KEY_CHANGED:";
    ASSERT_EQ(changed.error().rfind(prefix, 0), 0u) << changed.error();
    EXPECT_EQ(server->log().find("Accepted publickey"), std::string::npos);  // nothing authenticated
    auto change = HostKeyChange::parse(changed.error().substr(prefix.size()));
    ASSERT_TRUE(change) << change.error();
    EXPECT_EQ(change->expected.fingerprint, fp);
    ASSERT_TRUE(rt::block_on(trust_host_key(known_hosts, *change)));
    EXPECT_TRUE(client_connect("b", params()));
}

TEST_F(SshConnect, GateRefusesBeforeAnyTraffic) {
    struct Case {
        std::optional<std::string> identity;
        bool proxy;
        bool signed_in;
        std::string error;
    };
    const std::string ok_id = "vm:\"";
    const Case cases[] = {
        {"vm:", false, true, "Invalid cloud VM host-key identity"},
        {"vm:'x", false, true, "Invalid cloud VM host-key identity"},
        {"vm:\"" + std::string(2045, 'a'), false, true, "Invalid cloud VM host-key identity"},
        {"vm:\"x", true, false, "Cloud VM host-key verification cannot use the mesh bypass"},
        {"bad", true, true, "Invalid cloud VM host-key identity"},
        {std::nullopt, false, false, "Sign in before connecting"},
        {std::nullopt, true, false, "Sign in before connecting"},
    };
    for (const auto& c : cases) {
        if (c.signed_in)
            paths->set_user("acc-1", "acc-1");
        else
            paths->clear_user();
        auto p = params();
        p.host_key_identity = c.identity;
        if (c.proxy) p.socks5_proxy = "127.0.0.1:1";
        auto r = client_connect("g", p);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    paths->set_user("acc-1", "acc-1");
    EXPECT_TRUE(ssh_service_v2::check_connect_preconditions(known_hosts, "h", 22, false, ok_id));
    EXPECT_TRUE(
        ssh_service_v2::check_connect_preconditions(known_hosts, "h", 22, false, ok_id + std::string(2044, 'a')));
    EXPECT_EQ(server->log().find("Connection from"), std::string::npos);

    auto bare = std::make_shared<SshService>();
    auto r = rt::block_on(ssh_client_connect(bare, "x", params(), std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Known-hosts service unavailable");
}

TEST_F(SshConnect, DialErrorsCarryTheTarget) {
    auto p = params();
    p.port = free_loopback_port();
    auto r = client_connect("d", p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "SSH connect to 127.0.0.1:" + std::to_string(p.port) + " failed: Connection refused (os error 111)");
}

TEST_F(SshConnect, ThroughARealSocksProxy) {
    SshSocksProxy proxy(*server, {key.public_line});
    ASSERT_EQ(proxy.start(), std::nullopt);
    auto p = params();
    p.host = "localhost";  // a name: the proxy resolves it
    p.socks5_proxy = "127.0.0.1:" + std::to_string(proxy.port());
    LogCapture logs;
    auto r = client_connect("via", p);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(logs.contains("via:127.0.0.1:" + std::to_string(proxy.port())));
    // Recorded under the host and port the caller dialled.
    EXPECT_NE(store_text().find("\"localhost:" + std::to_string(server->port()) + "\""), std::string::npos);

    ScriptedSocksServer refusing(SocksScript{.reply_code = 5});
    p.socks5_proxy = "127.0.0.1:" + std::to_string(refusing.port());
    auto refused = client_connect("via", p);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "SOCKS5 dial via " + *p.socks5_proxy +
                                   " to localhost:" + std::to_string(server->port()) + " failed: Connection refused");

    // A proxy that connects but is not followed by an SSH server fails in the handshake.
    TcpEchoServer echo;
    ScriptedSocksServer relaying(SocksScript{.relay = true});
    p.socks5_proxy = "127.0.0.1:" + std::to_string(relaying.port());
    p.host = "127.0.0.1";
    p.port = echo.port();
    auto hs = client_connect("via", p);
    ASSERT_FALSE(hs);
    EXPECT_EQ(
        hs.error().rfind(
            "SSH handshake (via " + *p.socks5_proxy + ") to 127.0.0.1:" + std::to_string(echo.port()) + " failed: ", 0),
        0u)
        << hs.error();
}

// Waits until the server has `n` connections.
bool sessions_become(const SshdServer& server, std::size_t n) {
    for (int i = 0; i < 500; ++i) {
        if (server.session_pids().size() == n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST_F(SshConnect, ASecondConnectReplacesTheStagedEntry) {
    ASSERT_TRUE(client_connect("same", params()));
    std::weak_ptr<SshConnection> first = ssh->staged("same")->handle->connection;
    ASSERT_TRUE(sessions_become(*server, 1));
    ASSERT_TRUE(client_connect("same", params()));
    EXPECT_NE(first.lock(), ssh->staged("same")->handle->connection);
    // The replaced entry was its last holder: that connection is gone, the new one stays.
    EXPECT_TRUE(first.expired());
    EXPECT_TRUE(sessions_become(*server, 1));
    ssh->disconnect_all();
    EXPECT_TRUE(sessions_become(*server, 0));
}

TEST_F(SshConnect, ClientSettingsAndKeepaliveLog) {
    LogCapture logs;
    ASSERT_TRUE(client_connect("ka", params(), 30));
    EXPECT_TRUE(logs.contains("INFO [SSH] [ka] keepalive enabled interval:30s"));
    auto conn = ssh->staged("ka")->handle->connection;
    std::string cipher, kex, hostkey;
    rt::block_on(conn->run_on_owner([&](ssh_session s) {
        cipher = ssh_get_cipher_in(s);
        kex = ssh_get_kex_algo(s);
        ssh_key k = nullptr;
        ssh_get_server_publickey(s, &k);
        hostkey = ssh_key_type_to_char(ssh_key_type(k));
        ssh_key_free(k);
    }));
    EXPECT_EQ(cipher, "chacha20-poly1305@openssh.com");
    EXPECT_EQ(kex, "curve25519-sha256");
    EXPECT_EQ(hostkey, "ssh-ed25519");
    EXPECT_FALSE(ssh_client_config(0).keepalive_interval);
    EXPECT_FALSE(ssh_client_config(std::nullopt).keepalive_interval);
    EXPECT_EQ(ssh_client_config(30).keepalive_interval, 30u);
}

// RSA keys sign with rsa-sha2-256: a server that accepts only that signature lets us in, one that accepts only
// rsa-sha2-512 does not.
TEST_F(SshConnect, RsaSignsWithSha256) {
    auto rsa = make_key_pair(keys.path(), "rsa", "rsa", 2048);
    for (const auto& [alg, works] : {std::pair{"rsa-sha2-256", true}, std::pair{"rsa-sha2-512", false}}) {
        SshdServer only(SshdOptions{.extra_config = {std::string("PubkeyAcceptedAlgorithms ") + alg}});
        only.set_authorized_keys({rsa.public_line});
        ASSERT_EQ(only.start(), std::nullopt);
        auto p = params();
        p.port = only.port();
        p.private_key_pem = rsa.private_text;
        auto r = client_connect("rsa", p);
        EXPECT_EQ(r.has_value(), works) << alg << ": " << (r ? "ok" : r.error());
    }
}

}  // namespace
}  // namespace orv::testing
