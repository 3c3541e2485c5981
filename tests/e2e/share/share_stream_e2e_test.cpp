// What a share shows, against the stand-in service: the program makes the share, the test publishes to the
// share's WebSocket with its publisher token and watches the link as a browser would (the password form, the
// view page, the live WebSocket with the page's origin and cookie). The list answers `publisher_online` as it
// is; a wrong token, password, origin or cookie gets nothing; viewers type only into a share that allows it; a
// second publisher takes over; a connection without a hello is let go; wrong passwords lock the form for the viewer
// that gave them, also among guesses from thousands of addresses, which the share holds back to its own pace while
// the owner's viewers get in; the kept output is capped; a revoke ends everything.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "support/answers.hpp"
#include "support/dev_service.hpp"

namespace orv::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json::Value;

constexpr int kReadSeconds = 10;

// The port and path of a "ws://127.0.0.1:P/..." or "http://127.0.0.1:P/..." address.
struct Address {
    std::uint16_t port = 0;
    std::string path;
};

Address address_of(const std::string& url) {
    auto host_at = url.find("://");
    auto colon = url.find(':', host_at + 3);
    auto slash = url.find('/', host_at + 3);
    EXPECT_EQ(url.substr(host_at + 3, colon - host_at - 3), "127.0.0.1") << url;
    return {static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1, slash - colon - 1))), url.substr(slash)};
}

// `from`: the loopback address the client connects from, as another viewer's machine would.
tcp::socket connect_to(asio::io_context& io, std::uint16_t port, const std::string& from = "127.0.0.1") {
    tcp::socket s(io);
    s.open(tcp::v4());
    s.bind({asio::ip::make_address(from), 0});
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    // A read that waits longer than this fails rather than holding the test.
    timeval tv{kReadSeconds, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
}

struct Reply {
    unsigned status = 0;
    std::string body, set_cookie, location, csp, retry_after;
};

Reply http_exchange(std::uint16_t port, bhttp::verb method, const std::string& target,
                    const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = "",
                    const std::string& from = "127.0.0.1") {
    asio::io_context io;
    auto s = connect_to(io, port, from);
    bhttp::request<bhttp::string_body> req{method, target, 11};
    req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    req.prepare_payload();
    bhttp::write(s, req);
    beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, buf, res);
    return {res.result_int(),
            res.body(),
            std::string(res[bhttp::field::set_cookie]),
            std::string(res[bhttp::field::location]),
            std::string(res["Content-Security-Policy"]),
            std::string(res[bhttp::field::retry_after])};
}

