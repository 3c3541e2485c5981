// The mesh service's state and status view as the front end reads them, the diagnosis of a daemon that did not
// reach Running, the socket name, where the daemon is looked for, and the sweep that spares every process but
// this user's daemons with exactly the state folder argument.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "platform/daemon_process.hpp"
#include "services/mesh/mesh_service.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;
using mesh_daemon::BackendState;
using testing::read_file;
using testing::write_file;

// A TCP listener on 127.0.0.1:`port`, as a daemon's SOCKS5 port.
struct Listening {
    // A value of -1 means that the object owns no socket, and the destructor then closes nothing.
    int fd = -1;
    std::uint16_t port = 0;
    // Returns nothing when the port cannot be bound or listened on; the local object's destructor
    // then closes the socket. On success the socket moves into the returned optional, so it stays
    // open for as long as the caller keeps that value.
    static std::optional<Listening> on(std::uint16_t port) {
        // Close-on-exec keeps the listening socket out of programs started by exec; an inherited
        // copy would hold the port after this object is gone.
        Listening l{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), port};
        int one = 1;
        ::setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(l.fd, 1) == 0) return l;
        return std::nullopt;
    }
    Listening(int f, std::uint16_t p) : fd(f), port(p) {}
    // The source is left with -1, so the descriptor is closed once, by the new owner.
    Listening(Listening&& o) noexcept : fd(std::exchange(o.fd, -1)), port(o.port) {}
    // Swapping gives the old descriptor to the source, whose destructor closes it. std::optional's
    // own move assignment needs this operator to exist, even where the optional being assigned is
    // empty.
    Listening& operator=(Listening&& o) noexcept {
        std::swap(fd, o.fd);
        port = o.port;
        return *this;
    }
    ~Listening() {
        if (fd >= 0) ::close(fd);
    }
};

TEST(MeshState, StatesWriteAsTheFrontEndReadsThem) {
    EXPECT_EQ(json::compact(MeshState{}.to_json()), R"({"state":"disabled"})");
    EXPECT_EQ(json::compact(MeshState{MeshState::Kind::Starting}.to_json()), R"({"state":"starting"})");
    // A running state writes its absent optional values as null instead of dropping the keys, so a
    // reader can count on all four keys being there.
    EXPECT_EQ(json::compact(MeshState::running("100.64.0.1", std::nullopt, std::nullopt).to_json()),
              R"({"state":"running","tailnet_ip":"100.64.0.1","magic_dns":null,"node_id":null})");
    EXPECT_EQ(json::compact(MeshState::running("100.64.0.1", "a.b.", "n1").to_json()),
              R"({"state":"running","tailnet_ip":"100.64.0.1","magic_dns":"a.b.","node_id":"n1"})");
    EXPECT_EQ(json::compact(MeshState::failed("gone").to_json()), R"({"state":"failed","reason":"gone"})");
    // The debug form escapes the inner quote, and the next case shows an optional value as
    // Some("d") or None.
    EXPECT_EQ(MeshState::failed("x\"y").debug(), R"(Failed { reason: "x\"y" })");
    EXPECT_EQ(MeshState::running("1", "d", std::nullopt).debug(),
              R"(Running { tailnet_ip: "1", magic_dns: Some("d"), node_id: None })");
}

