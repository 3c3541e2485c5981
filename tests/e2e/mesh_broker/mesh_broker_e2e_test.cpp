// The mesh broker against the stand-in service: the broker commands through orvterm_invoke (answers, every
// refusal kind, node ids kept in one path segment, signed out), the security events with their cursor and
// account guard, the enrolment cancellation outbox kept across a restart and delivered without the session,
// and, in this process, the signed heartbeat (counter and signature) and the binding proof (a tampered one
// refused).
#include <gtest/gtest.h>

#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/json.hpp"
#include "services/auth/auth_service.hpp"
#include "services/mesh/enrollment_record.hpp"
#include "services/mesh/mesh_heartbeat.hpp"
#include "services/mesh_broker/mesh_broker.hpp"
#include "services/mesh_ssh/enrollment_outbox.hpp"
#include "services/mesh_ssh/identity.hpp"
#include "support/answers.hpp"
#include "support/dev_service.hpp"
#include "support/temp_dir.hpp"

namespace orv::testing {
namespace {

using namespace std::chrono_literals;
using json::Value;
namespace fs = std::filesystem;

// SignedIn must sign in as this same account (mesh_security_account answers it below); devices and
// events seeded under another one would not show up in the answers.
constexpr const char* kAccount = "acct-1001";

// The key of a seeded device unless a test gives its own. The heartbeat test also uses it as the
// wrong key, since it does not match the identity made there.
const std::string kKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl peer";

// Adding an id a second time replaces the key the broker holds for it; the heartbeat test swaps
// keys that way. Members not set here are what the tests on default values look at.
Value add_device(DevService& svc, const std::string& id, const std::string& key = kKey) {
    return svc.control("/mesh/device", Value{{"account", kAccount},
                                             {"id", id},
                                             {"name", "dev-" + id},
                                             {"tailnet_ip", "100.64.0.9"},
                                             {"ssh_public_key", key},
                                             {"online", true}}
                                           .dump());
}

void inject(DevService& svc, const std::string& path, int status, const std::string& body) {
    svc.control("/inject", Value{{"path", path}, {"status", status}, {"body", body}}.dump());
}

// The paths the stand-in was asked for that start with `prefix`.
std::vector<Value> requests_to(DevService& svc, const std::string& prefix) {
    std::vector<Value> out;
    // The log also holds requests that were met with an injected answer, which is why a refused
    // delivery still counts in the tests. It is in order of arrival, so back() of the result is
    // the latest request.
    for (const auto& r : svc.control_get("/requests"))
        if (r["path"].get<std::string>().starts_with(prefix)) out.push_back(r);
    return out;
}

TEST(MeshBrokerCommands, StatusDevicesAndRevokeAgainstTheStandIn) {
    SignedIn s;
    ASSERT_TRUE(s.account);
    auto status = ok(s.harness.call("mesh_broker_status"));
    // The whole answer is compared, so a member too many or too few fails, and headscale_error has
    // to be there as null rather than be left out.
    EXPECT_EQ(
        json::compact(status),
        json::compact(Value::parse(R"({"feature_enabled":true,"headscale_error":null,"healthy":true,"login_server":")" +
                                   s.svc.origin() + R"("})")));
    EXPECT_EQ(ok(s.harness.call("mesh_list_devices")), Value::array());
    add_device(s.svc, "node-a");
    // This id holds the three characters that would end a path segment: unescaped, the slash would
    // start a new segment, the question mark a query and the hash a fragment.
    add_device(s.svc, "n/b?c#d");
    auto devices = ok(s.harness.call("mesh_list_devices"));
    ASSERT_EQ(devices.size(), 2u);
    // The list does not come in the order of adding: this device was added second and stands
    // first, as it does when sorted by id, where "n/" comes before "no".
    EXPECT_EQ(devices[0]["name"], "dev-n/b?c#d");
    // Members the seeding left out still reach the front end, the client version as an empty text
    // and the IPv6 address as null.
    EXPECT_EQ(devices[1]["client_version"], "");
    EXPECT_EQ(devices[1]["tailnet_ip_v6"], nullptr);
    EXPECT_EQ(devices[1]["online"], true);
    EXPECT_EQ(ok(s.harness.call("mesh_revoke_device", {{"nodeId", "n/b?c#d"}})), nullptr);
    auto revokes = requests_to(s.svc, "/api/terminal/mesh/devices/");
    ASSERT_EQ(revokes.size(), 1u);
    // The slash, question mark and hash arrive as %2F, %3F and %23, so the id stays one segment
    // between "devices/" and "/revoke".
    EXPECT_EQ(revokes[0]["path"], "/api/terminal/mesh/devices/n%2Fb%3Fc%23d/revoke");
    EXPECT_EQ(revokes[0]["body"], "{}");
    EXPECT_EQ(revokes[0]["headers"]["content-type"], "application/json");
    EXPECT_TRUE(revokes[0]["headers"]["cookie"].get<std::string>().starts_with("session_id="));
    EXPECT_EQ(revokes[0]["headers"]["ov-appid"].get<std::string>().size(), 38u);
    EXPECT_FALSE(revokes[0]["headers"]["ov-request-id"].get<std::string>().empty());
    // The first revoke removed the device, so the same id is now unknown to the service. The other
    // device has to survive both calls, hence the one entry left in the list.
    EXPECT_EQ(err(s.harness.call("mesh_revoke_device", {{"nodeId", "n/b?c#d"}})), "not found");
    EXPECT_EQ(ok(s.harness.call("mesh_list_devices")).size(), 1u);
    EXPECT_TRUE(err(s.harness.call("mesh_revoke_device", Value::object())).find("nodeId") != std::string::npos);
}

TEST(MeshBrokerCommands, EachRefusalKindReachesTheFrontEndAsItsText) {
    SignedIn s;
    ASSERT_TRUE(s.account);
    const std::string path = "/api/terminal/mesh/devices";
    // The text depends on status and body together. With 403, a detail of device_revoked wins over
    // the error feature_disabled beside it; with 409, only node_quota_exceeded becomes the quota
    // text. With 429, a body without retry_after falls back to 60 seconds, while {"retry_after":5}
    // gives 5. A 200 without usable data is still an error.
    struct Case {
        int status;
        std::string body, text;
    } cases[] = {
        {403, R"({"error":"feature_disabled"})", "mesh feature disabled for this account"},
        {403, R"({"error":"feature_disabled","detail":"device_revoked"})", "mesh device revoked"},
        {403, "", "authority rejected: HTTP 403"},
        {404, "", "not found"},
        {409, R"({"error":"node_quota_exceeded","limit":3})", "device quota exceeded (limit 3)"},
        {409, R"({"error":"other"})", "authority rejected: HTTP 409"},
        {429, "busy", "rate limited \u2014 retry in 60s"},
        {429, R"({"retry_after":5})", "rate limited \u2014 retry in 5s"},
        {418, "", "authority rejected: HTTP 418"},
        {503, "<html>", "headscale unavailable"},
        {200, R"({"message":"maintenance"})", "server error: maintenance"},
        {200, R"({"data":null})", "server error: envelope.data missing"},
    };
    for (const auto& c : cases) {
        inject(s.svc, path, c.status, c.body);
        // The status and body are printed on failure because several cases share a status and the
        // loop alone would not tell which one broke.
        EXPECT_EQ(err(s.harness.call("mesh_list_devices")), c.text) << c.status << " " << c.body;
    }
    // Repeated members and numbers out of range refuse the whole answer.
    for (const char* body :
         {R"({"data":{"devices":[],"devices":[]}})", R"({"status":70000,"data":{"devices":[]}})",
          R"({"data":{"devices":[{"id":"a","name":"b","tailnet_ip":"c","platform":"d","registered_at":1.5}]}})",
          R"({"data":{"devices":[]}} trailing)"}) {
        // The HTTP status is 200 for each of these, so nothing but the strict reading of the body
        // can refuse them. Only the prefix is compared, as the rest of the text depends on the
        // kind of defect.
        inject(s.svc, path, 200, body);
        EXPECT_TRUE(err(s.harness.call("mesh_list_devices")).starts_with("serialization error: ")) << body;
    }
    // A null flag is refused rather than read as false, which would look like a disabled feature.
    inject(s.svc, "/api/terminal/mesh/status", 200, R"({"data":{"healthy":true,"feature_enabled":null}})");
    EXPECT_TRUE(err(s.harness.call("mesh_broker_status")).starts_with("serialization error: "));
    EXPECT_EQ(ok(s.harness.call("mesh_list_devices")), Value::array());
}

TEST(MeshBrokerCommands, SignedOutNothingIsSent) {
    TempDir dir, home;
    DevService svc{dir};
    // A fresh home and no sign_in, unlike SignedIn, so this process starts without a session.
    InvokeDriver h{home, svc.env()};
    for (const char* command : {"mesh_broker_status", "mesh_list_devices"})
        EXPECT_EQ(err(h.call(command)), "not authenticated") << command;
    EXPECT_EQ(err(h.call("mesh_revoke_device", {{"nodeId", "x"}})), "not authenticated");
    // Asking for the account is not an error when signed out, unlike the commands around it, which
    // need one.
    EXPECT_ANSWER_OK(h.call("mesh_security_account"));
    EXPECT_EQ(err(h.call("mesh_security_events", {{"cursor", 0}})), "Mesh account changed or is not signed in");
    EXPECT_EQ(err(h.call("mesh_security_events_ack", {{"account", kAccount}, {"cursor", 1}})),
              "Mesh account changed or is not signed in");
    // The error texts alone would not show where the refusal was made; the empty log proves it was
    // made locally, before a request went out.
    EXPECT_TRUE(requests_to(svc, "/api/terminal/mesh/").empty());
}

TEST(MeshSecurityEvents, CursorAccountGuardAndAcknowledgement) {
    SignedIn s;
    ASSERT_TRUE(s.account);
    EXPECT_EQ(ok(s.harness.call("mesh_security_account")), kAccount);
    for (const char* label : {"laptop", "desk", "phone"})
        s.svc.control("/mesh/event",
                      Value{{"account", kAccount}, {"device_id", std::string("d-") + label}, {"label", label}}.dump());
    // The cursor is the number of the last event already seen. The three events count 1 to 3, so
    // cursor 1 leaves "desk" and "phone", and the answer's own cursor is 3.
    auto after_one = ok(s.harness.call("mesh_security_events", {{"cursor", 1}, {"expectedAccount", kAccount}}));
    EXPECT_EQ(after_one["account"], kAccount);
    EXPECT_EQ(after_one["data"]["cursor"], 3);
    ASSERT_EQ(after_one["data"]["events"].size(), 2u);
    EXPECT_EQ(after_one["data"]["events"][0]["label"], "desk");
    // Read as text, since a lookup by name would not show that the account is written ahead of the
    // data.
    EXPECT_EQ(json::compact(after_one).substr(0, 11), R"({"account":)");
    // Another expected account (or none): the cursor sent is 0, whatever the argument says.
    for (const Value& expected : {Value("acct-other"), Value(nullptr)}) {
        // Cursor 2 alone would leave only "phone". All three events come back because a cursor
        // belongs to one account and is dropped when the expected account is not the signed-in
        // one.
        auto all = ok(s.harness.call("mesh_security_events", {{"cursor", 2}, {"expectedAccount", expected}}));
        EXPECT_EQ(all["data"]["events"].size(), 3u);
    }
    auto fetches = requests_to(s.svc, "/api/terminal/mesh/enrollment/security-events");
    // Guards the back() calls below, which need at least one entry.
    ASSERT_GE(fetches.size(), 1u);
    EXPECT_TRUE(fetches.back()["headers"].contains("cookie"));
    // The fetch has no JSON body to declare, unlike the revoke.
    EXPECT_FALSE(fetches.back()["headers"].contains("content-type"));
    EXPECT_TRUE(err(s.harness.call("mesh_security_events", {{"cursor", -1}})).find("cursor") != std::string::npos);

    EXPECT_EQ(ok(s.harness.call("mesh_security_events_ack", {{"account", kAccount}, {"cursor", 3}})), nullptr);
    // The cursor is the same valid 3 as in the accepted call, so the account is the only ground
    // for the refusal.
    EXPECT_EQ(err(s.harness.call("mesh_security_events_ack", {{"account", "acct-other"}, {"cursor", 3}})),
              "Account changed");
    auto state = s.svc.control_get(std::string("/mesh/state?account=") + kAccount);
    // Two acknowledgements were tried and one is recorded: the refused one left no trace at the
    // service.
    ASSERT_EQ(state["acks"].size(), 1u);
    EXPECT_EQ(state["acks"][0]["cursor"], 3);
    EXPECT_EQ(state["acks"][0]["receiver"].get<std::string>().size(), 36u);
}

TEST(MeshSecurityEvents, ASignOutDuringTheRequestKeepsTheAnswerFromTheFrontEnd) {
    SignedIn s;
    ASSERT_TRUE(s.account);
    // The service's answer is held back while the session ends on another request.
    s.svc.control("/inject", Value{{"path", "/api/terminal/mesh/enrollment/security-events"},
                                   {"delay_ms", 3000},
                                   {"status", 200},
                                   {"body", R"({"data":{"cursor":9,"events":[],"history_truncated":false}})"}}
                                 .dump());
    // send returns without waiting for the answer, which leaves the harness free for the calls
    // below; the number it gives is used to collect the answer at the end.
    const int pending = s.harness.send("mesh_security_events", {{"cursor", 0}, {"expectedAccount", kAccount}});
    // The session may only end once the request has reached the service. Ended earlier, the call
    // would be refused before sending, and the check on a late answer would not be exercised.
    ASSERT_TRUE(
        eventually([&] { return !requests_to(s.svc, "/api/terminal/mesh/enrollment/security-events").empty(); }));
    // This ends the session at the service only. The client finds out through its next request,
    // the device list below, and then drops its own session.
    s.svc.admin("/__dev/expire", Value{{"account", kAccount}}.dump());
    EXPECT_EQ(err(s.harness.call("mesh_list_devices")), "not authenticated");
    // The account has to be gone locally before the 3000 ms delay runs out, or the held answer
    // would arrive while the client is still signed in.
    ASSERT_TRUE(eventually([&] { return s.harness.call("mesh_security_account")["ok"].is_null(); }));
    // The held answer was a valid 200 with cursor 9, yet the caller gets the error: the account is
    // checked again after the answer, not only before the request.
    EXPECT_EQ(err(s.harness.answer(pending, 30s)), "Mesh account changed or is not signed in");
}

// A queued cancellation file, as the enrolment flow leaves it when the origin could not be reached.
void queue_cancellation(const fs::path& data_dir, const std::string& id, const std::string& origin) {
    auto queued = mesh_ssh::enrollment_outbox::enqueue(data_dir / "mesh-cancellations",
                                                       mesh_ssh::Cancellation{id, "acct-old", "c2lnbmF0dXJl", origin});
    // A failed ASSERT leaves only this helper, which must return void for it; the calling test
    // goes on and then fails on its file count.
    ASSERT_TRUE(queued) << queued.error();
}

// Call this only after something was queued, since the iterator throws when the folder does not
// exist.
std::size_t queued_files(const fs::path& data_dir) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(data_dir / "mesh-cancellations")) n += e.is_regular_file();
    return n;
}

