/*
 * Carries one enable from a started daemon to a usable mesh membership. mesh_enrollment_request
 * first waits for the daemon; if it is already running, the saved record is checked, one heartbeat
 * is sent and the result is empty. Otherwise the daemon's registration address gives an auth id,
 * the broker turns it into a request, and a cancellation is staged before poll sends the proofs,
 * shows the approval page and redeems. Account, sidecar, deadline and caller can change at any
 * suspension, so they are tested again between steps instead of once at the start. Once staging
 * has succeeded, a later failure also sends the broker a direct cancellation.
 */
#include "services/mesh/mesh_enrollment.hpp"

#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include "core/text.hpp"
#include "env/service_environment.hpp"
#include "filelog/log.hpp"
#include "paths/paths.hpp"
#include "services/mesh/device_proofs.hpp"
#include "services/mesh/enrollment_lock.hpp"
#include "services/mesh/enrollment_record.hpp"
#include "services/mesh/mesh_heartbeat.hpp"
#include "services/mesh/mesh_service.hpp"
#include "services/mesh_ssh/identity.hpp"

namespace orv::mesh_service {
namespace {

namespace fs = std::filesystem;
namespace identity = mesh_ssh::identity;
using mesh_daemon::BackendState;
using Clock = std::chrono::steady_clock;
constexpr std::string_view kTarget = "orvantix_terminal::services::mesh_service";
// One text for several ends: the caller going away in both loops and, in redeem_approved, also a
// changed account, a replaced sidecar or a passed deadline.
constexpr std::string_view kCanceled = "Browser enrollment canceled or timed out";

// MeshError::display puts "registration with control server failed: " in front, so callers pass
// only the detail.
std::unexpected<MeshError> registration(std::string text) {
    return std::unexpected(MeshError::registration(std::move(text)));
}
std::unexpected<MeshError> account_changed() { return std::unexpected(MeshError::of(MeshError::Kind::AccountChanged)); }

// The account binding and the sidecar of this enable both still hold.
bool still_bound(const EnrollmentInputs& in) {
    // The answer holds only until the next co_await, so callers ask again after each longer wait
    // before they act on the account's behalf.
    return check_account_binding(*in.mesh, in.account, in.generation) && records_sidecar(*in.mesh, in.sidecar_pid);
}

// The request the broker made of the daemon's registration; all nine members are required.
struct PendingEnrollment {
    std::string id, account, challenge, pairing_code, fingerprint, approval_url, network_challenge, auth_id;
    // Kept as raw JSON: read checks only that the member is there, and to_value hands it on
    // unchanged for the network proof.
    json::Value network;

    static BrokerResult<PendingEnrollment> read(const json::Value& data) {
        if (!data.is_object()) return std::unexpected(MeshBrokerError::serialization("expected an object"));
        PendingEnrollment p;
        // Pairs each key with the member it fills, so one loop does the checks for all eight
        // texts. The first bad key in this order decides the error: an empty object reports a
        // missing `id`, and an object whose `id` is the number 7 reports an invalid type for `id`.
        const std::pair<const char*, std::string*> texts[] = {{"id", &p.id},
                                                              {"account", &p.account},
                                                              {"challenge", &p.challenge},
                                                              {"pairing_code", &p.pairing_code},
                                                              {"fingerprint", &p.fingerprint},
                                                              {"approval_url", &p.approval_url},
                                                              {"network_challenge", &p.network_challenge},
                                                              {"auth_id", &p.auth_id}};
        for (const auto& [key, into] : texts) {
            auto it = data.find(key);
            if (it == data.end())
                return std::unexpected(MeshBrokerError::serialization(fmt::format("missing field `{}`", key)));
            if (!it->is_string())
                return std::unexpected(MeshBrokerError::serialization(fmt::format("invalid type for `{}`", key)));
            *into = it->get<std::string>();
        }
        auto network = data.find("network");
        if (network == data.end()) return std::unexpected(MeshBrokerError::serialization("missing field `network`"));
        p.network = *network;
        return p;
    }
    // Rebuilds the object from the nine known members, so anything else the broker sent is
    // dropped. poll gives the result by value to its blocking job.
    json::Value to_value() const {
        return {{"id", id},
                {"account", account},
                {"challenge", challenge},
                {"pairing_code", pairing_code},
                {"fingerprint", fingerprint},
                {"approval_url", approval_url},
                {"network", network},
                {"network_challenge", network_challenge},
                {"auth_id", auth_id}};
    }
};

// Everything one enrolment carries from the daemon wait to the poll.
struct Enrolment {
    // A reference to the parameter of mesh_enrollment_request, which lives in that coroutine's
    // frame. An Enrolment must therefore not outlive that call or be handed to a spawned task.
    const EnrollmentInputs& in;
    fs::path folder;
    mesh_ssh::DeviceIdentity identity;
    // Counted from the start of the whole request: time spent waiting for the daemon is taken from
    // the time left for the approval.
    Clock::time_point deadline;