TEST(MeshStatus, AFreshServiceIsDisabledAndAStartingOrFailedOneServesNothing) {
    testing::TempDir dir;
    auto mesh = std::make_shared<MeshService>(std::make_shared<Paths>(dir.path()), nullptr, nullptr);
    // The whole text is compared, so a renamed, added or reordered key fails here. Note the two
    // spellings: tailnetIp at this level, tailnet_ip inside a running state.
    EXPECT_EQ(json::compact(rt::block_on(mesh->status()).to_json()),
              R"({"enabled":false,"tailnetIp":null,"acceptingIncoming":false,"state":{"state":"disabled"},)"
              R"("selfPublishFailing":false,"serving":false,"serveFailing":false,"localGitMissing":false,)"
              R"("socks5Proxy":null,"sshKeyFile":null})");
    {
        // The braces release the lock before status() is called, so the call is not made with it
        // held.
        std::lock_guard l(mesh->inner_lock());
        mesh->inner().state = MeshState{MeshState::Kind::Starting};
        mesh->inner().accepting_incoming = true;
    }
    auto starting = rt::block_on(mesh->status());
    // Starting already counts as enabled, although there is no address yet.
    EXPECT_TRUE(starting.enabled);
    EXPECT_FALSE(starting.tailnet_ip);
    EXPECT_FALSE(starting.serving);
    {
        std::lock_guard l(mesh->inner_lock());
        // Only the state is replaced; accepting_incoming is still true from the block above.
        mesh->inner().state = MeshState::running("100.64.0.7", std::nullopt, std::nullopt);
    }
    // Accepting, but no listener serves.
    auto running = rt::block_on(mesh->status());
    EXPECT_EQ(running.tailnet_ip, "100.64.0.7");
    // No daemon was started by this service: no endpoint to dial through.
    EXPECT_FALSE(running.socks5_proxy);
    // The key an OpenSSH client logs in to a peer with: this device's mesh key, in the data directory's state.
    EXPECT_EQ(running.ssh_key_file, (dir.path() / "mesh-state" / "ssh_id_ed25519").string());
    EXPECT_FALSE(starting.ssh_key_file);
    {
        std::lock_guard l(mesh->inner_lock());
        mesh->inner().socks5_port = 41177;
    }
    EXPECT_EQ(rt::block_on(mesh->status()).socks5_proxy, "127.0.0.1:41177");
    EXPECT_TRUE(running.accepting_incoming);
    EXPECT_FALSE(running.serving);
    {
        std::lock_guard l(mesh->inner_lock());
        mesh->inner().state = MeshState::failed("boom");
    }
    auto failed = rt::block_on(mesh->status());
    EXPECT_FALSE(failed.enabled);
    EXPECT_FALSE(failed.tailnet_ip);
    EXPECT_EQ(failed.state.reason, "boom");
    // The order matters: the first call succeeds on the failed state and leaves the mesh disabled,
    // so the second has nothing to disable and reports that.
    EXPECT_EQ(rt::block_on(mesh_service::disable_locked(mesh)).has_value(), true);
    EXPECT_EQ(rt::block_on(mesh_service::disable_locked(mesh)).error().display(), "mesh is not enabled");
}

TEST(MeshStatus, TheAccountBindingHoldsOnlyForTheSameAccountAndGeneration) {
    testing::TempDir dir;
    auto paths = std::make_shared<Paths>(dir.path());
    MeshService mesh(paths, nullptr, nullptr);
    // The generation matches a new service's 0, but nobody is signed in yet, so the binding is
    // refused.
    EXPECT_EQ(mesh_service::check_account_binding(mesh, "a1", 0).error().display(),
              "Mesh account changed or is not signed in");
    paths->set_user("a1", "a1");
    EXPECT_TRUE(mesh_service::check_account_binding(mesh, "a1", 0));
    EXPECT_FALSE(mesh_service::check_account_binding(mesh, "a2", 0));
    // The account is still a1, yet a binding made under generation 0 no longer holds once the
    // generation has advanced.
    mesh.advance_account_generation();
    EXPECT_FALSE(mesh_service::check_account_binding(mesh, "a1", 0));
}