// "a b&c" as a form field value.
std::string form_encoded(const std::string& s) {
    std::string out;
    char buf[4];
    for (unsigned char c : s) {
        if (std::isalnum(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

// A WebSocket client of the test: frames as text (binary ones marked), the close code once it ended.
class Ws {
public:
    Ws(std::uint16_t port, const std::string& path,
       const std::vector<std::pair<std::string, std::string>>& headers = {})
        : ws_(connect_to(io_, port)) {
        ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
            for (const auto& [k, v] : headers) req.set(k, v);
        }));
        ws_.handshake(res_, "127.0.0.1:" + std::to_string(port), path, ec_);
    }
    // The refused handshake's HTTP status (0 when it was accepted).
    unsigned refused() const { return ec_ ? res_.result_int() : 0; }

    void text(const std::string& s) {
        ws_.text(true);
        ws_.write(asio::buffer(s));
    }
    void binary(const std::string& s) {
        ws_.binary(true);
        ws_.write(asio::buffer(s));
    }
    // The next frame, or none once the connection ended (see `close_code`).
    struct Frame {
        std::string data;
        bool binary = false;
    };
    std::optional<Frame> next() {
        beast::flat_buffer buf;
        beast::error_code ec;
        ws_.read(buf, ec);
        if (ec) {
            close_code_ = ws_.reason().code;
            return std::nullopt;
        }
        return Frame{beast::buffers_to_string(buf.data()), ws_.got_binary()};
    }
    Value next_json() {
        auto f = next();
        EXPECT_TRUE(f && !f->binary) << (f ? "a binary frame" : "the end");
        return f ? json::parse_strict(f->data).value_or(Value()) : Value();
    }
    // Reads until the end; the text frames met on the way (binary ones are dropped), and the close code.
    std::vector<std::string> rest() {
        std::vector<std::string> texts;
        while (auto f = next())
            if (!f->binary) texts.push_back(f->data);
        return texts;
    }
    std::uint16_t close_code() const { return close_code_; }
    // Ends the connection with the close handshake: the service has handled every frame sent before.
    void close() {
        beast::error_code ec;
        ws_.close(websocket::close_code::normal, ec);
    }

private:
    asio::io_context io_;
    websocket::stream<tcp::socket> ws_;
    websocket::response_type res_;
    beast::error_code ec_;
    std::uint16_t close_code_ = 0;
};

Value hello(const std::string& token) {
    return Value{{"type", "hello"}, {"publisher_token", token}, {"cols", 100}, {"rows", 30}};
}

struct Share {
    std::string token, url, publisher_token, ws_url;
    Address page, publish;
};

Share make_share(InvokeDriver& harness, const std::string& password, bool allow_input) {
    Value args{{"sessionLabel", "tab"},     {"hostLabel", "local"}, {"password", password},
               {"allowInput", allow_input}, {"cols", 100},          {"rows", 30}};
    auto r = ok(harness.call("share_create", {{"args", args}}));
    Share out{r["share_token"].get<std::string>(),
              r["share_url"].get<std::string>(),
              r["publisher_token"].get<std::string>(),
              r["ws_url"].get<std::string>(),
              {},
              {}};
    out.page = address_of(out.url);
    out.publish = address_of(out.ws_url);
    return out;
}

bool listed_online(InvokeDriver& harness, const std::string& token) {
    for (const auto& share : ok(harness.call("share_list")))
        if (share["share_token"] == token) return share["publisher_online"].get<bool>();
    ADD_FAILURE() << "share not listed";
    return false;
}

// The viewer's cookie ("share_view=...") after the password was given.
std::string admit(const Share& share, const std::string& password) {
    auto r =
        http_exchange(share.page.port, bhttp::verb::post, share.page.path,
                      {{"Content-Type", "application/x-www-form-urlencoded"}}, "password=" + form_encoded(password));
    EXPECT_EQ(r.status, 303u) << r.body;
    EXPECT_EQ(r.location, share.page.path);
    EXPECT_NE(r.set_cookie.find("; Path=" + share.page.path + "; HttpOnly; SameSite=Strict"), std::string::npos)
        << r.set_cookie;
    return r.set_cookie.substr(0, r.set_cookie.find(';'));
}

// The password form sent from the loopback address `from`, as another viewer's machine would.
Reply post_password(const Share& share, const std::string& password, const std::string& from) {
    return http_exchange(share.page.port, bhttp::verb::post, share.page.path,
                         {{"Content-Type", "application/x-www-form-urlencoded"}}, "password=" + password, from);
}

std::string origin_of(const Share& share) { return "http://127.0.0.1:" + std::to_string(share.page.port); }

class ShareStream : public ::testing::TestWithParam<bool> {};

TEST_P(ShareStream, APublisherIsLiveForTheListAndViewersBehindThePasswordSeeItsOutput) {
    const bool allow_input = GetParam();
    SignedIn s;
    ASSERT_TRUE(s.account);
    const std::string password = "pa55 w&rd=ü";
    auto share = make_share(s.harness, password, allow_input);
    EXPECT_TRUE(share.url.starts_with(s.svc.share_origin() + "/share/")) << share.url;
    EXPECT_EQ(share.ws_url, "ws" + s.svc.share_origin().substr(4) + "/ws/share/" + share.token);
    EXPECT_FALSE(listed_online(s.harness, share.token));

    // A wrong publisher token, or output before the hello, is refused and leaves the share offline.
    for (const auto& first : {hello("not-the-token").dump(), std::string("output first")}) {
        Ws impostor(share.publish.port, share.publish.path);
        ASSERT_EQ(impostor.refused(), 0u);
        if (first.starts_with("{"))
            impostor.text(first);
        else
            impostor.binary(first);
        EXPECT_TRUE(impostor.rest().empty());
        EXPECT_EQ(impostor.close_code(), 4401);
    }
    EXPECT_FALSE(listed_online(s.harness, share.token));

    Ws publisher(share.publish.port, share.publish.path);
    publisher.text(hello(share.publisher_token).dump());
    EXPECT_EQ(publisher.next_json(), (Value{{"type", "ready"}, {"allow_input", allow_input}}));
    EXPECT_TRUE(listed_online(s.harness, share.token));
    publisher.binary("$ echo before\r\nbefore\r\n");

    // The link asks for the password; neither a wrong one nor none opens the view.
    auto form = http_exchange(share.page.port, bhttp::verb::get, share.page.path);
    EXPECT_EQ(form.status, 200u);
    EXPECT_NE(form.body.find("name=\"password\""), std::string::npos);
    EXPECT_EQ(form.body.find("viewer.js"), std::string::npos);
    EXPECT_EQ(Ws(share.page.port, share.page.path + "/live", {{"Origin", origin_of(share)}}).refused(), 401u);
    auto wrong = http_exchange(share.page.port, bhttp::verb::post, share.page.path,
                               {{"Content-Type", "application/x-www-form-urlencoded"}}, "password=pa55");
    EXPECT_EQ(wrong.status, 403u);
    EXPECT_TRUE(wrong.set_cookie.empty());
    const auto cookie = admit(share, password);

    auto view = http_exchange(share.page.port, bhttp::verb::get, share.page.path, {{"Cookie", cookie}});
    EXPECT_EQ(view.status, 200u);
    EXPECT_NE(view.body.find("/share/" + share.token + "/viewer.js"), std::string::npos);
    EXPECT_NE(view.csp.find("connect-src ws://127.0.0.1:" + std::to_string(share.page.port) + ";"), std::string::npos)
        << view.csp;
    EXPECT_EQ(http_exchange(share.page.port, bhttp::verb::get, share.page.path + "/viewer.js").status, 200u);

    // Another page's script cannot open the view with the viewer's cookie.
    EXPECT_EQ(Ws(share.page.port, share.page.path + "/live", {{"Origin", "http://evil.example"}, {"Cookie", cookie}})
                  .refused(),
              403u);
    Ws viewer(share.page.port, share.page.path + "/live", {{"Origin", origin_of(share)}, {"Cookie", cookie}});
    ASSERT_EQ(viewer.refused(), 0u);
    EXPECT_EQ(viewer.next_json(),
              (Value{{"type", "status"}, {"online", true}, {"cols", 100}, {"rows", 30}, {"allow_input", allow_input}}));
    auto kept = viewer.next();
    ASSERT_TRUE(kept && kept->binary);
    EXPECT_EQ(kept->data, "$ echo before\r\nbefore\r\n");
    publisher.binary("live \xc3\xbc\r\n");
    auto live = viewer.next();
    ASSERT_TRUE(live && live->binary);
    EXPECT_EQ(live->data, "live \xc3\xbc\r\n");
    publisher.text(R"({"type":"resize","cols":120,"rows":40})");
    EXPECT_EQ(viewer.next_json()["cols"], 120);

    // Typing reaches the publisher only for a share that allows it.
    {
        Ws typist(share.page.port, share.page.path + "/live", {{"Origin", origin_of(share)}, {"Cookie", cookie}});
        typist.text(R"({"type":"input","data":"whoami\r"})");
        typist.close();
    }
    if (allow_input) {
        EXPECT_EQ(publisher.next_json(), (Value{{"type", "input"}, {"data", "whoami\r"}}));
    }

    // A second publisher takes over: the first hears nothing more (no typing either) and is closed; the
    // viewer starts afresh.
    Ws second(share.publish.port, share.publish.path);
    second.text(hello(share.publisher_token).dump());
    EXPECT_EQ(second.next_json()["type"], "ready");
    auto heard = publisher.rest();
    EXPECT_EQ(publisher.close_code(), 4409);
    EXPECT_TRUE(heard.empty()) << "the first publisher heard " << heard.front();
    EXPECT_EQ(viewer.next_json()["type"], "reset");
    EXPECT_EQ(viewer.next_json()["online"], true);

    // The publisher leaves: the viewer and the list hear it is offline.
    second.close();
    EXPECT_EQ(viewer.next_json()["online"], false);
    EXPECT_FALSE(listed_online(s.harness, share.token));

    // A revoke ends the view; the link then names nothing.
    Ws again(share.publish.port, share.publish.path);
    again.text(hello(share.publisher_token).dump());
    EXPECT_EQ(again.next_json()["type"], "ready");
    EXPECT_EQ(viewer.next_json()["type"], "reset");
    ok(s.harness.call("share_revoke", {{"shareToken", share.token}}));
    auto last = again.rest();
    EXPECT_EQ(again.close_code(), 4404);
    EXPECT_TRUE(last.empty()) << "the publisher heard " << last.front();
    auto texts = viewer.rest();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(json::parse_strict(texts.back()).value()["ended"], true);
    EXPECT_EQ(viewer.close_code(), 4404);
    EXPECT_EQ(http_exchange(share.page.port, bhttp::verb::get, share.page.path, {{"Cookie", cookie}}).status, 404u);
    EXPECT_EQ(Ws(share.publish.port, share.publish.path).refused(), 404u);
}

INSTANTIATE_TEST_SUITE_P(InputAllowedOrNot, ShareStream, ::testing::Bool());

TEST(ShareStreamPasswords, WrongTriesLockTheFormAndACookieOpensOnlyItsOwnShare) {
    SignedIn s;
    ASSERT_TRUE(s.account);
    auto a = make_share(s.harness, "alpha", false);
    auto b = make_share(s.harness, "bravo", false);
    const auto a_cookie = admit(a, "alpha");
    // A's cookie on B's path: the form again, and no live view.
    auto form = http_exchange(b.page.port, bhttp::verb::get, b.page.path, {{"Cookie", a_cookie}});
    EXPECT_NE(form.body.find("name=\"password\""), std::string::npos);
    EXPECT_EQ(Ws(b.page.port, b.page.path + "/live", {{"Origin", origin_of(b)}, {"Cookie", a_cookie}}).refused(), 401u);

    // Five wrong tries lock A's form: then even the right password is turned away for a while; B is not locked.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(
            http_exchange(a.page.port, bhttp::verb::post, a.page.path, {}, "password=guess" + std::to_string(i)).status,
            403u);
    auto locked = http_exchange(a.page.port, bhttp::verb::post, a.page.path, {}, "password=alpha");
    EXPECT_EQ(locked.status, 429u);
    EXPECT_TRUE(locked.set_cookie.empty());
    admit(b, "bravo");
    // The cookie given before the lock still opens A's view.
    EXPECT_EQ(
        http_exchange(a.page.port, bhttp::verb::get, a.page.path, {{"Cookie", a_cookie}}).body.find("viewer.js") !=
            std::string::npos,
        true);

    // Paths that name no share.
    for (const std::string& path : std::vector<std::string>{"/share/", "/share/../etc/passwd", "/share/ABCDEF",
                                                            "/share/" + a.token + "x", "/share/%3Cscript%3E"}) {
        auto r = http_exchange(a.page.port, bhttp::verb::get, path);
        EXPECT_EQ(r.status, 404u) << path;
        EXPECT_EQ(r.body.find("<script"), std::string::npos) << path;
    }
    // The stand-in's record of what the program sent keeps no password either.
    const auto log = s.svc.control_get("/requests").dump();
    EXPECT_EQ(log.find("alpha"), std::string::npos);
    EXPECT_EQ(log.find("bravo"), std::string::npos);
    EXPECT_NE(log.find(R"(\"password\":\"(hidden)\")"), std::string::npos) << log;
    // No page carries a password back.
    for (const auto& r : {form, locked}) {
        EXPECT_EQ(r.body.find("alpha"), std::string::npos);
        EXPECT_EQ(r.body.find("bravo"), std::string::npos);
    }
}

