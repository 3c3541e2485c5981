// The exit's pure rules and its recovery bookkeeping without a network: the back-off table, reading a host-key
// change out of a dial error, the state's JSON, which recovery requests go ahead (and the resume debounce),
// and the ruleset's reading and decisions.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "services/proxy/proxy_egress.hpp"
#include "services/proxy/vpn_rules.hpp"

using namespace orv;
using namespace std::chrono_literals;

namespace {

// Adjacent raw literals join into one JSON object. The expected and offered fingerprints differ
// (SHA256:a against SHA256:b), so a test can tell which of the two it has read. The text must keep
// ending in "2}}", because the truncation check below cuts exactly those three characters.
const char* kChange = R"({"host":"127.0.0.1","port":22,"host_key_identity":null,)"
                      R"("expected":{"alg":"ssh-ed25519","fingerprint":"SHA256:a","first_seen_ms":1},)"
                      R"("offered":{"alg":"ssh-ed25519","fingerprint":"SHA256:b","first_seen_ms":2}})";

// Built with null collaborators and a fresh cancel token, and never dialled. The recovery tests
// rely on where it starts: generation 0, state Connected and no link installed.
std::shared_ptr<SshEgress> idle_egress(EgressTimings t = {}) {
    SshConnectParams p;
    p.host = "exit.example";
    p.port = 22;
    return std::make_shared<SshEgress>(p, nullptr, nullptr, rt::CancelToken(), t);
}

}  // namespace

TEST(EgressBackoff, DoublesFromOneSecondUpToThirtyAndStaysThere) {
    EgressTimings t;
    // Attempt 4 gives 1000 * 2^4 = 16000 ms; attempt 5 would give 32000 and is held at 30000. The
    // rows from 63 up guard the arithmetic: a plain 64-bit shift would overflow or be undefined
    // there, yet the delay must stay at the cap.
    const std::pair<std::uint32_t, long> table[] = {{0, 1000},   {1, 2000},           {2, 4000},  {3, 8000},
                                                    {4, 16000},  {5, 30000},          {6, 30000}, {63, 30000},
                                                    {64, 30000}, {4294967295u, 30000}};
    for (auto [attempt, ms] : table) EXPECT_EQ(proxy_egress::backoff(t, attempt).count(), ms) << attempt;
}

TEST(EgressHostKeyChange, IsReadAfterTheMarkerWithOnlyWhiteSpaceBehind) {
    const std::string prefix = "VPN egress SSH handshake to 127.0.0.1:22 failed: HOST_KEY_CHANGED:";
    auto found = proxy_egress::parse_host_key_change(prefix + kChange + " \n\t");
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)["offered"]["fingerprint"], "SHA256:b");
    EXPECT_EQ((*found)["port"], 22);
    // Drops the closing "2}}", so the text stops right after "first_seen_ms": with no value. The
    // marker is still present, which shows that the marker alone is not enough and the JSON must
    // be complete.
    const std::string cut(kChange, std::strlen(kChange) - 3);
    EXPECT_FALSE(proxy_egress::parse_host_key_change(prefix + cut));
    // The JSON is whole here, but anything other than white space after it rejects the entire
    // message.
    EXPECT_FALSE(proxy_egress::parse_host_key_change(prefix + kChange + " trailing"));
    EXPECT_FALSE(proxy_egress::parse_host_key_change("VPN egress connect to 127.0.0.1:22 failed: refused"));
}

TEST(EgressStateJson, KindComesFirstAndNamesTheVariantWhichCarriesItsOneKey) {
    // The dumps are compared as text, so key order is part of the check. An object that sorts its
    // keys would put "attempt" and "error" ahead of "kind" and fail.
    EXPECT_EQ(EgressState::connected().to_ordered().dump(), R"({"kind":"connected"})");
    EXPECT_EQ(EgressState::reconnecting(3).to_ordered().dump(), R"({"kind":"reconnecting","attempt":3})");
    EXPECT_EQ(EgressState::failed("boom").to_ordered().dump(), R"({"kind":"failed","error":"boom"})");
    EXPECT_EQ(EgressState{EgressState::Kind::Direct}.to_ordered().dump(), R"({"kind":"direct"})");
    auto changed = EgressState::host_key_changed(json::Value::parse(kChange)).to_ordered();
    EXPECT_EQ(changed.begin().key(), "kind");
    EXPECT_EQ(changed["kind"], "hostKeyChanged");
    EXPECT_EQ(changed["change"]["host"], "127.0.0.1");
}