TEST(MeshSecurityEvents, RefusedCancellationsStayQueuedAcrossARestartAndAreSentAgain) {
    TempDir dir, home;
    DevService svc{dir};
    // This has to be the data folder the harness uses under the same home, or it would never find
    // the queued files.
    const fs::path data = home.path() / ".local/share/orvantix-terminal";
    const std::string good(40, 'a'), untrusted(40, 'b');
    {
        InvokeDriver h{home, svc.env()};
        ASSERT_TRUE(sign_in(h, svc));
        // The slash at the end must not make the origin a foreign one: this cancellation is the
        // one delivered after the restart.
        queue_cancellation(data, good, svc.origin() + "/");
        queue_cancellation(data, untrusted, "http://svc.example");
        inject(svc, "/api/terminal/mesh/enrollment/requests/" + good + "/cancel", 503, "");
        // Asking for events also tries to deliver the outbox. The call succeeds although the
        // cancellation met a 503, so a failed delivery does not hold back the events.
        ok(h.call("mesh_security_events", {{"cursor", 0}, {"expectedAccount", kAccount}}));
        // Neither file may go: one was refused with 503, the other belongs to an origin that is
        // not the service's.
        EXPECT_EQ(queued_files(data), 2u);
        // The first process has to be finished before another one starts on the same home, so that
        // only the files carry the queue over.
        h.finish(30s);
    }
    EXPECT_TRUE(svc.control_get("/mesh/state?account=x")["cancellations"].empty());
    // Signed out now (the session file is gone): the outbox is still delivered, then the call fails for want of
    // an account.
    fs::remove(data / "session.json");
    InvokeDriver again{home, svc.env()};
    EXPECT_EQ(err(again.call("mesh_security_events", {{"cursor", 0}})), "Mesh account changed or is not signed in");
    auto cancels = svc.control_get("/mesh/state?account=x")["cancellations"];
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0]["id"], good);
    EXPECT_EQ(cancels[0]["account"], "acct-old");
    EXPECT_EQ(cancels[0]["cookie"], "") << "a cancellation carries no session";
    EXPECT_EQ(queued_files(data), 1u) << "the untrusted origin's cancellation stays queued";
    auto sent = requests_to(svc, "/api/terminal/mesh/enrollment/requests/" + good + "/cancel");
    // One request from before the restart, met with the 503, and one from after it, which was
    // taken.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_FALSE(sent.back()["headers"].contains("ov-version"));
    EXPECT_FALSE(sent.back()["headers"].contains("ov-request-id"));
    // The account and signature in the body are all that vouches for the request, which is why it
    // can go out with no session and for an account that is no longer signed in.
    EXPECT_EQ(sent.back()["body"], R"({"account":"acct-old","signature":"c2lnbmF0dXJl"})");
    // The other origin's cancellation must not be redirected to this service either; its signature
    // stays in the file.
    EXPECT_TRUE(requests_to(svc, "/api/terminal/mesh/enrollment/requests/" + untrusted).empty());
}

