// The stand-in web service: accounts, browser sign-in (approved at once), sessions, session checks,
// credits, the firewall pass, the region directory, the command-line tool's token, feedback with its blob
// storage, and the registry sync endpoint with its command notes (compare-and-set on each note's `updated_at`, a note
// limit per account). State lives in memory and, when a state file is given, is saved there after every change. Paths
// under
// /__dev/ let tests and developers look at and steer the service; the control listener (`control`) injects
// replies, rejects records, sets an account's vault, its coverage policy and the note limit, and shows what
// the client endpoints received.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_server.hpp"
#include "sync_store.hpp"

namespace devservice {

class ShareRelay;

// Text put into an HTML page as plain text.
std::string html_escape(const std::string& s);

struct Settings {
    std::string primary_domain;
    std::string secondary_domain;
    std::vector<std::string> tenant_labels;
    // Regional labels the directory lists besides the tenants (accounts may live there).
    std::vector<std::string> region_labels{"kr"};
    std::filesystem::path state_file;
    // Run with the deep link appended when the sign-in page approves (hands the link to the program).
    std::vector<std::string> deep_link_command;
};

class StandIn {
public:
    explicit StandIn(Settings settings);
    Response handle(const Request& req);
    // The test control listener's requests. POST /note_limit {"limit": n} sets how many notes each account
    // may hold before a new one is answered "limit_exceeded"; POST /clear drops injections and rejections and
    // restores the default limit. POST /records {"account", "type", "data"} stores one record as given.
    // POST /coverage {"account": ID, "active": bool} turns the account's command coverage on at revision 1
    // (or back to the disabled revision 0, to play a service that went backwards).
    // POST /coverage_stop {"account": ID, "after": OP} stops a migration once OP ("begin", "inventory",
    // "fields", "commit") has been served: every later step but "abort" is answered 503 "coverage_stopped"
    // until the stop is set again (an "after" of null lifts it); with "lose_answer" true the step itself is
    // carried out but answered 503 as well.
    // GET /state?account=ID shows an account's records, notes and times. /feedback... see feedback_control.
    // POST /empty_answers {"count": n} answers the next n changing sync requests with status 0 and an empty
    // result list, storing nothing (a service that lost the batch but says it went well).
    // POST /cloud_vms adds or replaces one of an account's cloud machines (see stand_in_cloud_vm.cpp).
    Response control(const Request& req);
    // The live side of shares: links point at the relay's origin, the relay learns each share's publisher token
    // and password, and the list answers `publisher_online` from it. Without one, a share is only its link.
    void attach_share_relay(ShareRelay* relay);
    // Whether a request goes to the blob storage (its body is an archive, not text).
    static bool is_blob_request(const Request& req);

private:
    struct Account {
        std::string id, email, name, membership = "free", region;
        std::int64_t credits = 0;
    };
    struct Session {
        std::string account;  // empty for a temporary session
        bool expired = false;
    };
    struct Code {
        std::string temp_session, account;
    };
    struct SsoToken {
        std::string account, challenge, host;
    };

    // A reply queued for a path; without a reply it only delays the normal answer.
    struct Injection {
        std::optional<Response> reply;
        int delay_ms = 0;
    };

    // A vault password change request and, once begun, its rotation.
    struct RotationRequest {
        std::string id, account, secret_hash, label, platform;
        std::string old_vault_id;  // the generation a begun rotation starts from
        int new_format = 1;
        std::string state = "pending";  // approved, rejected, expired, cancelled, begun, aborted, committed
        std::string grant;
        std::optional<std::string> rotation_id;
        nlohmann::json new_meta;
        std::map<std::string, nlohmann::json> staged;  // field -> the item with old and new value
        nlohmann::json commit_answer;
        bool foreign_commit = false;  // the next commit is answered with another generation, nothing committed
    };

