// The mesh SSH server's shared vocabulary: key fingerprints, errors, listener health and start settings.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <netinet/in.h>

namespace orv::mesh_ssh {

// The SHA-256 fingerprint of a public key blob, compared byte for byte.
struct Fingerprint {
    std::array<std::uint8_t, 32> digest{};
    auto operator<=>(const Fingerprint&) const = default;
    // "SHA256:" and the unpadded standard base64 of the digest (50 characters).
    std::string text() const;
};
using FingerprintSet = std::set<Fingerprint>;

// "SHA256:<base64>" back to a fingerprint; none for any other text.
std::optional<Fingerprint> parse_fingerprint(const std::string& text);
// The fingerprint of an OpenSSH public-key line ("type base64 [comment]"); the parser's text on failure.
std::optional<Fingerprint> fingerprint_of_line(const std::string& line, std::string* error = nullptr);

// A loopback (or any IPv4) socket address.
struct Endpoint {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;
    std::string text() const { return address + ":" + std::to_string(port); }
    bool operator==(const Endpoint&) const = default;
};

struct MeshSshServerError {
    enum class Kind { AlreadyRunning, NotRunning, Bind, KeyGeneration, PolicyUnavailable };
    Kind kind;
    std::string detail;  // the address or the system's text, where the kind has one
    std::string text() const;
};

struct ListenerHealth {
    enum class State { Stopped, Serving, Died };
    State state = State::Stopped;
    std::optional<Endpoint> address;
    // "Stopped", "Serving(127.0.0.1:4022)", "Died(...)".
    std::string text() const;
};

// Limits and delays of the server; the defaults are the product's, tests shorten them.
struct MeshSshSettings {
    // Idle time after which a connection is closed (also bounds a stalled session).
    std::chrono::milliseconds idle_timeout{std::chrono::hours(1)};
    // Time a connection has from accept to a successful authentication: OpenSSH's own (its LoginGraceTime), so
    // that what a person or a device does after the server accepted the key fits in: a passphrase typed, a
    // security key touched, an agent's confirmation, and before it an agent's wrong keys, each refused after the
    // rejection delay. Floods are bounded by the places below and their eviction, not by this time.
    std::chrono::milliseconds preauth_grace{std::chrono::seconds(120)};
    // Connections still before a successful authentication at one time; one accepted beyond that is closed at
    // once, before it takes a thread or a second descriptor. Authenticated sessions do not count.
    std::size_t max_unauthenticated = 32;
    // Of those, a peer's share, once the server can tell peers apart (a peer identifier is set). It limits a
    // peer only when places are short: while places are free a peer may hold more (several logins at once from
    // one device all get in). When every place is taken, a connection of a peer holding its share or more is
    // refused, and one of a peer holding at least two places fewer than the peer holding the most ends that
    // peer's oldest connection still authenticating, so it gets in all the same: a flood of one peer or of
    // several leaves the others' logins getting in.
    std::size_t max_unauthenticated_per_peer = 8;
    // Once peers are named, accepted connections wait to be named off the accept thread, in their order of
    // arrival, so that the accept keeps up with any flood and the system's backlog never fills, and a peer's
    // connection waits for no more than the names asked before it: this many are asked for side by side (the
    // daemon answers each on its own)...
    std::size_t naming_threads = 16;
    // ...and at most this many wait (a descriptor each); beyond it the accept pauses until one is named.
    std::size_t max_naming = 1024;
    // A rejected credential (a key, a signature, a password) is answered no earlier than this after it arrived.
    // The "none" request, which only asks for the methods, is answered at once.
    std::chrono::milliseconds rejection_delay{std::chrono::seconds(2)};
    // Least time between two firings of the unknown-key refresh hook.
    std::chrono::milliseconds hook_cooldown{std::chrono::seconds(20)};
    // Authentication requests a connection may make before it is closed.
    unsigned max_auth_attempts = 10;
    // Pause between attempts of a failing accept.
    std::chrono::milliseconds accept_retry{250};
    // How long a direct-tcpip target may take to resolve and connect.
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    // After a shell's own process ended: how long its terminal's remaining output is still taken.
    std::chrono::milliseconds pty_drain_limit{200};
    // Reaping a terminal child that is told to end: tries and the pause between them before it is killed.
    unsigned reap_tries = 50;
    std::chrono::milliseconds reap_pause{10};
    // Bounce a terminal's width when input gets no output for half a second (a Windows console stall; a
    // Linux pseudo terminal does not stall, and the bounce would disturb full-screen programs).
    bool pty_stall_recovery = false;
    // "env" pairs kept per channel.
    std::size_t env_cap = 256;
    // Largest single read from a child's output: one read fills one SSH packet (32 KiB), which moves bulk
    // output about 1.7 times faster than reads of 4 KiB.
    std::size_t output_read_size = 32 * 1024;
    // Peer input queued for a process before the SSH window holds the peer back.
    std::size_t input_queue_limit = 4 * 1024 * 1024;
};

// What `MeshSshServer::start` is given.
struct MeshSshServerConfig {
    std::optional<std::size_t> channel_buffer_size;  // absent: 4096
    std::string tarsel_id;                           // owner account (logged)
    std::vector<std::string> authorized_pubkeys;     // seed of the authorized key list
    std::string host_key;                            // OpenSSH private-key text (the device key)
    Endpoint bind;                                   // "127.0.0.1:0"
};

// Exit status sent for a child that had to be killed.
inline constexpr std::uint32_t kKilledExitStatus = 137;

}  // namespace orv::mesh_ssh