// The lock counts one viewer's tries: a stranger who guesses wrong five times locks only the form it sees, while
// the owner's viewers on other machines still get in with the password, and the stranger stays locked.
TEST(ShareStreamPasswords, FiveWrongTriesLockOnlyTheViewerThatMadeThem) {
    SignedIn s;
    ASSERT_TRUE(s.account);
    auto share = make_share(s.harness, "alpha", false);
    auto post = [&](const std::string& password, const std::string& from) {
        return post_password(share, password, from);
    };
    for (int i = 0; i < 5; ++i) EXPECT_EQ(post("guess" + std::to_string(i), "127.0.0.3").status, 403u) << i;
    EXPECT_EQ(post("alpha", "127.0.0.3").status, 429u);

    // Another viewer: its wrong tries are its own, and the password lets it in.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(post("typo", "127.0.0.2").status, 403u) << i;
    auto in = post("alpha", "127.0.0.2");
    EXPECT_EQ(in.status, 303u) << in.body;
    const auto cookie = in.set_cookie.substr(0, in.set_cookie.find(';'));
    ASSERT_FALSE(cookie.empty());
    auto view =
        http_exchange(share.page.port, bhttp::verb::get, share.page.path, {{"Cookie", cookie}}, "", "127.0.0.2");
    EXPECT_NE(view.body.find("viewer.js"), std::string::npos);
    // Its success started its count again: four more wrong tries do not lock it.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(post("typo", "127.0.0.2").status, 403u) << i;
    EXPECT_EQ(post("alpha", "127.0.0.2").status, 303u);

    // The stranger is still locked.
    auto locked = post("alpha", "127.0.0.3");
    EXPECT_EQ(locked.status, 429u);
    EXPECT_TRUE(locked.set_cookie.empty());
}