    Response route(const Request& req);
    // Gives the entry's place in everything logged so far (none for steering paths), for `note_status`.
    std::optional<std::uint64_t> log_request(const Request& req);
    static std::string logged_body(const Request& req);
    // Adds the answer's status to a client log entry that is still kept.
    void note_status(std::optional<std::uint64_t> entry, unsigned status);
    std::optional<Injection> take_injection(const std::string& path);
    Response tracking_events(const Request& req);
    Response feedback_endpoint(const Request& req);
    Response blob_put(const Request& req);
    Response feedback_control(const Request& req);
    Response sync_endpoint(const Request& req);
    Response coverage_endpoint(const Request& req);
    // The migration steps of the coverage endpoint: begin, inventory, fields, commit and abort.
    Response coverage_ops(const Request& req);
    Response stop_coverage(const nlohmann::json& body);
    Response rotation_endpoint(const Request& req);
    Response commit_rotation(sync::Account& account, RotationRequest& r);
    Response rotation_page(const Request& req);
    // POST /rotation {"action": "approve"|"reject"|"expire"|"show", "request_id"?} (the latest request when
    // none is named); "expire" also drops a begun rotation, as the service does with an abandoned one.
    // "foreign_commit" makes the next commit of a begun rotation answer with a generation of no rotation's,
    // committing nothing (a hostile or confused service).
    Response rotation_control(const nlohmann::json& body);
    nlohmann::json rotation_inventory(const sync::Account& account) const;
    RotationRequest* rotation_request_for(const std::string& account, const std::string& id);
    RotationRequest* begun_rotation(const std::string& account, const nlohmann::json& body);
    Response set_coverage(const nlohmann::json& body);
    Response inject(const nlohmann::json& body);
    Response reject(const nlohmann::json& body);
    Response set_vault(const nlohmann::json& body);
    Response put_record(const nlohmann::json& body);
    Response set_note_limit(const nlohmann::json& body);
    Response set_empty_answers(const nlohmann::json& body);
    Response account_state(const Request& req);
    Response admin(const Request& req);
    std::optional<Response> firewall(const Request& req);
    Response app_login(const Request& req);
    Response signin_page(const Request& req);
    Response login_sso_page(const Request& req);
    Response exchange(const Request& req);
    Response is_login(const Request& req);
    Response benefits(const Request& req);
    Response pass(const Request& req);
    Response region_directory(const Request& req);
    Response tool_me(const Request& req);
    Response token_create(const Request& req);
    // The browser-approved vault reset (stand_in_reset.cpp): its requests on the rotation endpoint, the
    // reset call that clears the account's sealed data, and the test controls under /reset/.
    bool is_reset_call(const Request& req) const;
    Response reset_endpoint(const Request& req);
    Response reset_request_create(const Request& req, const std::string& account, const nlohmann::json& body);
    Response reset_request_call(const std::string& account, const std::string& id, const std::string& op,
                                const nlohmann::json& body);
    Response reset_complete(const std::string& account, const nlohmann::json& body);
    Response reset_control(const Request& req, const nlohmann::json& body);
    Response reset_approval_page(const Request& req, const std::string& id);

    // The update channel (stand_in_updates.cpp).
    struct UpdateChannel {
        std::string version;
        std::string package;
        std::string signature;
        std::string manifest = "ok";
        std::string package_host;
        bool bad_signature = false;
        std::size_t chunk_bytes = 0;
        int chunk_delay_ms = 0;
        // A package without end (the package bytes over and over), and the length its answer declares.
        bool endless = false;
        std::uint64_t declared_length = 0;
    };
    static bool is_update_path(const std::string& path);
    Response update_endpoint(const Request& req);
    Response set_updates(const nlohmann::json& body);