// A broker client in this process, signed in through a session the stand-in hands out.
struct InProcess {
    // The order of the members matters: svc needs dir, and auth needs the origin of svc and the
    // state folder. The broker is left to the constructor because it is built once the session is
    // set.
    TempDir dir, state;
    DevService svc{dir};
    std::shared_ptr<AuthService> auth = std::make_shared<AuthService>(svc.origin(), state / "session.json");
    std::shared_ptr<MeshBroker> broker;
    fs::path mesh = state / "mesh-state";

    InProcess() {
        auto sid = svc.control("/mesh/session", Value{{"account", kAccount}}.dump())["session_id"].get<std::string>();
        // A constructor cannot use ASSERT, which returns from the function, so a failure is only
        // noted here.
        EXPECT_TRUE(auth->set_session(sid, std::nullopt));
        broker = std::make_shared<MeshBroker>(svc.origin(), "client-1",
                                              auth_service::build_http_client(MeshBroker::kRequestLimit).value(), auth);
    }
    // Makes the key pair in the mesh folder if there is none. The folder exists only after this,
    // so it has to run before a test writes a file there.
    mesh_ssh::DeviceIdentity identity() {
        return mesh_ssh::identity::ensure_identity(mesh, mesh_ssh::identity::kMeshKeyComment).value();
    }
    // Success becomes "ok" and a failure its display text, so one comparison checks both the
    // outcome and the reason.
    std::string beat(const std::string& account = kAccount, bool serving = true) {
        auto r = rt::block_on(mesh_broker::heartbeat(mesh, account, *broker, serving, false));
        return r ? "ok" : r.error().display();
    }
    Value device_state(const std::string& id) {
        return svc.control_get(std::string("/mesh/state?account=") + kAccount)["devices"][id];
    }
};

