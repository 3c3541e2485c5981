// The host key routine against ssh-keygen, fingerprints, and the listener's start, stop and health.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>

#include "services/mesh_ssh/auth_state.hpp"
#include "services/mesh_ssh/host_key.hpp"
#include "services/mesh_ssh/mesh_ssh_server.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_dir.hpp"

namespace orv::testing {
namespace {

using namespace mesh_ssh;

TEST(MeshHostKey, SshKeygenReadsTheKeyAndItsFingerprintMatchesOurs) {
    TempDir dir;
    auto key = generate_private_key(KeyAlgorithm::Ed25519, "orvantix-mesh");
    ASSERT_TRUE(key) << key.error();
    EXPECT_TRUE(key->private_text.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
    EXPECT_TRUE(key->private_text.ends_with("-----END OPENSSH PRIVATE KEY-----\n"));
    write_file(dir / "id", key->private_text);
    std::filesystem::permissions(dir / "id", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto pub = run_process("/usr/bin/ssh-keygen", {.args = {"-y", "-f", (dir / "id").string()}});
    ASSERT_EQ(pub.exit_code, 0) << pub.err;
    EXPECT_EQ(pub.out, key->public_line + "\n");
    EXPECT_TRUE(key->public_line.ends_with(" orvantix-mesh"));

    write_file(dir / "id.pub", key->public_line + "\n");
    auto fp = fingerprint_of_line(key->public_line);
    ASSERT_TRUE(fp);
    EXPECT_EQ(fp->text().size(), 50u);
    auto listed = run_process("/usr/bin/ssh-keygen", {.args = {"-l", "-E", "sha256", "-f", (dir / "id.pub").string()}});
    EXPECT_NE(listed.out.find(fp->text()), std::string::npos) << listed.out;
    EXPECT_EQ(parse_fingerprint(fp->text()), fp);
}

TEST(MeshHostKey, TwoKeysDifferAndOnlyEd25519IsMade) {
    auto a = generate_private_key(KeyAlgorithm::Ed25519);
    auto b = generate_private_key(KeyAlgorithm::Ed25519);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->public_line, b->public_line);
    EXPECT_NE(a->private_text, b->private_text);
    EXPECT_EQ(a->public_line.find(' ', 12), std::string::npos);  // no comment asked for, none written
    EXPECT_FALSE(generate_private_key(KeyAlgorithm::Rsa));
}

TEST(MeshFingerprint, OnlyTheCanonicalSha256TextParses) {
    for (std::string bad :
         {"", "SHA256:", "sha256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU",
          "SHA512:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU", "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="})
        EXPECT_FALSE(parse_fingerprint(bad)) << bad;
    EXPECT_TRUE(parse_fingerprint("SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU"));
    std::string error;
    EXPECT_FALSE(fingerprint_of_line("ssh-ed25519 not-base64", &error));
    EXPECT_FALSE(error.empty());
}

TEST(MeshSshListener, StartStopAndHealthFollowTheSlot) {
    LogCapture logs(log::Level::Info);
    auto key = generate_private_key(KeyAlgorithm::Ed25519);
    ASSERT_TRUE(key);
    MeshSshServer server;
    EXPECT_EQ(server.listener_health().text(), "Stopped");
    MeshSshServerConfig config;
    config.host_key = key->private_text;
    config.tarsel_id = "acct";
    config.authorized_pubkeys = {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIE8bM5kP3J4b1m2t1Y9Dq9d0aDl6i5r0bV4mU3mFq4fS a",
                                 "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIK5m7q2ZbE0j9W5g8o1R9Ne6sPz0t3y4P1tU4Vv2vY0X b"};
    auto bound = server.start(config);
    ASSERT_TRUE(bound) << bound.error().text();
    EXPECT_EQ(bound->address, "127.0.0.1");
    EXPECT_NE(bound->port, 0);
    EXPECT_EQ(server.listener_health().text(), "Serving(" + bound->text() + ")");
    EXPECT_TRUE(logs.contains("[MeshSSH] listening bind:" + bound->text() + " tarsel_id:acct authorized_pubkeys:2"));
    EXPECT_EQ(server.authorized_pubkeys().size(), 2u);

    // A second start names the running listener; a seed never replaces a list that is there.
    config.authorized_pubkeys = {"ssh-ed25519 AAAA c"};
    auto again = server.start(config);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "server already running on " + bound->text());

    ASSERT_TRUE(server.stop());
    EXPECT_TRUE(logs.contains("[MeshSSH] stopping listener:" + bound->text()));
    auto twice = server.stop();
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().text(), "server is not running");
    EXPECT_EQ(server.listener_health().text(), "Stopped");