    // The account's cloud machines (stand_in_cloud_vm.cpp).
    struct CloudMachine {
        nlohmann::json record;                          // the machine as the list shows it
        std::string authorized_keys;                    // the file of its SSH server that a registered key is added to
        nlohmann::json keys = nlohmann::json::array();  // the keys registered on it, with their labels
    };
    struct CloudAccount {
        std::vector<CloudMachine> machines;
        nlohmann::json max_instances = 3;
    };
    static bool is_cloud_vm_path(const std::string& path);
    // The machine of that name, or the account's first one when none is named.
    CloudMachine* cloud_machine(const std::string& account, const std::optional<std::string>& name);
    Response cloud_vm_endpoint(const Request& req);
    Response rename_cloud_vm(const std::string& account, const nlohmann::json& body);
    Response register_cloud_vm_key(const std::string& account, const nlohmann::json& body);
    Response cloud_vm_control(const Request& req, const nlohmann::json& body);
    // The mesh broker (stand_in_mesh_broker.cpp): per-account devices with their keys, heartbeats checked
    // against the device's key with a counter that must rise, enrolment requests with their binding proof,
    // security events after a cursor and their acknowledgements, enrolment cancellations. Controls under
    // /mesh/ (see mesh_control).
    struct MeshDeviceState {
        nlohmann::json record;       // the device as the device list shows it ("online" is worked out per answer)
        std::string ssh_public_key;  // "ssh-ed25519 <base64> [comment]"
        std::uint64_t counter = 0;   // the last heartbeat counter taken
        std::uint64_t heartbeats = 0;
        bool serving = false, platform_opt_out = false;
        std::string machine_key;  // the daemon's "mkey:<hex>", by which its daemon reports its state
        bool connected = false;   // what the device's daemon last said: on the mesh or not (not after a restart)
    };
    struct MeshAccountState {
        std::map<std::string, MeshDeviceState> devices;   // device id -> device
        nlohmann::json events = nlohmann::json::array();  // {sequence, device_id, label, platform}
        std::uint64_t history_from = 0;                   // events at or below it are no longer kept
        bool history_reset = false;  // started anew: the answer's cursor is the broker's, even below the caller's
        nlohmann::json acks = nlohmann::json::array();
        nlohmann::json platform_pubkeys = nlohmann::json::array();
        bool feature_enabled = true;
    };
    struct MeshEnrollment {
        std::string account, ssh_public_key, challenge, auth_id, machine_key, node_key, network_private_hex;
        std::string network_challenge;  // hex X25519 public key of the broker's side
        std::string label, host_id, platform;
        std::string tailnet_ip;  // the address the daemon of the login holds, when it named one
        // pending, approved, denied, revoked (expired), redeemed, cancelled
        std::string state = "pending";
        bool proven = false;
    };
    static bool is_mesh_path(const std::string& path);
    Response mesh_endpoint(const Request& req);
    Response mesh_enrollment(const Request& req, const std::string& account, const std::string& rest);
    Response mesh_heartbeat(const std::string& account, const nlohmann::json& body);
    Response mesh_control(const Request& req, const nlohmann::json& body);
    // The page of an enrolment request's approval address: the device, its pairing code and fingerprint, and
    // one click that approves or refuses it (as the stand-in's sign-in page approves at once).
    Response mesh_enroll_page(const Request& req);
    Response mesh_cancel(const std::string& id, const nlohmann::json& body, const std::string& cookie);
    Response mesh_validate(const std::string& account, const std::string& id, const nlohmann::json& body);
    Response mesh_redeem(const std::string& id, MeshEnrollment& e, const nlohmann::json& body);
    // Appends the account's next security event and answers it.
    nlohmann::json append_mesh_event(const std::string& account, const std::string& device_id, const std::string& label,
                                     const std::string& platform);
    // Settles a request as a browser would: "approved", "denied" (refused) or "expired".
    bool settle_mesh_enrollment(MeshEnrollment& e, const std::string& decision);
    std::map<std::string, MeshAccountState> mesh_accounts_;   // account -> its mesh
    std::map<std::string, MeshEnrollment> mesh_enrollments_;  // request id -> request
    std::map<std::string, std::string> mesh_machine_keys_;    // auth id -> "mkey:<hex>"
    std::map<std::string, std::string> mesh_login_ips_;       // auth id -> the address its daemon holds
    std::set<std::string> mesh_revoked_machines_;             // machine keys of devices taken off the mesh
    // Takes a device off its account's mesh; its daemon's node leaves the others' peer lists.
    void drop_mesh_device(std::map<std::string, MeshDeviceState>& devices,
                          std::map<std::string, MeshDeviceState>::iterator it);
    // The device as the list shows it now: online while its daemon says it is on the mesh and the broker heard
    // from it within the last 90 s.
    nlohmann::json mesh_device_row(const MeshDeviceState& d) const;
    // An address no enrolled device of any account holds, for a daemon that named none.
    std::string free_mesh_address() const;
    nlohmann::json mesh_cancellations_ = nlohmann::json::array();  // cancellations received
    nlohmann::json mesh_refusals_ = nlohmann::json::array();       // why heartbeats and proofs were refused