TEST(MeshBrokerHeartbeat, CounterRisesBySignedStepsAndATamperedSignatureIsRefused) {
    InProcess p;
    auto id = p.identity();
    const std::string device(40, 'd');
    {
        // The heartbeat takes its device id from this record and compares the record's account
        // with the one it is called for. The public key has to be that of the identity whose
        // private key signs.
        std::ofstream(p.mesh / "enrollment.json")
            << mesh_service::enrollment_record_text(kAccount, device, id.public_openssh);
    }
    // The broker checks the signature against the key it holds for the device, so it must be given
    // the identity's key and not the default one.
    add_device(p.svc, device, id.public_openssh);
    EXPECT_EQ(p.beat(), "ok");
    // Serving is false this time; the state below must show this latest value, along with counter
    // 2.
    EXPECT_EQ(p.beat(kAccount, false), "ok");
    auto state = p.device_state(device);
    EXPECT_EQ(state["counter"], 2);
    EXPECT_EQ(state["heartbeats"], 2);
    EXPECT_EQ(state["serving"], false);
    auto sent = requests_to(p.svc, "/api/terminal/mesh/enrollment/heartbeat");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[0]["body"].get<std::string>().starts_with(R"({"counter":1,"device_id":")")) << sent[0]["body"];

    // Another account's enrolment: a local error before anything is sent; the counter stays.
    EXPECT_EQ(p.beat("acct-other"), "local I/O error: Enrollment account mismatch");
    EXPECT_EQ(requests_to(p.svc, "/api/terminal/mesh/enrollment/heartbeat").size(), 2u);

    // The broker knows another key for the device: the signature does not verify.
    add_device(p.svc, device, kKey);
    EXPECT_EQ(p.beat(), "authority rejected: HTTP 403");
    add_device(p.svc, device, id.public_openssh);
    // The refused heartbeat used counter 3 up; the next one carries 4, which the broker takes.
    EXPECT_EQ(p.beat(), "ok");
    EXPECT_EQ(p.device_state(device)["counter"], 4);
    auto refusals = p.svc.control_get("/mesh/state?account=x")["refusals"];
    // The mismatched account is not among the refusals, as that heartbeat was never sent.
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0]["why"], "bad signature");
}