TEST(MeshLoginDiagnosis, ANamedTransportFaultBlamesTheNetworkElseTheStateIsReported) {
    // The second line is chosen over "first" because it names both a login error and a transport
    // fault, whatever their letter case. The address to unblock is the URL's host and port: the
    // scheme and the path are dropped, leaving ctl.example:8443.
    EXPECT_EQ(mesh_service::classify_login_error(BackendState::parse("NeedsLogin"),
                                                 {"first", "Login Error: dial tcp: Connection Refused"},
                                                 "https://ctl.example:8443/path/x"),
              "mesh control server unreachable — a VPN or proxy may be blocking ctl.example:8443; add ctl.example:8443 "
              "to its direct/bypass rules and retry. tailscaled: Login Error: dial tcp: Connection Refused");
    // Without any daemon messages the text ends after the time, with no dangling separator.
    EXPECT_EQ(mesh_service::classify_login_error(BackendState::parse("NeedsLogin"), {}, "https://c"),
              "tailscaled stuck in NeedsLogin after 30s");
    // An unknown state name is kept in the report as Other, and of several messages only the first
    // is quoted.
    EXPECT_EQ(mesh_service::classify_login_error(BackendState::parse("odd"), {"h1", "h2"}, "http://c"),
              "tailscaled stuck in Other(\"odd\") after 30s — tailscaled: h1");
    // A login error without a transport fault is no network diagnosis.
    EXPECT_EQ(mesh_service::classify_login_error(BackendState::parse("Starting"), {"login error: denied"}, "c"),
              "tailscaled stuck in Starting after 30s — tailscaled: login error: denied");
}

TEST(MeshSocketName, TheLoginNameIsFilteredIntoTheSocketName) {
    // The literal is split because a hex escape takes in every hex digit that follows it, so an
    // adjoining 7 would become part of \xb7. The space and both bytes of the middle dot are
    // filtered out.
    EXPECT_EQ(mesh_service::user_segment("build agent\xc2\xb7"
                                         "7"),
              "buildagent7");
    EXPECT_EQ(mesh_service::user_segment("dev.ops"), "devops");
    EXPECT_EQ(mesh_service::user_segment("A-b_9"), "A-b_9");
    // A name with nothing left after filtering falls back to "default", as an empty one does, so
    // the socket name never has an empty segment.
    EXPECT_EQ(mesh_service::user_segment("..."), "default");
    EXPECT_EQ(mesh_service::user_segment(""), "default");
    // The middle of the name depends on the login running the test, so only the fixed beginning
    // and end are checked.
    const auto name = mesh_service::pipe_name(app_data_dir()).filename().string();
    EXPECT_TRUE(name.starts_with("orvantix-mesh-") && name.ends_with("-tailscaled.sock")) << name;
}

// A second device of the user on this machine is another data directory: it gets a socket and a SOCKS5 port of
// its own, while the default data directory keeps the product's socket name and port 41055.
TEST(MeshDaemonEndpoints, EachDataDirectoryHasItsOwnSocketAndPortAndTheDefaultKeepsTheProductNames) {
    testing::TempDir home;
    testing::EnvGuard env;
    // The default data directory is worked out from HOME, so pointing it at a temporary folder
    // makes `standard` the default one without touching the user's real files.
    env.set("HOME", home.path().string());
    const auto standard = home / ".local/share/orvantix-terminal";
    const auto device_b = home / ".local/share/device-b/orvantix-terminal";
    const auto device_c = home / "elsewhere/orvantix-terminal";
    EXPECT_EQ(mesh_service::data_dir_tag(standard), "");
    // The path is normalised before the comparison: a detour through ".." and a trailing slash
    // still mean the default directory, which has an empty tag.
    EXPECT_EQ(mesh_service::data_dir_tag(home / ".local/share/../share/orvantix-terminal/"), "");
    const auto tag_b = mesh_service::data_dir_tag(device_b);
    ASSERT_EQ(tag_b.size(), 12u);
    EXPECT_EQ(tag_b.find_first_not_of("0123456789abcdef"), std::string::npos) << tag_b;
    // The tag must be the same on each call, since the socket name and so the way to reach a
    // daemon already running depend on it.
    EXPECT_EQ(mesh_service::data_dir_tag(device_b), tag_b);
    EXPECT_NE(mesh_service::data_dir_tag(device_c), tag_b);

    const auto socket = mesh_service::pipe_name(standard);
    const auto name = socket.filename().string();
    const std::string suffix = "-tailscaled.sock";
    ASSERT_TRUE(name.ends_with(suffix)) << name;
    const auto stem = name.substr(0, name.size() - suffix.size());
    // The tag goes in before the fixed suffix: a default name of stem plus "-tailscaled.sock"
    // becomes stem, a hyphen, the 12 digits, then the same suffix.
    EXPECT_EQ(mesh_service::pipe_name(device_b), socket.parent_path() / (stem + "-" + tag_b + suffix));
    EXPECT_NE(mesh_service::pipe_name(device_c), mesh_service::pipe_name(device_b));

    EXPECT_EQ(mesh_service::preferred_socks5_port(standard, kProductSocks5Port), 41055);
    EXPECT_EQ(mesh_service::choose_socks5_port(standard, kProductSocks5Port), 41055);
    const auto port_b = mesh_service::preferred_socks5_port(device_b, kProductSocks5Port);
    // Other directories get a port from 41100 to 41999, a range that leaves out the product's
    // 41055, so they cannot take the default directory's port.
    EXPECT_GE(port_b, 41100);
    EXPECT_LE(port_b, 41999);
    EXPECT_EQ(mesh_service::preferred_socks5_port(device_b, kProductSocks5Port), port_b);
    // A test's own port applies to every data directory.
    EXPECT_EQ(mesh_service::preferred_socks5_port(device_b, 50123), 50123);
    EXPECT_EQ(mesh_service::choose_socks5_port(device_b, 50123), 50123);
}