TEST(EgressRecovery, GoesAheadUnlessStoppedFinalOrAboutAnotherLink) {
    auto e = idle_egress();
    // A link that was never installed in the exit, standing for a late report about a connection
    // already replaced.
    auto other = std::make_shared<EgressLink>();
    // An expected link that is not the installed one (here: none is) changes nothing.
    rt::block_on(proxy_egress::request_recovery(e, "channel_transport_error", other));
    // Generation, notification and state are checked separately, since a request that is turned
    // down must leave all three untouched.
    EXPECT_EQ(e->generation().load(), 0u);
    EXPECT_EQ(e->recovery_notify().version(), 0u);
    EXPECT_EQ(e->state().get().kind, EgressState::Kind::Connected);
    // Without one it goes ahead even with an empty slot.
    rt::block_on(proxy_egress::request_recovery(e, "physical_network_changed"));
    // One accepted request moves all three together: generation 0 to 1, state to Reconnecting, and
    // the notification to 1.
    EXPECT_EQ(e->generation().load(), 1u);
    EXPECT_EQ(e->state().get().kind, EgressState::Kind::Reconnecting);
    EXPECT_EQ(e->recovery_notify().get(), 1u);
    // A changed host key is final.
    e->state().set(EgressState::host_key_changed(json::Value::parse(kChange)));
    rt::block_on(proxy_egress::request_recovery(e, "transport_closed"));
    // Still 1 from the accepted request above, so this step depends on the earlier ones having run
    // on the same exit.
    EXPECT_EQ(e->generation().load(), 1u);
    EXPECT_EQ(e->state().get().kind, EgressState::Kind::HostKeyChanged);
    // So is a stopped exit.
    auto stopped = idle_egress();
    // Cancels through the exit's own token, as the helper keeps no other handle to it.
    stopped->cancel().cancel();
    rt::block_on(proxy_egress::request_recovery(stopped, "windows_resume"));
    EXPECT_EQ(stopped->generation().load(), 0u);
}

TEST(EgressRecovery, ResumeSignalsWithinTheDebounceCountOnceAndOnlyALongGapIsAResume) {
    EgressTimings t;
    // The first two calls must fall within these 400 ms of each other. Their reasons differ on
    // purpose: the debounce covers resume signals as a group, not each reason by itself.
    t.resume_debounce = 400ms;
    auto e = idle_egress(t);
    rt::block_on(proxy_egress::request_resume_recovery(e, "windows_resume"));
    rt::block_on(proxy_egress::request_resume_recovery(e, "resume_gap"));
    EXPECT_EQ(e->generation().load(), 1u);
    // Outlasts the debounce by 50 ms, so the next signal counts as a new resume.
    std::this_thread::sleep_for(450ms);
    rt::block_on(proxy_egress::request_resume_recovery(e, "resume_gap"));
    EXPECT_EQ(e->generation().load(), 2u);
    // A gap of exactly the limit is no resume (and with no link there is no transport to test).
    auto quiet = idle_egress();
    rt::block_on(proxy_egress::recovery_reason(quiet, std::chrono::nanoseconds(20s), false));
    EXPECT_EQ(quiet->generation().load(), 0u);
    // One nanosecond above the default limit is enough, which pins the comparison as strictly
    // greater.
    rt::block_on(proxy_egress::recovery_reason(quiet, std::chrono::nanoseconds(20s) + 1ns, false));
    EXPECT_EQ(quiet->generation().load(), 1u);
}

namespace {
// Takes the value without checking for an error, so it suits only texts that parse_ruleset
// accepts. The line-limit test calls the parser directly because it needs the error.
RuleSet rules(const std::string& text) { return vpn_rules::parse_ruleset(text).value(); }
const char* name(RuleAction a) { return a == RuleAction::Direct ? "DIRECT" : "PROXY"; }
}  // namespace