// Wrong passwords rotating over 2,048 addresses, two rounds, as a guesser with a range of addresses sends them:
// the share keeps every address that builds toward a lock, and past the share's own pace an address that already
// guessed wrong is told to try again shortly without its password being checked. The owner's viewer at an address
// that guessed nothing gets in during the flood; one that mistyped before it gets in once the flood is over.
TEST(ShareStreamPasswords, GuessesRotatingOverManyAddressesAreHeldBackWhileTheOwnersViewersGetIn) {
    SignedIn s;
    ASSERT_TRUE(s.account);
    auto share = make_share(s.harness, "alpha", false);
    auto post = [&](const std::string& password, const std::string& from) {
        return post_password(share, password, from);
    };
    const auto held_back = [](const Reply& r) { return r.status == 429 && !r.retry_after.empty(); };
    // One short of a lock, and one mistyped viewer.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(post("typo", "127.0.0.4").status, 403u) << i;
    ASSERT_EQ(post("typo", "127.0.0.5").status, 403u);

    constexpr int kAddresses = 2048;
    struct Round {
        std::atomic<int> checked{0}, held{0}, other{0};
    };
    Round rounds[2];
    std::mutex m;
    std::condition_variable second_round;
    bool in_second_round = false;
    std::thread flood([&] {
        for (int round = 0; round < 2; ++round) {
            if (round == 1) {
                std::lock_guard l(m);
                in_second_round = true;
                second_round.notify_all();
            }
            for (int i = 0; i < kAddresses; ++i) {
                const auto from = "127.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
                const auto r = post("guess" + std::to_string(round), from);
                auto& tally = rounds[round];
                ++(r.status == 403 ? tally.checked : held_back(r) ? tally.held : tally.other);
            }
        }
    });
    {
        std::unique_lock l(m);
        second_round.wait(l, [&] { return in_second_round; });
    }
    // During the second round: an address that guessed nothing is heard.
    const auto owner = post("alpha", "127.0.0.2");
    flood.join();
    EXPECT_EQ(owner.status, 303u) << owner.body;
    EXPECT_EQ(rounds[0].other + rounds[1].other, 0);
    // The second round's guesses come from addresses that guessed wrong already: they wait for the share's pace.
    EXPECT_GT(rounds[1].held, kAddresses - 64);
    EXPECT_LT(rounds[1].checked, 64);

    // The address one short of a lock was kept through the flood: its next wrong try (once the pace lets it be
    // checked) locks it, and then even the right password is refused.
    auto until_heard = [&](const std::string& password, const std::string& from) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        auto r = post(password, from);
        while (held_back(r) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::seconds(std::stoi(r.retry_after)));
            r = post(password, from);
        }
        return r;
    };
    EXPECT_EQ(until_heard("typo", "127.0.0.4").status, 403u);
    auto locked = post("alpha", "127.0.0.4");
    EXPECT_EQ(locked.status, 429u);
    EXPECT_NE(locked.body.find("Too many wrong passwords"), std::string::npos) << locked.body;
    // A slowdown, not a lockout: the viewer that mistyped gets in after waiting as told.
    EXPECT_EQ(until_heard("alpha", "127.0.0.5").status, 303u);
}