TEST(MeshBrokerEnrolment, BindingProofAcceptedAndATamperedOneRefused) {
    InProcess p;
    auto id = p.identity();
    // The private half goes into the proof and the public half to the service, which can then
    // check that the sender holds the private key.
    unsigned char priv[32], pub[32];
    randombytes_buf(priv, sizeof priv);
    crypto_scalarmult_curve25519_base(pub, priv);
    const auto priv_text = "privkey:" + mesh_ssh::keytext::hex_lower(priv, 32);
    // Registered under the auth_id that the requests below name; that is how the service finds the
    // public key for them.
    p.svc.control(
        "/mesh/machine_key",
        Value{{"auth_id", "auth-1"}, {"machine_key", "mkey:" + mesh_ssh::keytext::hex_lower(pub, 32)}}.dump());
    // Called once a round, so the tampered proof answers a request of its own and not the one
    // already proven.
    auto request = [&]() {
        return rt::block_on(p.broker->build_request(p.svc.origin() + "/api/terminal/mesh/enrollment/requests",
                                                    Value{{"auth_id", "auth-1"},
                                                          {"host_id", "host-1"},
                                                          {"label", "laptop"},
                                                          {"platform", "linux-x64"},
                                                          {"ssh_public_key", id.public_openssh}}));
    };
    for (bool tamper : {false, true}) {
        auto pending = request();
        ASSERT_TRUE(pending) << pending.error().display();
        auto proof = mesh_ssh::identity::verify_network_binding(id, priv_text, *pending);
        ASSERT_TRUE(proof) << proof.error().display();
        auto [signature, network_proof] = *proof;
        // Swapping the first character for a digit that always differs ("a3" becomes "03", "03"
        // becomes "13") keeps the length. The signature is left as it was, so only the network
        // proof is wrong.
        if (tamper) network_proof[0] = network_proof[0] == '0' ? '1' : '0';
        auto url =
            p.svc.origin() + "/api/terminal/mesh/enrollment/requests/" + (*pending)["id"].get<std::string>() + "/proof";
        auto sent = rt::block_on(
            p.broker->build_request(url, Value{{"network_proof", network_proof}, {"signature", signature}}));
        EXPECT_EQ(sent ? std::string("ok") : sent.error().display(), tamper ? "authority rejected: HTTP 403" : "ok");
    }
    auto state = p.svc.control_get(std::string("/mesh/state?account=") + kAccount);
    std::size_t proven = 0;
    // Each flag adds 0 or 1. A total of 1 over both rounds means the tampered request was left
    // unproven.
    for (const auto& [_, v] : state["enrollments_proven"].items()) proven += v.get<bool>();
    EXPECT_EQ(proven, 1u);
}