TEST(VpnRuleset, LinesAreReadSkippedAndCounted) {
    struct Case {
        const char* text;
        std::size_t rules;
        std::size_t skipped;
    };
    // Blank and comment lines count as neither rules nor skipped. A valid MATCH is not counted as
    // a rule either, and it closes the list: in "MATCH,DIRECT", "DOMAIN,a.com,DIRECT", "nonsense",
    // "# comment" the two middle lines are skipped, giving 0 and 2. A comment after a rule is not
    // stripped, so "DIRECT # office" is no valid action. Duplicates are both kept.
    const Case cases[] = {
        {"", 0, 0},
        {"# only a comment\n\n   \n", 0, 0},
        {" domain-suffix , Example.COM. , direct \r\n", 1, 0},
        {"DOMAIN,example.com,DIRECT # office\n", 0, 1},
        {"DOMAIN,example.com\nDOMAIN,,DIRECT\nDOMAIN,...,PROXY\n", 0, 3},
        {"MATCH\nDOMAIN,a.com,DIRECT\n", 1, 1},
        {"MATCH,DIRECT\nDOMAIN,a.com,DIRECT\nnonsense\n# comment\n", 0, 2},
        {"MATCH,,DIRECT\n", 0, 1},
        {"IP-CIDR,10.0.0.0/33,DIRECT\nIP-CIDR,10.0.0.0/,DIRECT\nIP-CIDR,10.0.0.0/+8,DIRECT\n"
         "IP-CIDR,256.0.0.1,DIRECT\nIP-CIDR,2001:db8::/32,DIRECT\nIP-CIDR6,::/0,DIRECT\n",
         0, 6},
        {"DOMAIN,a.com,DIRECT\nDOMAIN,a.com,PROXY\n", 2, 0},
    };
    for (const auto& c : cases) {
        auto rs = rules(c.text);
        EXPECT_EQ(rs.rule_count(), c.rules) << c.text;
        EXPECT_EQ(rs.skipped_lines, c.skipped) << c.text;
    }
}

TEST(VpnRuleset, TheLineLimitCountsLinesNotTheirFinalLineFeed) {
    std::string text;
    // Comment lines count towards the limit too. The text ends in a line feed, so counting the
    // empty piece behind it would give 200001 and refuse a ruleset of exactly 200000 lines.
    for (int i = 0; i < 200000; ++i) text += "#\n";
    EXPECT_TRUE(vpn_rules::parse_ruleset(text));
    text += "#";
    auto over = vpn_rules::parse_ruleset(text);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "ruleset has 200001 lines (max 200000)");
}

TEST(VpnRuleset, TheFirstApplicableRuleDecides) {
    struct Case {
        const char* text;
        const char* host;
        const char* want;
    };
    const Case cases[] = {
        {"DOMAIN-SUFFIX,example.com,DIRECT\nDOMAIN,shop.example.com,PROXY\n", "shop.example.com", "DIRECT"},
        {"DOMAIN-SUFFIX,example.com,DIRECT\n", "example.com", "DIRECT"},
        {"DOMAIN-SUFFIX,example.com,DIRECT\n", "myexample.com", "PROXY"},
        {"DOMAIN-KEYWORD,exam,DIRECT\nDOMAIN,example.com,PROXY\n", "example.com", "DIRECT"},
        {"DOMAIN,example.com,PROXY\nDOMAIN-KEYWORD,exam,DIRECT\n", "example.com", "PROXY"},
        {"IP-CIDR,10.0.0.0/8,DIRECT\n", "10.20.30.40", "DIRECT"},
        {"IP-CIDR,10.0.0.0/8,DIRECT\n", "11.0.0.1", "PROXY"},
        {"IP-CIDR,10.1.2.3/8,DIRECT\n", "10.255.0.1", "DIRECT"},
        {"IP-CIDR,010.0.0.1,DIRECT\n", "10.0.0.1", "DIRECT"},
        {"IP-CIDR,0.0.0.0/0,DIRECT\n", "203.0.113.9", "DIRECT"},
        {"DOMAIN,10.0.0.1,DIRECT\nDOMAIN-KEYWORD,10.0,DIRECT\n", "10.0.0.1", "PROXY"},
        {"DOMAIN,shop.example.com,DIRECT\n", "SHOP.Example.Com.", "DIRECT"},
        {"DOMAIN-SUFFIX,.example.com,DIRECT\n", "shop.example.com", "PROXY"},
        {"DOMAIN,a.com,DIRECT\nDOMAIN,a.com,PROXY\n", "a.com", "DIRECT"},
        {"IP-CIDR,10.0.0.0/8,DIRECT\nMATCH,DIRECT\n", "::1", "DIRECT"},
        {"DOMAIN,a.com,PROXY\nFINAL,direct\n", "b.com", "DIRECT"},
        {"DOMAIN,a.com,DIRECT\n", "   ", "PROXY"},
    };
    // The host is passed exactly as written in the table, so folding case and dropping the final
    // dot of "SHOP.Example.Com." has to happen inside action_for.
    for (const auto& c : cases) EXPECT_STREQ(name(rules(c.text).action_for(c.host)), c.want) << c.text << c.host;
}