TEST(ShareStreamKeptOutput, AViewerWhoComesLaterGetsTheNewestOutputCutAtACharacter) {
    SignedIn s;
    ASSERT_TRUE(s.account);
    auto share = make_share(s.harness, "pw", false);
    Ws second(share.publish.port, share.publish.path);
    second.text(hello(share.publisher_token).dump());
    EXPECT_EQ(second.next_json()["type"], "ready");
    const auto cookie = admit(share, "pw");
    Ws viewer(share.page.port, share.page.path + "/live", {{"Origin", origin_of(share)}, {"Cookie", cookie}});
    EXPECT_EQ(viewer.next_json()["online"], true);

    // More than the relay keeps: a viewer that comes later gets the newest 256 KiB, cut at a character.
    std::string flood;
    while (flood.size() < 300 * 1024)
        flood +=
            "\xc3\xa4"
            "0123456789abc\r\n";
    flood += "END";
    for (std::size_t at = 0; at < flood.size(); at += 60 * 1024) second.binary(flood.substr(at, 60 * 1024));
    std::size_t seen = 0;
    while (seen < flood.size()) {
        auto f = viewer.next();
        ASSERT_TRUE(f && f->binary);
        seen += f->data.size();
    }
    Ws late(share.page.port, share.page.path + "/live", {{"Origin", origin_of(share)}, {"Cookie", cookie}});
    EXPECT_EQ(late.next_json()["online"], true);
    auto kept = late.next();
    ASSERT_TRUE(kept && kept->binary);
    EXPECT_LE(kept->data.size(), 256u * 1024);
    EXPECT_GT(kept->data.size(), 256u * 1024 - 4);
    EXPECT_TRUE(kept->data.ends_with("END"));
    EXPECT_NE(static_cast<unsigned char>(kept->data.front()) & 0xC0, 0x80) << "cut inside a character";
    auto state = s.svc.control_get("/share/state");
    EXPECT_EQ(state["relay"][share.token]["viewers"], 2);
    EXPECT_EQ(state["relay"][share.token]["publishers"], 1);
    EXPECT_EQ(state["relay"][share.token]["online"], true);
}

TEST(ShareStreamPublishers, AConnectionThatSaysNoHelloIsLetGoAndAPublisherThatDidStays) {
    TempDir dir;
    TempDir home;
    DevService svc(dir, {"--share-hello-ms", "300"});
    InvokeDriver harness(home, svc.env());
    ASSERT_TRUE(sign_in(harness, svc));
    auto share = make_share(harness, "pw", false);
    Ws publisher(share.publish.port, share.publish.path);
    publisher.text(hello(share.publisher_token).dump());
    EXPECT_EQ(publisher.next_json()["type"], "ready");
    const auto start = std::chrono::steady_clock::now();
    Ws silent(share.publish.port, share.publish.path);
    ASSERT_EQ(silent.refused(), 0u);
    EXPECT_TRUE(silent.rest().empty());
    EXPECT_EQ(silent.close_code(), 4400);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // The silent one was let go after the publisher's own time had passed: the publisher is still the share's.
    EXPECT_TRUE(listed_online(harness, share.token));
}

}  // namespace
}  // namespace orv::testing
