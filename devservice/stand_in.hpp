// The stand-in web service: accounts, browser sign-in (approved at once), sessions, session checks,
// credits, the firewall pass, the region directory, the command-line tool's token and the registry sync
// endpoint with its command notes (compare-and-set on each note's `updated_at`, a note limit per account).
// State lives in memory and, when a state file is given, is saved there after every change. Paths under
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
    // GET /state?account=ID shows an account's records, notes and times.
    Response control(const Request& req);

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

    Response route(const Request& req);
    void log_request(const Request& req);
    std::optional<Injection> take_injection(const std::string& path);
    Response tracking_events(const Request& req);
    Response sync_endpoint(const Request& req);
    Response coverage_endpoint(const Request& req);
    Response set_coverage(const nlohmann::json& body);
    Response inject(const nlohmann::json& body);
    Response reject(const nlohmann::json& body);
    Response set_vault(const nlohmann::json& body);
    Response put_record(const nlohmann::json& body);
    Response set_note_limit(const nlohmann::json& body);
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
    };
    static bool is_update_path(const std::string& path);
    Response update_endpoint(const Request& req);
    Response set_updates(const nlohmann::json& body);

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
    std::size_t note_limit_ = sync::kDefaultNoteLimit;     // notes each account may hold
    nlohmann::json client_log_ = nlohmann::json::array();  // what the control port's /requests shows
    UpdateChannel updates_;
};

}  // namespace devservice