    const MeshBroker& broker() const { return *in.context.broker; }
    // The id goes into the path unescaped, which is why poll runs valid_id before its first use of
    // this. For id "r1" and op "status" the address ends in "/requests/r1/status".
    std::string request_url(const std::string& id, std::string_view op) const {
        return broker().base_url() + "/api/terminal/mesh/enrollment/requests/" + id + "/" + std::string(op);
    }
    // The label separates the purposes: a signature made with kCancelLabel is not the one made
    // with kRedeemLabel, although account, request id and challenge are the same.
    MeshResult<std::string> proof(std::string_view label, const PendingEnrollment& p) const {
        auto signed_proof = enrollment_proof(identity, label, in.account, p.id, p.challenge);
        if (!signed_proof) return registration(signed_proof.error().display());
        return std::move(*signed_proof);
    }
};

// Identity files are read, or created, on the blocking pool so that the runtime's thread is not
// held up. The job has its own copy of the folder.
rt::Task<MeshResult<mesh_ssh::DeviceIdentity>> load_identity(fs::path folder) {
    auto job = [folder] { return identity::ensure_identity(folder, identity::kMeshKeyComment); };
    auto id = co_await rt::spawn_blocking(std::move(job));
    if (!id) co_return registration(id.error().display());
    co_return std::move(*id);
}

// The reconnect of a saved enrolment: the record checked against the identity, then one heartbeat.
rt::Task<MeshResult<void>> reconnect(const EnrollmentInputs& in, fs::path folder) {
    auto id = co_await load_identity(folder);
    if (!id) co_return std::unexpected(id.error());
    // The daemon can be running although no enrolment was saved. Nothing ties that state to this
    // account, so it is refused instead of adopted.
    if (!in.saved)
        co_return registration(
            "Mesh is running without a saved enrollment; reset the Mesh identity before enrolling again");
    if (auto saved = check_saved_enrollment(folder, in.account, *id); !saved) co_return std::unexpected(saved.error());
    // An opt-out that cannot be read counts as opted out.
    const bool opt_out = identity::read_platform_opt_out(folder).value_or(true);
    auto beat = co_await mesh_broker::heartbeat(folder, in.account, *in.context.broker, false, opt_out);
    // A heartbeat that fails also fails the reconnect, so the enable does not succeed without the
    // broker having answered.
    if (!beat) co_return registration(beat.error().display());
    co_return MeshResult<void>{};
}

// Waits until the daemon runs (reconnect) or shows its registration address (fresh): the auth id of that
// address, or none after a reconnect.
rt::Task<MeshResult<std::optional<std::string>>> wait_for_daemon(const EnrollmentInputs& in, fs::path folder,
                                                                 Clock::time_point deadline,
                                                                 Clock::time_point reconnect_deadline) {
    const auto& t = in.mesh->timings();
    for (;;) {
        // The three tests come before the daemon is asked, so each round, including one after a
        // sleep, starts by making sure that the enable is still wanted and in time.
        if (Clock::now() > deadline) co_return registration("Browser enrollment timed out");
        if (!still_bound(in)) co_return account_changed();
        if (in.context.caller.is_cancelled()) co_return registration(std::string(kCanceled));
        auto status = co_await mesh_daemon::get_status(in.client);
        if (!status) co_return registration(status.error().display());
        // Reached with and without a saved enrolment; reconnect itself rejects the unsaved case.
        // The empty optional tells mesh_enrollment_request that there is nothing to register.
        if (status->backend_state.kind == BackendState::Kind::Running) {
            auto reconnected = co_await reconnect(in, folder);
            if (!reconnected) co_return std::unexpected(reconnected.error());
            co_return std::optional<std::string>{};
        }
        // With a saved enrolment the registration address is not looked at: the device either
        // reconnects before reconnect_deadline or fails with advice to reset. This keeps a lost
        // connection from silently starting a second enrolment.
        if (in.saved) {
            if (Clock::now() < reconnect_deadline) {
                co_await rt::sleep(t.enroll_poll);
                continue;
            }
            co_return registration(
                "Saved Mesh identity could not reconnect; check connectivity or reset the identity explicitly");
        }
        // The status is fetched a second time as raw text because the registration address is
        // taken from the "AuthURL" member of the document itself.
        auto raw = co_await mesh_daemon::localapi_request(in.client, "GET", "/localapi/v0/status");
        if (!raw) co_return registration(raw.error().display());
        auto doc = json::parse_strict(*raw, json::kMaxDepth, json::DuplicateKeys::LastWins);
        if (!doc)
            co_return registration(
                mesh_daemon::LocalApiError{mesh_daemon::LocalApiError::Kind::Json, doc.error()}.display());
        // For a document that is not an object the iterator is only a placeholder. The condition
        // below tests is_object first and so does not use it.
        auto url = doc->is_object() ? doc->find("AuthURL") : doc->end();
        if (!doc->is_object() || url == doc->end() || !url->is_string() || url->get_ref<const std::string&>().empty()) {
            // A missing or empty address only means that the daemon has not produced one yet, so
            // it is asked again until the deadline. Malformed JSON, in contrast, ends the
            // enrolment at once.
            if (Clock::now() < deadline) {
                co_await rt::sleep(t.enroll_poll);
                continue;
            }
            co_return registration("Browser enrollment timed out");
        }
        auto auth_id = registration_auth_id(url->get_ref<const std::string&>(), in.login_server);
        if (!auth_id) co_return registration(auth_id.error());
        co_return std::optional<std::string>(std::move(*auth_id));
    }
}

// Stages the cancellation of the new request in the outbox, under the enrolment lock.
rt::Task<MeshResult<mesh_ssh::PendingCancellation>> stage_cancellation(const Enrolment& e, const PendingEnrollment& p) {
    // Signed before the lock is taken, so a signing failure leaves nothing in the outbox.
    auto signature = e.proof(kCancelLabel, p);
    if (!signature) co_return std::unexpected(signature.error());
    mesh_ssh::Cancellation c{p.id, e.in.account, std::move(*signature), e.broker().cancellation_origin()};
    auto guard = co_await enrollment_lock().read();
    auto outbox = e.in.mesh->paths()->data_dir() / mesh_ssh::enrollment_outbox::kOutboxFolder;
    auto job = [outbox, c] { return mesh_ssh::enrollment_outbox::enqueue(outbox, c); };
    auto staged = co_await rt::spawn_blocking(std::move(job));
    // Releases the lock as soon as the file work is over, before the result is looked at.
    guard = {};
    if (!staged) co_return std::unexpected(MeshError::io(staged.error()));
    co_return std::move(*staged);
}

// Asks for the state and then tries to redeem, round after round. Only "denied" and "revoked" end
// the wait early; any other state text goes on to the redeem attempt, whose success is the sign
// that the approval was given.
rt::Task<MeshResult<void>> redeem_approved(const Enrolment& e, const PendingEnrollment& p) {
    const auto& t = e.in.mesh->timings();
    for (;;) {
        if (!check_account_binding(*e.in.mesh, e.in.account, e.in.generation))
            co_return registration(std::string(kCanceled));
        if (!records_sidecar(*e.in.mesh, e.in.sidecar_pid) || Clock::now() > e.deadline ||
            e.in.context.caller.is_cancelled())
            co_return registration(std::string(kCanceled));
        // The status question and the redeem are both signed with the redeem label; only the path
        // differs.
        auto signature = e.proof(kRedeemLabel, p);
        if (!signature) co_return std::unexpected(signature.error());
        json::Value status_body = json::Value::object();
        status_body["signature"] = *signature;
        auto status = co_await e.broker().build_request(e.request_url(p.id, "status"), std::move(status_body));
        // A failed status request ends the enrolment, while a failed redeem below only leads to
        // another round after redeem_retry.
        if (!status) co_return registration(status.error().display());
        auto state = status->is_object() ? status->find("state") : status->end();
        if (!status->is_object() || state == status->end() || !state->is_string())
            co_return registration(MeshBrokerError::server("Invalid enrollment state").display());
        if (*state == "denied" || *state == "revoked") co_return registration("Mesh enrollment rejected or canceled");
        auto again = e.proof(kRedeemLabel, p);
        if (!again) co_return std::unexpected(again.error());
        json::Value redeem_body = json::Value::object();
        redeem_body["signature"] = *again;
        auto redeemed = co_await e.broker().build_request(e.request_url(p.id, "redeem"), std::move(redeem_body));
        if (redeemed) co_return MeshResult<void>{};
        co_await rt::sleep(t.redeem_retry);
    }
}

rt::Task<MeshResult<void>> poll(const Enrolment& e, const PendingEnrollment& p, const std::string& auth_id) {
    const auto& in = e.in;
    // The broker must have made the request for the very registration the daemon is showing. With
    // another auth id the user would approve something this daemon is not waiting for.
    if (p.auth_id != auth_id) co_return registration("Network registration changed");
    auto state_file = e.folder / kDaemonStateFile;
    // Captures copies of the identity and the request, since the job reads the daemon's state file
    // on another thread.
    auto job = [state_file, id = e.identity, pending = p.to_value()] {
        return network_binding_proof(state_file, id, pending);
    };
    auto binding = co_await rt::spawn_blocking(std::move(job));
    if (!binding) co_return registration(binding.error());
    if (!mesh_ssh::enrollment_outbox::valid_id(p.id))
        co_return registration(MeshBrokerError::server("Invalid enrollment id").display());
    json::Value proof_body = json::Value::object();
    // The pair holds the signature first and the network proof second.
    proof_body["network_proof"] = binding->second;
    proof_body["signature"] = binding->first;
    auto proven = co_await e.broker().build_request(e.request_url(p.id, "proof"), std::move(proof_body));
    if (!proven) co_return registration(proven.error().display());
    // Has to come before the address is used: from here on it is shown in the window and opened in
    // a browser.
    if (auto trusted = check_approval_url(p.approval_url, approval_host(e.broker()), p.id); !trusted)
        co_return registration(trusted.error());
    // The parse result is used without a test because check_approval_url has just parsed the same
    // text successfully.
    auto address = std::string(boost::urls::parse_uri(p.approval_url)->buffer());
    json::Value payload = json::Value::object();
    payload["pairingCode"] = p.pairing_code;
    payload["fingerprint"] = p.fingerprint;
    // Only the window gets the address rewritten by page_address; open_url is given the page's own
    // address.
    payload["approvalUrl"] = in.context.page_address ? in.context.page_address(address) : address;
    payload["browserOpened"] = true;
    payload["programApproves"] = in.context.program_approves;
    // Sent before the browser is opened, so the pairing code and fingerprint are already in the
    // window for comparison when the page appears. If opening fails, the same payload is sent
    // again with browserOpened false.
    if (in.context.events) in.context.events->emit(kEnrollmentPendingEvent, payload);
    // Without a browser that opens it, the page's address stays in the window to open and copy, and the
    // approval is awaited all the same.
    if (in.context.open_url)
        if (auto opened = co_await in.context.open_url(address); !opened) {
            log::at(log::Level::Warn, kTarget, "[Mesh] approval page not opened in a browser (non-fatal) err:{}",
                    opened.error());
            payload["browserOpened"] = false;
            if (in.context.events) in.context.events->emit(kEnrollmentPendingEvent, payload);
        }
    if (auto redeemed = co_await redeem_approved(e, p); !redeemed) co_return redeemed;

    // Approval may have taken minutes. The binding is tested after redeeming, after the daemon's
    // wait and after the write, so a switch of account or sidecar during one of them does not pass
    // as a success.
    if (!still_bound(in)) co_return account_changed();
    auto running = co_await mesh_daemon::wait_until_running(in.client, in.mesh->timings().running_wait);
    if (!running) co_return registration(running.error().display());
    if (!still_bound(in)) co_return account_changed();
    // Written only after the redeem and the daemon's Running state, because this is the record a
    // later reconnect relies on. A run that fails earlier leaves none behind.
    auto write = [folder = e.folder, account = in.account, id = p.id, key = e.identity.public_openssh] {
        return write_enrollment_record(folder, account, id, key);
    };
    auto written = co_await rt::spawn_blocking(std::move(write));
    if (!written) co_return std::unexpected(MeshError::io(written.error()));
    if (!still_bound(in)) co_return account_changed();
    co_return MeshResult<void>{};
}

// Tells the broker at once that the request will not complete; the queued file stays for the outbox drain.
rt::Task<void> cancel_now(const Enrolment& e, const PendingEnrollment& p) {
    // Best effort: poll's error is already on its way to the caller, so a failed signature ends
    // this quietly and a missing acknowledgement is only logged.
    auto signature = e.proof(kCancelLabel, p);
    if (!signature) co_return;
    mesh_ssh::Cancellation c{p.id, e.in.account, std::move(*signature), e.broker().cancellation_origin()};
    auto sent = co_await mesh_broker::cancel_enrollment_request(e.broker(), std::move(c));
    if (!sent)
        log::at(log::Level::Warn, kTarget, "[Mesh] Enrollment cancellation not acknowledged error:{}",
                sent.error().display());
}

// Expects the scheme in lower case. Other schemes give no port, so their key ends in a bare colon.
std::string default_port(std::string_view scheme) {
    if (scheme == "https") return "443";
    if (scheme == "http") return "80";
    return {};
}

// Makes equal origins compare equal as text: scheme and host are lowered and a missing or empty
// port becomes the scheme's default. HTTPS with host Login and no port gives the same key as https
// with host login and port 443.
std::string origin_key(const boost::urls::url_view& u) {
    auto port = u.has_port() && !u.port().empty() ? std::string(u.port()) : default_port(text::ascii_lower(u.scheme()));
    return text::ascii_lower(u.scheme()) + "://" + text::ascii_lower(u.encoded_host()) + ":" + port;
}

}  // namespace

Result<std::string> registration_auth_id(std::string_view auth_url, std::string_view login_server) {
    auto registration_url = boost::urls::parse_uri(auth_url);
    if (!registration_url || !registration_url->has_authority()) return fail("Invalid registration URL");
    auto control = boost::urls::parse_uri(login_server);
    if (!control || !control->has_authority()) return fail("Invalid control URL");
    // Compares scheme, host and port with the login server, so an address from elsewhere does not
    // supply an auth id.
    if (origin_key(*registration_url) != origin_key(*control)) return fail("Registration origin mismatch");
    std::string_view path = registration_url->encoded_path();
    constexpr std::string_view kPrefix = "/register/";
    if (!path.starts_with(kPrefix)) return fail("Invalid registration path");
    auto id = path.substr(kPrefix.size());
    // Exactly one path segment may follow the prefix: "/register/abc" gives "abc", while
    // "/register/" and "/register/a/b" are refused. A query is not part of the path and does not
    // reach the id.
    if (id.empty() || id.find('/') != std::string_view::npos) return fail("Invalid registration path");
    return std::string(id);
}

Status check_approval_url(std::string_view url, std::string_view expected_host, std::string_view id) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return fail("Invalid approval URL");
    // Every part is compared exactly, without lowering case: only https, the expected host, no
    // port or 443, and the page of this very id. User info, a query or a fragment is refused even
    // when empty.
    const bool trusted =
        parsed->scheme() == "https" && parsed->has_authority() && parsed->encoded_host() == expected_host &&
        (!parsed->has_port() || parsed->port().empty() || parsed->port() == "443") && !parsed->has_userinfo() &&
        parsed->encoded_path() == std::string(kEnrollPagePath) + std::string(id) && !parsed->has_query() &&
        !parsed->has_fragment();
    if (!trusted) return fail("Untrusted approval URL");
    return {};
}