TEST(MeshDaemonEndpoints, APortAnotherDaemonListensOnIsLeftForAFreeOne) {
    testing::TempDir home;
    testing::EnvGuard env;
    env.set("HOME", home.path().string());
    // Some data directory whose own port is free right now (the machine is shared with other tests), taken by a
    // listener as another program's daemon would.
    fs::path data;
    std::optional<Listening> taken;
    // Each directory name leads to its own preferred port. The loop stops at the first one that
    // can be bound, so `data` is then the directory whose port `taken` holds; 50 tries allow for
    // ports already in use.
    for (int i = 0; i < 50 && !taken; ++i) {
        data = home / ("device-" + std::to_string(i)) / "orvantix-terminal";
        taken = Listening::on(mesh_service::preferred_socks5_port(data, kProductSocks5Port));
    }
    ASSERT_TRUE(taken);
    const auto chosen = mesh_service::choose_socks5_port(data, kProductSocks5Port);
    // The replacement must be a usable port, so not 0, and not the product's port either, which
    // belongs to the default directory.
    EXPECT_NE(chosen, taken->port);
    EXPECT_NE(chosen, 0);
    EXPECT_NE(chosen, kProductSocks5Port);
    // Closing the listener frees the port, and the same directory then goes back to its preferred
    // one: the fallback is not remembered.
    taken.reset();
    EXPECT_EQ(mesh_service::choose_socks5_port(data, kProductSocks5Port),
              mesh_service::preferred_socks5_port(data, kProductSocks5Port));
}

TEST(MeshSidecar, TheDaemonIsFoundBesideTheProgramInADevelopmentLayoutOrInTheDataDirectory) {
    testing::TempDir dir;
    const auto data = dir / "data";
    const auto program = dir / "root/desktop/target/release/orvantix_terminal";
    // Only the program's folder is created. No program file is needed, since the search uses the
    // path alone.
    fs::create_directories(program.parent_path());
    auto missing = mesh_service::locate_sidecar(data, program);
    ASSERT_FALSE(missing);
    // The first candidate in the sources folder is named: here the one beside the program.
    EXPECT_EQ(missing.error().display(),
              "tailscaled sidecar binary not found at " + (program.parent_path() / "tailscaled").string());
    // The candidates are created from the lowest priority to the highest, so each new file must
    // win over those already there: the data directory, then desktop/binaries, then the program's
    // own folder. Creating them the other way round would prove nothing about the order.
    fs::create_directories(data / "binaries");
    write_file(data / "binaries/tailscaled", "");
    EXPECT_EQ(*mesh_service::locate_sidecar(data, program), data / "binaries/tailscaled");
    fs::create_directories(dir / "root/desktop/binaries");
    write_file(dir / "root/desktop/binaries/tailscaled", "");
    EXPECT_EQ(*mesh_service::locate_sidecar(data, program), dir / "root/desktop/binaries/tailscaled");
    write_file(program.parent_path() / "tailscaled", "");
    EXPECT_EQ(*mesh_service::locate_sidecar(data, program), program.parent_path() / "tailscaled");
    // With an empty program path there is no folder beside it to search, so the error names the
    // data directory's candidate instead.
    auto bare = mesh_service::locate_sidecar(dir / "other", fs::path());
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().display(),
              "tailscaled sidecar binary not found at " + (dir / "other/binaries/tailscaled").string());
}

