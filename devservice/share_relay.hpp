// What a shared terminal shows, live: the program publishes a tab's output over a WebSocket with the share's
// publisher token, and anyone with the link and the share's password watches it in a browser, on the relay's
// own plain-HTTP loopback origin (and, when the share allows it, types into it).
//
// Publisher (`/ws/share/<token>`): the first frame is the text {"type":"hello","publisher_token":T,"cols":C,
// "rows":R}; a good token is answered {"type":"ready"} (a second publisher replaces the first), a bad one closes
// with 4401, and a connection that says nothing for 10 s with 4400. Then binary frames carry the terminal's output
// bytes, text frames {"type":"resize","cols","rows"} its size; the relay sends {"type":"input","data":D} only for a
// share that allows input. A revoked share closes with 4404.
//
// Viewer: GET /share/<token> asks for the password (POST of the form field `password`; five wrong tries lock
// the form for 30 s for that viewer, by its address, so one viewer's guesses never lock out the others; and a
// share takes wrong passwords at a pace of its own: 20 at once, then one a second, past which an address that gave
// a wrong one lately is answered 429 with Retry-After, unchecked, while an address that gave none is still heard,
// so a guesser rotating over many addresses gets one try per new address and the owner's viewers get in), then
// sets an HttpOnly cookie for the share's path and serves the view, whose script reads `/share/<token>/live`:
// {"type":"status","online","cols","rows","allow_input"}, {"type":"reset"} when a publisher starts anew, and the output
// as binary frames (the last 256 KiB first). A viewer may send
// {"type":"input","data":D}. The password is kept only as a salted PBKDF2 hash and compared in constant time.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "http_server.hpp"

namespace devservice {

// The script of the view page: it draws the output as plain text lines (colours and other styling dropped).
std::string viewer_script();

class ShareRelay {
public:
    using Digest = std::array<unsigned char, 32>;
    struct NewShare {
        std::string token, publisher_token, password;
        bool allow_input = false;
        unsigned cols = 80, rows = 24;
    };

    // Where the share pages are served, e.g. "http://127.0.0.1:8444"; set once the listener has its port.
    void set_origin(std::string origin);
    std::string origin() const;
    // The same origin for WebSockets ("ws://...").
    std::string ws_origin() const;

    // How long a publisher connection may stay without its hello (default 10 s).
    void set_hello_time(std::chrono::milliseconds limit);

    void add(const NewShare& share);
    // Ends a share: its publisher and viewers are closed with 4404.
    void remove(const std::string& token);
    // Forgets every share and connection (at exit, before the listener ends).
    void drop_all();
    // Whether a publisher with the share's token is connected now.
    bool online(const std::string& token) const;
    // Per share: online, viewers, output bytes kept, publishers accepted so far.
    nlohmann::json state() const;

    // The relay listener's plain requests and its WebSocket upgrades.
    Response page(const Request& req);
    std::variant<WebSocketCallbacks, Response> upgrade(const Request& req, std::shared_ptr<WebSocket> ws);

    static constexpr std::size_t kKeptOutput = 256 * 1024;
    static constexpr std::size_t kViewerBacklog = 4 * 1024 * 1024;
    static constexpr std::size_t kViewersPerShare = 32;
    static constexpr unsigned kTriesBeforeLock = 5;
    static constexpr std::chrono::seconds kLockTime{30};
    // How long an address that gave a wrong password counts as one that guesses.
    static constexpr std::chrono::minutes kTryMemory{15};
    // Viewer addresses whose tries a share keeps. One is forgotten only once it carries nothing (no lock in
    // force, no wrong try within kTryMemory); while all are in use, an address the share cannot keep counts as
    // one that guesses.
    static constexpr std::size_t kTriesKept = 16384;
    // The share's pace of wrong passwords: this many at once, then one more each kWrongTryEvery.
    static constexpr unsigned kWrongTriesAtOnce = 20;
    static constexpr std::chrono::seconds kWrongTryEvery{1};

private:
    using Clock = std::chrono::steady_clock;
    struct ViewerTries {
        unsigned failed = 0;  // wrong tries since the last lock
        Clock::time_point locked_until{};
        Clock::time_point last_wrong{};
    };
    // The wrong tries of one share, by viewer address, and its pace.
    struct Tries {
        std::map<std::string, ViewerTries> by_address;
        // When the share's pace is back to kWrongTriesAtOnce wrong tries at once.
        Clock::time_point pace_full_at{};
        // Before this, no kept address can be forgotten (none carries nothing yet).
        Clock::time_point none_to_forget_until{};

        bool locked(const std::string& address, Clock::time_point now) const;
        // Whether the address gave a wrong password lately (or cannot be kept).
        bool guesses(const std::string& address, Clock::time_point now);
        // How long a guessing address waits for the pace (zero: it is heard now).
        Clock::duration pace_wait(Clock::time_point now) const;
        void wrong(const std::string& address, Clock::time_point now);
        void right(const std::string& address) { by_address.erase(address); }

    private:
        // Forgets the addresses that carry nothing when the list is full; whether one more fits.
        bool room(Clock::time_point now);
    };
    struct Share {
        Digest publisher_hash{};
        std::array<unsigned char, 16> salt{};
        Digest password_hash{};
        bool allow_input = false;
        unsigned cols = 80, rows = 24;
        std::shared_ptr<WebSocket> publisher;
        std::uint64_t publisher_id = 0;
        std::uint64_t publishers = 0;
        std::map<std::uint64_t, std::shared_ptr<WebSocket>> viewers;
        std::set<std::string> viewer_keys;  // hex SHA-256 of each viewer cookie given out
        std::string kept;                   // the newest output, at most kKeptOutput bytes
        Tries tries;
    };

    std::string ws_origin_locked() const;
    Response password_page(const std::string& token, unsigned status, const std::string& note) const;
    Response pace_page(const std::string& token, Clock::duration wait) const;
    Response view_page(const std::string& token) const;
    Response try_password(const std::string& token, Share& share, const Request& req);
    bool viewer_admitted(const Share& share, const Request& req) const;
    WebSocketCallbacks publisher_session(const std::string& token, std::uint64_t id, std::shared_ptr<WebSocket> ws);
    WebSocketCallbacks viewer_session(const std::string& token, std::uint64_t id);
    void publisher_message(const std::string& token, std::uint64_t id, const std::shared_ptr<WebSocket>& ws,
                           std::string data, bool binary);
    void viewer_message(const std::string& token, std::string data, bool binary);
    void to_viewers(Share& share, const std::string& data, bool binary);
    nlohmann::json status_of(const Share& share) const;

    mutable std::mutex m_;
    std::string origin_;
    std::map<std::string, Share> shares_;
    std::uint64_t next_id_ = 0;
    std::chrono::milliseconds hello_time_{10000};
};

}  // namespace devservice