    config.bind = Endpoint{"127.0.0.1", bound->port};
    auto restarted = server.start(config);
    ASSERT_TRUE(restarted) << restarted.error().text();
    EXPECT_EQ(server.authorized_pubkeys().size(), 2u);
    MeshSshServer other;
    auto taken = other.start(config);
    ASSERT_FALSE(taken);
    EXPECT_TRUE(taken.error().text().starts_with("bind failed: ")) << taken.error().text();
}

TEST(MeshSshListener, PolicyLogLinesCountRestrictionAndRevocations) {
    LogCapture logs(log::Level::Info);
    MeshSshServer server;
    ASSERT_TRUE(server.apply_access_policy(std::vector<Fingerprint>{Fingerprint{}, Fingerprint{}}));
    EXPECT_TRUE(logs.contains("[MeshSSH] SSH access policy applied restricted:true allowed:1 revoked_sessions:0"));
    ASSERT_TRUE(server.apply_access_policy(std::nullopt));
    EXPECT_TRUE(logs.contains("[MeshSSH] SSH access policy applied restricted:false allowed:0 revoked_sessions:0"));
    server.set_authorized_pubkeys({"ssh-ed25519 AAAA"});
    EXPECT_TRUE(logs.contains("[MeshSSH] authorized_pubkeys updated prev:0 now:1"));
}

// The refreshes hand the same list over every 30 s: only a change of the set of lines is logged.
TEST(MeshSshAuth, TheKeyListIsLoggedOnlyWhenItsSetOfLinesChanged) {
    LogCapture logs(log::Level::Info);
    ServerShared shared{MeshSshSettings{}};
    const std::string a = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIE8bM5kP3J4b1m2t1Y9Dq9d0aDl6i5r0bV4mU3mFq4fS a";
    const std::string b = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIK5m7q2ZbE0j9W5g8o1R9Ne6sPz0t3y4P1tU4Vv2vY0X b";
    const std::string updated = "[MeshSSH] authorized_pubkeys updated";
    shared.set_authorized_pubkeys({});
    EXPECT_EQ(logs.count(updated), 0u);
    shared.set_authorized_pubkeys({a});
    EXPECT_EQ(logs.count(updated + " prev:0 now:1"), 1u);
    shared.set_authorized_pubkeys({a});
    EXPECT_EQ(logs.count(updated), 1u);
    shared.set_authorized_pubkeys({a, b});
    EXPECT_EQ(logs.count(updated + " prev:1 now:2"), 1u);
    shared.set_authorized_pubkeys({b, a});  // the same set in another order
    EXPECT_EQ(logs.count(updated), 2u);
    shared.set_authorized_pubkeys({b});
    shared.set_authorized_pubkeys({});
    EXPECT_EQ(logs.count(updated + " prev:2 now:1"), 1u);
    EXPECT_EQ(logs.count(updated + " prev:1 now:0"), 1u);
    EXPECT_EQ(shared.authorized_pubkeys(), std::vector<std::string>{});
}

// A server's shared parts that authorize one peer key, for the cases of the cap before authentication.
struct OneKeyServer {
    explicit OneKeyServer(MeshSshSettings settings) : shared(settings) {
        shared.set_authorized_pubkeys({key.public_line});
    }
    TempDir dir;
    TestKeyPair key = make_key_pair(dir.path(), "peer", "ed25519");
    Fingerprint fp = *fingerprint_of_line(key.public_line);
    ServerShared shared;
};

// Only connections before their authentication count toward the cap: an authenticated one, or one that ended,
// frees its place.
TEST(MeshSshAuth, TheCapCountsOnlyConnectionsStillAuthenticating) {
    MeshSshSettings settings;
    settings.max_unauthenticated = 2;
    OneKeyServer server{settings};
    auto& shared = server.shared;
    const auto& fp = server.fp;
    auto below_cap = [&] { return shared.admission(std::nullopt) == Admission::Admit; };
    auto first = shared.new_client(Endpoint{"127.0.0.1", 1}, UniqueFd(), {});
    EXPECT_TRUE(below_cap());
    auto second = shared.new_client(Endpoint{"127.0.0.1", 2}, UniqueFd(), {});
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(below_cap());
    ASSERT_EQ(shared.final_decision(*first, fp, "mesh", "127.0.0.1:1"), AuthVerdict::Accept);
    EXPECT_TRUE(below_cap());
    auto third = shared.new_client(Endpoint{"127.0.0.1", 3}, UniqueFd(), {});
    ASSERT_TRUE(third);
    EXPECT_FALSE(below_cap());
    shared.unregister_connection(*first);  // an authenticated one ending frees nothing
    EXPECT_FALSE(below_cap());
    shared.unregister_connection(*second);
    EXPECT_TRUE(below_cap());
    // A rejected key leaves the connection counted until it ends.
    EXPECT_EQ(shared.final_decision(*third, Fingerprint{}, "mesh", "127.0.0.1:3"), AuthVerdict::Reject);
    auto fourth = shared.new_client(Endpoint{"127.0.0.1", 4}, UniqueFd(), {});
    EXPECT_FALSE(below_cap());
    shared.unregister_connection(*third);
    shared.unregister_connection(*fourth);
    EXPECT_TRUE(below_cap());
}

// Once peers can be told apart, a peer's share limits it only when places are short: while places are free a
// peer takes more than its share, and once every place is taken a peer at its share is refused while one
// holding fewer gets a place given up. An authenticated or ended connection gives its place back.
TEST(MeshSshAuth, APeersShareLimitsItOnlyWhenEveryPlaceIsTaken) {
    MeshSshSettings settings;
    settings.max_unauthenticated = 5;
    settings.max_unauthenticated_per_peer = 2;
    OneKeyServer server{settings};
    auto& shared = server.shared;
    const auto& fp = server.fp;
    EXPECT_EQ(shared.origin_of(Endpoint{"127.0.0.1", 1}), std::nullopt);  // no identifier: one pool
    shared.set_peer_identifier([](const Endpoint& e) { return e.port < 100 ? std::string("node-f") : std::string(); });
    const auto busy = shared.origin_of(Endpoint{"127.0.0.1", 1});
    const auto unnamed = shared.origin_of(Endpoint{"127.0.0.1", 200});
    EXPECT_EQ(busy, "node-f");
    EXPECT_EQ(unnamed, "?");
    const std::optional<std::string> other = "node-g";

    // Four at once from one device: places are free, so all four start.
    std::vector<std::uint64_t> own;
    for (std::uint16_t port = 1; port <= 4; ++port) {
        EXPECT_EQ(shared.admission(busy), Admission::Admit) << port;
        own.push_back(*shared.new_client(Endpoint{"127.0.0.1", port}, UniqueFd(), {}, busy));
    }
    EXPECT_EQ(shared.admission(other), Admission::Admit);
    auto g1 = shared.new_client(Endpoint{"127.0.0.1", 300}, UniqueFd(), {}, other);
    ASSERT_TRUE(g1);
    // Every place taken: the busy peer, beyond its share, gets no more; the others get one of its places.
    EXPECT_EQ(shared.admission(busy), Admission::PeerAtCap);
    EXPECT_EQ(shared.admission(other), Admission::GivenWay);
    EXPECT_EQ(shared.admission(unnamed), Admission::GivenWay);
    ASSERT_EQ(shared.final_decision(own[0], fp, "mesh", "127.0.0.1:1"), AuthVerdict::Accept);
    EXPECT_EQ(shared.admission(busy), Admission::Admit);
    shared.unregister_connection(own[0]);  // an authenticated one ending frees nothing more
    auto f5 = shared.new_client(Endpoint{"127.0.0.1", 5}, UniqueFd(), {}, busy);
    EXPECT_EQ(shared.admission(busy), Admission::PeerAtCap);
    shared.unregister_connection(own[1]);
    EXPECT_EQ(shared.admission(busy), Admission::Admit);
    for (std::size_t i = 2; i < own.size(); ++i) shared.unregister_connection(own[i]);
    shared.unregister_connection(*f5);
    ASSERT_EQ(shared.final_decision(*g1, fp, "mesh", "127.0.0.1:300"), AuthVerdict::Accept);

    // Five places in all, one peer each: once they are taken nobody else starts, and nobody gives way.
    std::vector<std::uint64_t> held;
    for (std::uint16_t port = 400; held.size() < 5; ++port)
        held.push_back(*shared.new_client(Endpoint{"127.0.0.1", port}, UniqueFd(), {}, "node-" + std::to_string(port)));
    EXPECT_EQ(shared.admission(other), Admission::AtCap);
    shared.unregister_connection(held.back());
    EXPECT_EQ(shared.admission(other), Admission::Admit);
}

// Every place before authentication taken: a newcomer whose peer holds at least two places fewer than the
// busiest peer gets one from the busiest peer's oldest connection still authenticating, which is cut at once
// (its socket shut, its thread told) and can no longer log in; nobody else is touched. Below the cap, and for
// a newcomer that holds about as many as any other peer, nobody gives way.
TEST(MeshSshAuth, AtTheCapThePeerHoldingTheMostGivesItsOldestPlaceToAPeerHoldingFewer) {
    struct Case {
        const char* what;
        // Connections in their order of arrival, by their peer ("" unnamed: no identifier), "*" authenticated.
        std::vector<std::string> arrivals;
        std::string newcomer;
        Admission expected;
        int victim;  // the arrival that gives way, -1 for none
    };
    const std::vector<Case> cases{
        {"below the cap", {"a", "a", "a", "b", "b"}, "c", Admission::Admit, -1},
        {"below the cap, a peer beyond its share", {"a", "a", "a", "a", "b"}, "a", Admission::Admit, -1},
        {"at the cap, a peer holding its share", {"a", "a", "a", "b", "c", "d"}, "a", Admission::PeerAtCap, -1},
        {"the newcomer's peer holds as many as the most", {"a", "a", "b", "b", "c", "c"}, "a", Admission::AtCap, -1},
        {"every peer holds one place", {"a", "b", "c", "d", "e", "f"}, "g", Admission::AtCap, -1},
        {"no peer can be named", {"", "", "", "", "", ""}, "", Admission::AtCap, -1},
        {"the busiest peer's oldest, never an authenticated one",
         {"a*", "b", "a", "a", "c", "a", "b"},
         "c",
         Admission::GivenWay,
         2},
        {"of the peers tied for the most, the oldest connection",
         {"c", "b", "a", "b", "a", "c"},
         "d",
         Admission::GivenWay,
         0},
        {"a peer holding one fewer: the two would only swap",
         {"a", "a", "a", "b", "b", "c"},
         "b",
         Admission::AtCap,
         -1},
        {"a peer holding two fewer", {"a", "a", "a", "b", "c", "c"}, "b", Admission::GivenWay, 0},
    };
    auto named = [](const std::string& peer) { return peer.empty() ? std::nullopt : std::optional<std::string>(peer); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MeshSshSettings settings;
        settings.max_unauthenticated = 6;
        settings.max_unauthenticated_per_peer = 3;
        OneKeyServer server{settings};
        auto& shared = server.shared;
        struct Arrival {
            std::uint64_t id = 0;
            UniqueFd far_end;
            std::shared_ptr<ConnectionControl> control = std::make_shared<ConnectionControl>();
        };
        std::vector<Arrival> arrivals(c.arrivals.size());
        for (std::size_t i = 0; i < arrivals.size(); ++i) {
            auto peer = c.arrivals[i];
            const bool authenticates = peer.ends_with('*');
            if (authenticates) peer.pop_back();
            int pair[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
            arrivals[i].far_end = UniqueFd(pair[1]);
            const Endpoint from{"127.0.0.1", static_cast<std::uint16_t>(1000 + i)};
            auto id = shared.new_client(from, UniqueFd(pair[0]), arrivals[i].control, named(peer));
            ASSERT_TRUE(id);
            arrivals[i].id = *id;
            if (authenticates) {
                ASSERT_EQ(shared.final_decision(*id, server.fp, "mesh", from.text()), AuthVerdict::Accept);
            }
        }
        EXPECT_EQ(shared.admission(named(c.newcomer)), c.expected);
        EXPECT_EQ(shared.take_place(named(c.newcomer)), c.expected);
        for (std::size_t i = 0; i < arrivals.size(); ++i) {
            const bool gave_way = static_cast<int>(i) == c.victim;
            char byte;
            EXPECT_EQ(::recv(arrivals[i].far_end.get(), &byte, 1, MSG_DONTWAIT) == 0, gave_way) << i;
            EXPECT_EQ(arrivals[i].control->is_cut(), gave_way) << i;
        }
        if (c.victim < 0) continue;
        // Its place is free before its thread has ended, and it cannot log in any more.
        const auto& victim = arrivals[static_cast<std::size_t>(c.victim)];
        EXPECT_EQ(shared.admission(named(c.newcomer)), Admission::Admit);
        EXPECT_EQ(shared.final_decision(victim.id, server.fp, "mesh", "127.0.0.1:1"), AuthVerdict::Reject);
        shared.unregister_connection(victim.id);  // gives back nothing more
        EXPECT_EQ(shared.admission(named(c.newcomer)), Admission::Admit);
        auto in = shared.new_client(Endpoint{"127.0.0.1", 2}, UniqueFd(), {}, named(c.newcomer));
        ASSERT_TRUE(in);
        // At the cap again: a peer not yet named (the accept thread's first look) would still get a place.
        EXPECT_EQ(shared.admission(std::nullopt), Admission::GivenWay);
    }
}

// The product's limits before authentication: OpenSSH's login grace (a passphrase typed or a security key
// touched after the key was accepted fits in), and a few dozen places, not whatever the descriptors allow.
TEST(MeshSshAuth, TheProductsPreAuthenticationLimitsAreOpenSshsGraceAndAFewDozenPlaces) {
    MeshSshSettings defaults;
    EXPECT_EQ(defaults.preauth_grace, std::chrono::seconds(120));
    EXPECT_LE(defaults.max_unauthenticated, 64u);
    EXPECT_GE(defaults.max_unauthenticated, 8u);
}

// A seed installed after the key list was emptied (a sign-out, a rolled-back enable) admits its keys; a list
// set since then is kept, whatever a later seed holds.
TEST(MeshSshAuth, ASeedAfterAnEmptiedListAdmitsItsKeysAndNeverReplacesAList) {
    TempDir dir;
    auto seeded = make_key_pair(dir.path(), "seeded", "ed25519");
    auto other = make_key_pair(dir.path(), "other", "ed25519");
    const auto seeded_fp = *fingerprint_of_line(seeded.public_line);
    const auto other_fp = *fingerprint_of_line(other.public_line);
    ServerShared shared{MeshSshSettings{}};
    shared.set_authorized_pubkeys({});
    ASSERT_TRUE(shared.seed_authorized_pubkeys({seeded.public_line}));
    auto id = shared.new_client(Endpoint{"127.0.0.1", 1}, UniqueFd(), {});
    ASSERT_TRUE(id);
    EXPECT_EQ(shared.final_decision(*id, seeded_fp, "mesh", "127.0.0.1:1"), AuthVerdict::Accept);
    EXPECT_TRUE(shared.admit(*id));
    EXPECT_FALSE(shared.seed_authorized_pubkeys({other.public_line}));
    auto second = shared.new_client(Endpoint{"127.0.0.1", 2}, UniqueFd(), {});
    EXPECT_EQ(shared.final_decision(*second, other_fp, "mesh", "127.0.0.1:2"), AuthVerdict::Reject);
}

}  // namespace
}  // namespace orv::testing