TEST(MeshSidecar, TheDaemonGetsOnlyItsOwnArgumentsAndEnvironment) {
    EXPECT_EQ(mesh_service::sidecar_args("/s", "/r/x.sock", 41055),
              (std::vector<std::string>{"--tun=userspace-networking", "--socks5-server=localhost:41055", "--statedir",
                                        "/s", "--socket", "/r/x.sock", "--no-logs-no-support"}));
    auto env = mesh_service::sidecar_env();
    ASSERT_GE(env.size(), 2u);
    EXPECT_TRUE(env[0].starts_with("PATH="));
    EXPECT_EQ(env[1], "TS_NO_LOGS_NO_SUPPORT=true");
    // Besides the two entries checked above at most one more is allowed, so the test's whole
    // environment cannot leak into the daemon.
    EXPECT_LE(env.size(), 3u);
}

TEST(MeshSidecar, TheSweepEndsOnlyDaemonsWithExactlyThatStateFolder) {
    testing::TempDir dir;
    const auto fake = dir / "tailscaled";
    // The link lets a plain shell run under the daemon's name, so the sweep has something to find
    // without a real daemon.
    fs::create_symlink("/bin/sh", fake);
    // The words after the script are only the shell's positional parameters, there to put
    // --statedir and the folder on the command line. The closing ":" gives the shell something to
    // do after sleep, so it does not replace itself with sleep and lose those arguments.
    auto start = [&](const std::string& folder) {
        platform::DaemonSpec spec{
            fake, {"-c", "sleep 30; :", "x", "--statedir", folder}, {"PATH=/usr/bin:/bin"}, {}, {}};
        auto child = platform::launch_daemon(spec);
        EXPECT_TRUE(child) << (child ? "" : child.error());
        return std::move(*child);
    };
    const auto folder = (dir / "mesh-state").string();
    auto exact = start(folder);
    // One folder is longer than the wanted one and the next is a character shorter, so a match on
    // a prefix or substring in either direction would kill a process it must spare.
    auto longer = start(folder + "-other");
    auto prefix = start(folder.substr(0, folder.size() - 1));
    // This process has exactly the right folder argument but runs as /bin/sh, so it must survive
    // on its name alone.
    auto named_otherwise = [&] {
        platform::DaemonSpec spec{"/bin/sh", {"-c", "sleep 30; :", "x", "--statedir", folder}, {}, {}, {}};
        return std::move(*platform::launch_daemon(spec));
    }();
    // Give the shells time to be what they run.
    for (int i = 0;
         i < 100 && read_file("/proc/" + std::to_string(exact->pid()) + "/cmdline").find("sleep") == std::string::npos;
         ++i)
        usleep(10000);
    auto killed = platform::kill_matching("tailscaled", "--statedir", folder);
    EXPECT_EQ(killed, std::vector<pid_t>{exact->pid()});
    siginfo_t info{};
    // The call waits until the process has ended, and WNOWAIT leaves it to be reaped, so its owner
    // `exact` can still collect it. For a process killed by a signal, si_status holds the signal's
    // number.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(exact->pid()), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(info.si_status, SIGKILL);
    // Nothing to reap means that the process is still running, which is how the three spared ones
    // are recognised.
    for (auto* c : {longer.get(), prefix.get(), named_otherwise.get()}) EXPECT_FALSE(c->try_reap()) << c->pid();
}

}  // namespace
}  // namespace orv
