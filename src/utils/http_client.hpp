// The HTTP client that carries web-service traffic: libcurl underneath, redirects decided one by one by the
// caller's policy, an optional cookie store per client, and a whole-request time limit. Requests are
// blocking; `send` runs them on the runtime's blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace orv {

namespace http {

// Header names and values as sent or received, in order; names compare without regard to case.
using Headers = std::vector<std::pair<std::string, std::string>>;

bool iequals(std::string_view a, std::string_view b);
// The first value of a header, or none.
std::optional<std::string> header(const Headers& h, std::string_view name);
// Every value of a header, in order.
std::vector<std::string> header_values(const Headers& h, std::string_view name);
// Replaces every header of that name by one entry at the place of the first (appended when absent).
void set_header(Headers& h, std::string name, std::string value);
void remove_header(Headers& h, std::string_view name);

// A valid header name is a non-empty token; a valid value holds no control character but tab.
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);
// Visible ASCII and tab only (how a cookie or Set-Cookie value is accepted for reading).
bool is_visible_ascii(std::string_view value);

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::optional<std::string> body;
    // Replaces the client's limit for this request (connect to the end of the body, redirects included).
    std::optional<std::chrono::milliseconds> timeout;
    // 0 means no limit; a larger body, or one whose head declares a larger Content-Length, stops the read
    // with the body error "body too large".
    std::size_t max_body = 0;
    // Called on the transfer's thread for every piece of a final reply's body as it arrives, with the reply's
    // status and head; the piece is kept in the body as well unless `keep_body` is false (the caller then
    // keeps what it needs, a file say, and the reply's body stays empty).
    std::function<void(std::uint16_t status, const Headers& head, std::string_view piece)> on_body_piece;
    bool keep_body = true;
    // Ask for the body exactly as stored (no content coding), e.g. for bytes that are checked against a
    // signature or a length.
    bool identity_encoding = false;
};

struct Reply {
    std::string url;  // the URL of the reply (after the redirects that were followed)
    std::uint16_t status = 0;
    Headers headers;
    std::string body;
    // Set when the reply's head arrived but its body could not be read whole.
    std::optional<std::string> body_error;
};

enum class RedirectAction { Follow, Stop, Fail };
struct RedirectDecision {
    RedirectAction action = RedirectAction::Follow;
    std::string error;  // for Fail
};
// Decides one redirect: `chain` holds the URLs requested so far (the first request first), `target` the
// absolute URL the reply points to.
using RedirectPolicy =
    std::function<RedirectDecision(const std::vector<std::string>& chain, const std::string& target)>;

// "<scheme>://<host>[:<port>]" with the port only when it is not the scheme's default; empty when the text
// is not an absolute http(s) URL with a host.
std::string origin_of(std::string_view url);

}  // namespace http

// Settings for the test runs only: where connections really go, and one extra certificate authority.
struct TransportOverrides {
    // libcurl CONNECT_TO entries "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" (an empty HOST or PORT
    // matches any).
    std::vector<std::string> connect_to;
    // A PEM file whose certificates are trusted in addition to the system's.
    std::string extra_ca_file;
};

// Read once from ORVTERMINAL_TEST_CONNECT_TO (comma-separated entries) and ORVTERMINAL_TEST_CA_FILE.
TransportOverrides transport_overrides();
// Tests in the same process replace them.
void set_transport_overrides(TransportOverrides overrides);

// The address a browser must open for `url`: with the host and port a connection target of the overrides
// sends it to (the stand-in service on loopback), since a browser does not see those settings; `url` itself
// otherwise.
std::string browser_address(const std::string& url);
// Whether the program approves its own browser sign-in at the stand-in service: ORVTERMINAL_TEST_APPROVE_SIGNIN
// is "1" and the overrides send connections elsewhere (never against the real service).
bool self_approved_sign_in();
// Whether requests to `url` land on this machine: its host, or the host a connection target of the overrides
// sends it to, is a loopback address or "localhost". Test settings that would otherwise let the environment
// change what the program trusts take effect only then (the stand-in service runs on loopback).
bool reaches_loopback(const std::string& url);
// Whether `url` itself names this machine (a loopback address or "localhost"), whatever the overrides do.
bool names_loopback(const std::string& url);

// The transport overrides bound to one libcurl handle; it must outlive the handle's transfers.
struct TransportBinding;
// Applies the current overrides (connection targets, the extra CA) to a libcurl easy handle (a `CURL*`).
// Empty when there is nothing to apply; an error when the settings cannot be built.
Result<std::shared_ptr<TransportBinding>> bind_transport_overrides(void* curl_handle);

// Starts libcurl once, before the program's first handle of it: curl's start loads and configures the TLS
// library, which a run that sends no request does not need.
void curl_library_init();
// Makes a libcurl easy handle's transfers end (as aborted) once `abort_transfers_for_exit` was called.
void bind_exit_abort(void* curl_handle);
// At the program's exit: every transfer under way ends within about a second, and later ones at once, so
// that no request still runs while the process tears down the TLS library.
void abort_transfers_for_exit();

class HttpClient : public std::enable_shared_from_this<HttpClient> {
public:
    struct Options {
        std::string user_agent;
        // Whole-request limit; none means no limit of the client's own.
        std::optional<std::chrono::milliseconds> timeout;
        // Cookies set by replies are kept and sent on this client's later requests.
        bool cookie_store = false;
        // None follows every redirect.
        http::RedirectPolicy redirects;
    };

    static Result<std::shared_ptr<HttpClient>> build(Options options);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    const Options& options() const { return options_; }

    // The reply (any status), or the transport error text when no reply arrived.
    Result<http::Reply> send_blocking(const http::Request& request) const;
    rt::Task<Result<http::Reply>> send(http::Request request) const;

private:
    struct Share;
    explicit HttpClient(Options options);
    Options options_;
    std::unique_ptr<Share> share_;
};

}  // namespace orv