TEST(MeshBrokerKeys, FetchTakesPlatformKeysUnlessOptedOut) {
    InProcess p;
    add_device(p.svc, "node-a");
    p.svc.control("/mesh/config", Value{{"account", kAccount},
                                        {"platform_pubkeys", Value::array({Value{{"mesh_pubkey", "ssh-ed25519 P"}}})}}
                                      .dump());
    auto with = rt::block_on(mesh_broker::fetch_pubkeys(*p.broker, false));
    ASSERT_TRUE(with.keys);
    // The device's key comes first and the platform's after it; the comparison depends on that
    // order.
    EXPECT_EQ(*with.keys, (std::vector<std::string>{kKey, "ssh-ed25519 P"}));
    auto without = rt::block_on(mesh_broker::fetch_pubkeys(*p.broker, true));
    EXPECT_EQ(*without.keys, std::vector<std::string>{kKey});
    inject(p.svc, "/api/terminal/mesh/pubkeys", 503, "");
    auto failed = rt::block_on(mesh_broker::fetch_pubkeys(*p.broker, false));
    EXPECT_FALSE(failed.keys);
    // A 503 may pass, so it is not definitive: the caller can go on with the keys it has until
    // they are stale.
    EXPECT_FALSE(failed.definitive);
    inject(p.svc, "/api/terminal/mesh/pubkeys", 403, R"({"detail":"device_revoked"})");
    // A revoked device is a final answer, on which the key cache clears its keys at once instead
    // of waiting for them to expire.
    EXPECT_TRUE(rt::block_on(mesh_broker::fetch_pubkeys(*p.broker, false)).definitive);
}

}  // namespace
}  // namespace orv::testing