    // The share broker (stand_in_share.cpp): share links per account with an active-share quota. Controls
    // under /share/ (see share_control).
    struct ShareLink {
        std::string account;
        nlohmann::json summary;  // as the list shows it
    };
    static bool is_share_path(const std::string& path);
    Response share_endpoint(const Request& req);
    Response share_control(const Request& req, const nlohmann::json& body);
    std::map<std::string, ShareLink> shares_;                  // share token -> link
    nlohmann::json shares_revoked_ = nlohmann::json::array();  // tokens revoked, in order
    std::size_t share_quota_ = 5;
    ShareRelay* share_relay_ = nullptr;

    // The signed-in session of the request's cookie; none for unknown, temporary or expired ones.
    const Session* live_session(const Request& req) const;
    std::string new_session(const std::string& account);
    Response deep_link_reply(const std::string& link);
    std::string web_origin() const;
    void save();
    void load();
    nlohmann::json account_json(const Account& a) const;

    Settings settings_;
    std::mutex m_;
    std::map<std::string, Account> accounts_;
    std::string default_account_ = "acct-1001";
    std::map<std::string, Session> sessions_;
    std::map<std::string, std::string> login_nonces_;  // nonce -> temporary session
    std::map<std::string, Code> codes_;
    std::map<std::string, SsoToken> sso_tokens_;
    std::map<std::string, std::string> region_pending_;  // regional host -> account sent there
    std::map<std::string, std::string> api_tokens_;      // token -> account
    std::set<std::string> passes_;
    std::uint64_t pass_issued_ = 0;
    bool waf_enforce_ = false;
    bool fresh_login_required_ = false;
    nlohmann::json requests_ = nlohmann::json::array();
    std::map<std::string, sync::Account> sync_;                // account -> its synced data
    std::map<std::string, std::deque<Injection>> injections_;  // path -> replies in order
    sync::Rejections rejections_;
    std::size_t note_limit_ = sync::kDefaultNoteLimit;      // notes each account may hold
    std::int64_t empty_answers_ = 0;                        // changing sync requests still to answer emptily
    nlohmann::json client_log_ = nlohmann::json::array();   // what the control port's /requests shows
    std::uint64_t client_logged_ = 0;                       // entries ever added to client_log_
    std::map<std::string, std::string> upload_signatures_;  // blob path -> the signature its upload URL carries
    std::map<std::string, std::string> blobs_;              // private storage path -> archive bytes
    std::deque<unsigned> blob_failures_;                    // statuses the next blob PUTs answer with
    std::string upload_origin_;                             // origin of the upload URLs; empty: the blob host
    nlohmann::json blob_attempts_ = nlohmann::json::array();
    nlohmann::json feedback_records_ = nlohmann::json::array();
    std::map<std::string, RotationRequest> rotation_requests_;  // request id -> request
    std::string latest_rotation_request_;
    struct ResetRequest {
        std::string account, secret_hash, pairing_code, grant, label, platform;
        std::string state = "pending";  // approved, rejected, cancelled, expired, completed
        std::int64_t new_format = 1;
    };
    std::map<std::string, ResetRequest> reset_requests_;  // request id -> request
    bool resets_unknown_ = false;                         // plays a service without browser-approved resets
    UpdateChannel updates_;
    std::map<std::string, CloudAccount> cloud_vms_;  // account -> its cloud machines
};

}  // namespace devservice