std::string approval_host(const MeshBroker& broker) {
    constexpr std::string_view kHttps = "https://";
    // The size test rejects an origin that is nothing but the prefix, which would otherwise give
    // an empty host.
    if (auto origin = broker.session_api_origin();
        origin && origin->starts_with(kHttps) && origin->size() > kHttps.size())
        return origin->substr(kHttps.size());
    std::string_view web = default_service_settings().primary_web_origin;
    if (web.starts_with(kHttps)) web.remove_prefix(kHttps.size());
    // Cuts at the first slash; without one, find gives npos and substr keeps the whole text.
    // "host/path" becomes "host".
    return std::string(web.substr(0, web.find('/')));
}

rt::Task<MeshResult<std::optional<mesh_ssh::PendingCancellation>>> mesh_enrollment_request(EnrollmentInputs in) {
    using Out = std::optional<mesh_ssh::PendingCancellation>;
    // Both limits are measured from this one moment, so the reconnect wait is part of the
    // enrolment's time and not added to it.
    const auto start = Clock::now();
    const auto deadline = start + in.mesh->timings().enroll_deadline;
    const auto folder = mesh_state_dir(*in.mesh->paths());
    auto auth_id = co_await wait_for_daemon(in, folder, deadline, start + in.mesh->timings().reconnect_wait);
    if (!auth_id) co_return std::unexpected(auth_id.error());
    if (!*auth_id) co_return Out{};

    auto id = co_await load_identity(folder);
    if (!id) co_return std::unexpected(id.error());
    auto host_job = [folder] { return identity::load_or_create_host_id(folder); };
    auto host_id = co_await rt::spawn_blocking(std::move(host_job));
    if (!host_id) co_return registration(host_id.error());
    // Moves the identity in; from here on it is reached through e.
    Enrolment e{in, folder, std::move(*id), deadline};

    json::Value body = json::Value::object();
    body["auth_id"] = **auth_id;
    body["host_id"] = *host_id;
    body["label"] = in.device_label;
    body["platform"] = std::string(kMeshPlatform);
    body["ssh_public_key"] = e.identity.public_openssh;
    auto created = co_await e.broker().build_request(e.broker().base_url() + "/api/terminal/mesh/enrollment/requests",
                                                     std::move(body));
    if (!created) co_return registration(created.error().display());
    auto pending = PendingEnrollment::read(*created);
    if (!pending) co_return registration(pending.error().display());
    // The broker names the account it made the request for. If that is not the one this enable
    // began with, the flow stops before anything is signed or staged.
    if (pending->account != in.account) co_return account_changed();

    // Staged before the proofs and the long wait for approval, so that if the process ends in
    // between, the cancellation is already queued.
    auto staged = co_await stage_cancellation(e, *pending);
    if (!staged) co_return std::unexpected(staged.error());
    auto polled = co_await poll(e, *pending, **auth_id);
    // On success the staged entry goes to the caller, who commits it at the end of the enable or
    // queues it again on a rollback.
    if (polled) co_return Out(std::move(*staged));
    // The entry is closed before the broker is told. The caller receives poll's error, whatever
    // comes of the direct cancellation.
    staged->close();
    co_await cancel_now(e, *pending);
    co_return std::unexpected(polled.error());
}

}  // namespace orv::mesh_service
