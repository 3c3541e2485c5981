// The daemon's JSON records: unlisted keys skipped, listed ones refused when repeated or of the wrong type.
#include <gtest/gtest.h>

#include "services/mesh_daemon/local_api_records.hpp"

namespace orv::mesh_daemon {
namespace {

TEST(LocalApiRecords, StatusReadsWhatItListsAndSkipsTheRest) {
    auto s = read_status(R"({"BackendState":"Running","Foo":[1,{"x":null}]})");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->backend_state, "Running");
    // An absent member stays empty, which lets a caller tell "not sent" from a value that was
    // sent.
    EXPECT_FALSE(s->tailscale_ips || s->self || s->peer || s->health || s->control_url || s->current_tailnet);
    auto empty = read_status("{}");
    ASSERT_TRUE(empty);
    // A status without BackendState is still readable; its state then parses as Other instead of
    // failing.
    EXPECT_EQ(BackendState::parse(empty->backend_state).kind, BackendState::Kind::Other);
    auto peers = read_status(R"({"Peer":{"k":{}}})");
    ASSERT_TRUE(peers);
    ASSERT_EQ(peers->peer->size(), 1u);
    EXPECT_FALSE(peers->peer->at("k").online);
    // A null Peer map counts as absent. That leniency doesn't reach every member: a null Online or
    // BackendState is refused in the next test.
    EXPECT_FALSE(read_status(R"({"Peer":null})")->peer);
    EXPECT_TRUE(read_status(R"({"Peer":{"k":{"Online":true}}})")->peer->at("k").online);
}

TEST(LocalApiRecords, FaultyRepliesAreRefused) {
    // A fault deep inside, such as a null Online in one peer or a repeated HostName in Self,
    // refuses the whole status. So does text after the closing brace.
    for (const char* bad : {R"({"BackendState":null})", R"({"Peer":{"k":{"Online":null}}})",
                            R"({"Self":{"HostName":"a","HostName":"b"}})", R"({"BackendState":1})",
                            R"({"TailscaleIPs":"x"})", R"([])", R"({"Health":[1]})", "{} x"})
        EXPECT_FALSE(read_status(bad)) << bad;
}

TEST(LocalApiRecords, ServeConfigPortsAreNumbersAndWriteCompactly) {
    // Ports are text keys in the JSON and numbers in the record, so a key must be a number that
    // fits a port: 70000 is above 65535, and "x" is no number.
    auto c = read_serve_config(R"({"TCP":{"22":{}}})");
    ASSERT_TRUE(c) << c.error();
    ASSERT_EQ(c->tcp.count(22), 1u);
    EXPECT_EQ(c->tcp.at(22).tcp_forward, "");
    EXPECT_FALSE(read_serve_config(R"({"TCP":{"70000":{}}})"));
    EXPECT_FALSE(read_serve_config(R"({"TCP":{"x":{}}})"));
    EXPECT_TRUE(read_serve_config("{}")->tcp.empty());
    // The TCP key is written even when there are no ports.
    EXPECT_EQ(serve_config_text({}), R"({"TCP":{}})");
    WireServeConfig two;
    // The higher port goes in first, yet 22 is written before 8080: the output follows port order,
    // not the order of insertion.
    two.tcp[8080] = {"127.0.0.1:2"};
    two.tcp[22] = {"127.0.0.1:1"};
    EXPECT_EQ(serve_config_text(two),
              R"({"TCP":{"22":{"TCPForward":"127.0.0.1:1"},"8080":{"TCPForward":"127.0.0.1:2"}}})");
}

TEST(LocalApiRecords, RelayMapAndPingReplies) {
    // Unlike ports, regions are keyed by text, so "10" comes ahead of "2". The id inside is signed
    // and need not agree with its key.
    auto m = read_derp_map(R"({"Regions":{"10":{"RegionID":-1,"Nodes":[{"HostName":"d"}]},"2":{}}})");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->regions->begin()->first, "10");
    EXPECT_EQ(m->regions->at("10").region_id, -1);
    EXPECT_FALSE(read_derp_map(R"({"Regions":{"1":{"RegionID":1.5}}})"));
    auto p = read_ping_result(R"({"Err":"","LatencySeconds":0.012})");
    ASSERT_TRUE(p);
    EXPECT_DOUBLE_EQ(p->latency_seconds, 0.012);
    // A whole number is accepted for the latency as well as a fraction, but null is not.
    EXPECT_DOUBLE_EQ(read_ping_result(R"({"LatencySeconds":2})")->latency_seconds, 2.0);
    EXPECT_FALSE(read_ping_result(R"({"LatencySeconds":null})"));
}

// The daemon's "who is at this address" answer as it sends it: the node's numeric and stable ids, its name and
// addresses with their prefix lengths, and the user beside it.
TEST(LocalApiRecords, AWhoisAnswerGivesTheNodesStableIdAndAddresses) {
    auto w = read_whois(
        R"({"Node":{"ID":12345,"StableID":"nXyZ1CNTRL","Name":"beta.mesh.test.","Addresses":["100.64.0.2/32","fd7a::2/128"]},)"
        R"("UserProfile":{"ID":7,"LoginName":"user@mesh.test"},"CapMap":{}})");
    ASSERT_TRUE(w) << w.error();
    ASSERT_TRUE(w->node);
    EXPECT_EQ(w->node->stable_id, "nXyZ1CNTRL");
    EXPECT_EQ(w->node->addresses, (std::vector<std::string>{"100.64.0.2/32", "fd7a::2/128"}));
    // An answer without a node is readable and has none, whereas a StableID of the wrong type or a
    // reply in plain text is an error.
    EXPECT_FALSE(read_whois(R"({})")->node);
    EXPECT_FALSE(read_whois(R"({"Node":{"StableID":5}})"));
    EXPECT_FALSE(read_whois("no match for IP:port"));
}

TEST(LocalApiRecords, BackendStatesParseExactly) {
    EXPECT_EQ(BackendState::parse("Running").kind, BackendState::Kind::Running);
    EXPECT_EQ(BackendState::parse("NeedsMachineAuth").debug(), "NeedsMachineAuth");
    // Matching is case-sensitive. An unlisted state keeps its text, and debug() prints it quoted,
    // with inner quotes escaped.
    auto other = BackendState::parse("running");
    EXPECT_EQ(other.kind, BackendState::Kind::Other);
    EXPECT_EQ(other.debug(), "Other(\"running\")");
    EXPECT_EQ(BackendState::parse("a\"b").debug(), "Other(\"a\\\"b\")");
}

TEST(LocalApiRecords, StartOptionsKeepTheDaemonsKeyOrder) {
    // The comparison is on text, so moving a key breaks it. Each preference is followed by its own
    // "Set" flag.
    EXPECT_EQ(
        start_options_text("", "https://ctl", "box"),
        R"({"AuthKey":"","UpdatePrefs":{"ControlURL":"https://ctl","ControlURLSet":true,"Hostname":"box",)"
        R"("HostnameSet":true,"WantRunning":true,"WantRunningSet":true,"ForceDaemon":true,"ForceDaemonSet":true}})");
}

}  // namespace
}  // namespace orv::mesh_daemon
