// The coverage floor beside the database: how it is read, the only ways it may rise, the reconcile that runs
// after every pull (the not-adopted marker while locked, parked edits when unlocked), and the server codes.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/json_record.hpp"
#include "services/coverage/command_bodies.hpp"
#include "services/coverage/coverage_errors.hpp"
#include "services/coverage/coverage_policy.hpp"
#include "services/sync/sync_request.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "unit/registry/registry_fixture.hpp"

namespace orv::testing {
namespace {

namespace fs = std::filesystem;
using vault_coverage::disabled_policy;
using vault_coverage::raise_floor;
using vault_coverage::read_coverage_floor;
using vault_coverage::reconcile;

// The one policy besides the disabled one that the floor accepts. kActiveText is the same policy
// as the exact bytes raise_floor writes, member order included, so the two constants must change
// together.
const CoveragePolicy kActive{{"commands-e2ee-1"}, 1, "active"};
constexpr const char* kActiveText = R"({"revision":1,"enabled":["commands-e2ee-1"],"state":"active"})";

// The stream is a temporary, so it is flushed and closed before the function returns and the code
// under test sees the whole text. An existing file is replaced.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Keeps only the nine permission bits, so the result compares directly with an octal mode such as
// 0600. If stat fails, the test is marked failed and the zeroed struct gives 0.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

// Folds success and failure into one string, so that a single table column can hold either
// outcome.
std::string error_of(const Result<CoveragePolicy>& r) { return r ? std::string("ok") : r.error(); }

TEST(CoverageFloor, ReadsOnlyTheTwoKnownPolicies) {
    TempDir dir;
    const auto file = dir.path() / "data.db.vault-coverage";
    auto missing = read_coverage_floor(file);
    ASSERT_TRUE(missing.has_value()) << missing.error();
    EXPECT_EQ(*missing, disabled_policy()) << "no file is the disabled floor";

    struct Case {
        std::string content;
        std::string outcome;
    };
    // The array form gives revision, enabled and state by position, and an unknown member in the
    // object form is ignored. Two refusals are kept apart: text that does not read as a policy is
    // COVERAGE_FLOOR_INVALID, while a well-formed policy that is neither of the two known ones,
    // such as revision 2, is COVERAGE_UNSUPPORTED.
    const std::vector<Case> cases = {
        {kActiveText, "ok"},
        {R"([1,["commands-e2ee-1"],"active"])", "ok"},
        {R"({"revision":0,"enabled":[],"state":"disabled","extra":true})", "ok"},
        {"{}", "COVERAGE_FLOOR_INVALID"},
        {"not json", "COVERAGE_FLOOR_INVALID"},
        {R"({"revision":-1,"enabled":[],"state":"disabled"})", "COVERAGE_FLOOR_INVALID"},
        {R"({"revision":1,"enabled":["commands-e2ee-1","x"],"state":"active"})", "COVERAGE_UNSUPPORTED"},
        {R"({"revision":2,"enabled":["commands-e2ee-1"],"state":"active"})", "COVERAGE_UNSUPPORTED"},
        {R"({"revision":1,"enabled":["commands-e2ee-1"],"state":"disabled"})", "COVERAGE_UNSUPPORTED"},
    };
    for (const auto& c : cases) {
        write(file, c.content);
        EXPECT_EQ(error_of(read_coverage_floor(file)), c.outcome) << c.content;
    }
    // A pull answer's member reads the same two forms.
    for (const char* text : {kActiveText, R"([1,["commands-e2ee-1"],"active"])"}) {
        auto pulled = json::read_text<CoveragePolicy>(text, &CoveragePolicy::read);
        ASSERT_TRUE(pulled.has_value()) << text;
        EXPECT_EQ(*pulled, kActive) << text;
    }

    // The file has to go first, because a directory cannot be created where a regular file stands.
    fs::remove(file);
    fs::create_directory(file);
    auto unreadable = read_coverage_floor(file);
    ASSERT_FALSE(unreadable.has_value()) << "a folder in its place is an I/O error, not the disabled floor";
    EXPECT_NE(unreadable.error(), "COVERAGE_FLOOR_INVALID");
}

// raise_floor answers true when it wrote the file and false when the floor already stood there, so
// callers can tell a real rise from a repeat. Both count as success.
TEST(CoverageFloor, RisesOnceAndNeverGoesBack) {
    TempDir dir;
    const auto file = dir.path() / "data.db.vault-coverage";
    auto first = raise_floor(file, kActive);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_TRUE(*first);
    EXPECT_EQ(read(file), kActiveText);
    EXPECT_EQ(mode_of(file), 0600u);

    auto again = raise_floor(file, kActive);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(*again) << "an equal revision is never rewritten";

    struct Case {
        CoveragePolicy policy;
        std::string error;
    };
    // The second policy has the same revision as the floor but an empty enabled list, and is still
    // refused as a downgrade: an equal number alone is not enough. Revision 2 is higher, yet
    // refused because it is not a known policy.
    const std::vector<Case> refused = {
        {disabled_policy(), "COVERAGE_DOWNGRADE_REJECTED"},
        {CoveragePolicy{{}, 1, "active"}, "COVERAGE_DOWNGRADE_REJECTED"},
        {CoveragePolicy{{"commands-e2ee-1"}, 2, "active"}, "COVERAGE_UNSUPPORTED"},
    };
    for (const auto& c : refused) {
        auto r = raise_floor(file, c.policy);
        ASSERT_FALSE(r.has_value()) << c.policy.revision;
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(read(file), kActiveText) << "the floor is untouched";
    }
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_EQ(e.path(), file) << "no temporary file is left behind";
}

TEST(CoverageFloor, AFailedWriteKeepsTheFloorAsItWas) {
    TempDir dir;
    const auto file = dir.path() / "data.db.vault-coverage";
    const std::string disabled = vault_coverage::policy_text(disabled_policy());
    write(file, disabled);
    // A full disk, as far as this process goes: any write past a few bytes fails (root included).
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    auto small = before;
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again without privileges.
    small.rlim_cur = 8;
    // Going past the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored the write fails with an error instead, and that error is what raise_floor has to
    // handle.
    std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = raise_floor(file, kActive);
    ::setrlimit(RLIMIT_FSIZE, &before);
    // The limit and the signal are both put back before the result is looked at, since a failing
    // ASSERT returns at once and would leave the later tests in this process unable to write
    // files.
    std::signal(SIGXFSZ, SIG_DFL);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(read(file), disabled);
    for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(e.path(), file) << "the temporary file is gone";
}

// Names the two files beside the fixture's database. reconcile is given only the floor's path, so
// marker() spells out where the marker is expected to appear.
class Reconcile : public RegistryApp {
protected:
    fs::path coverage_file() const { return dir_.path() / "data.db.vault-coverage"; }
    fs::path marker() const { return dir_.path() / "data.db.coverage-unadopted"; }
};

// The last argument of reconcile says whether the vault is unlocked. The locked call raises the
// floor and leaves the marker; the unlocked call finds the floor already at revision 1, so only
// the marker can tell it that adoption is still due.
TEST_F(Reconcile, LockedWritesTheMarkerAndTheNextUnlockedPullRemovesIt) {
    LogCapture logs;
    ASSERT_TRUE(reconcile(coverage_file(), kActive, db(), false).has_value());
    EXPECT_EQ(read(marker()), "1");
    EXPECT_EQ(mode_of(marker()), 0600u);
    EXPECT_EQ(read(coverage_file()), kActiveText) << "the floor rises even while locked";

    // The marker alone asks for adoption again; nothing is pending, so nothing is parked.
    ASSERT_TRUE(reconcile(coverage_file(), kActive, db(), true).has_value());
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_EQ(setting("coverage_recovery_required"), "<none>");
    EXPECT_EQ(read(coverage_file()), kActiveText);
    EXPECT_FALSE(logs.contains("Coverage floor raised")) << "the floor was raised by the locked pull, silently";
}

// A host with sync_status 1 is an edit not yet sent. Adoption while unlocked moves it into a
// setting of its own, named after the host's id, and sets the recovery flag. No baseline was
// stored for h1, so base is null.
TEST_F(Reconcile, UnlockedAdoptionParksAPendingHostAndLogsTheRaise) {
    LogCapture logs;
    auto h = make_host("h1");
    h.sync_status = 1;
    ASSERT_TRUE(db().insert_host(h).has_value());
    ASSERT_TRUE(reconcile(coverage_file(), kActive, db(), true).has_value());
    EXPECT_EQ(setting("coverage_recovery_required"), "true");
    auto parked = json::parse_strict(setting("coverage_parked_host:h1"));
    ASSERT_TRUE(parked.has_value());
    EXPECT_EQ((*parked)["base"], nullptr);
    EXPECT_EQ((*parked)["delete"], false);
    EXPECT_EQ((*parked)["mine"]["id"], "h1");
    // The parsed checks above cannot see the order of members, so this one looks at the stored
    // text itself.
    EXPECT_TRUE(setting("coverage_parked_host:h1").starts_with(R"({"base":null,"delete":false,"mine":{)"));
    EXPECT_TRUE(logs.contains("[Coverage] Coverage floor raised revision:1"));

    // Counted before the second call and compared after it, so the check holds however many lines
    // the first raise wrote.
    const auto raised = logs.count("Coverage floor raised");
    ASSERT_TRUE(reconcile(coverage_file(), kActive, db(), true).has_value());
    EXPECT_EQ(logs.count("Coverage floor raised"), raised) << "the same revision writes and logs nothing";
}

TEST_F(Reconcile, ALowerRevisionIsRefusedAndChangesNothing) {
    ASSERT_TRUE(raise_floor(coverage_file(), kActive).has_value());
    // The refusal must not depend on the lock: revision 0 against a floor at 1 fails either way,
    // and in the locked case it fails before a marker is written.
    for (bool unlocked : {true, false}) {
        auto r = reconcile(coverage_file(), disabled_policy(), db(), unlocked);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "COVERAGE_DOWNGRADE_REJECTED");
        EXPECT_EQ(read(coverage_file()), kActiveText);
        EXPECT_FALSE(fs::exists(marker())) << "no adoption was needed, so no marker";
    }
}

// The locked state is the telling one here, since a locked pull with a readable lower floor would
// write the marker. Its absence shows that the floor is read before anything is written, and the
// damaged file is kept as it was.
TEST_F(Reconcile, AnInvalidFloorStopsBeforeAnythingIsWritten) {
    write(coverage_file(), "{}");
    auto r = reconcile(coverage_file(), kActive, db(), false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "COVERAGE_FLOOR_INVALID");
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_EQ(read(coverage_file()), "{}");
}

class LastGood : public RegistryApp {
protected:
    // Builds a snippet whose command is sealed under the given key for this very table, id and
    // path. A test picks whether the body will open simply by choosing the key.
    json::Value snippet(const vault::VaultKey& key, std::string command) {
        return json::Value{
            {"id", "s1"}, {"label", "disk"}, {"command", seal(key, command, "snippets", "s1", snippet_path())}};
    }
    std::string last_good() { return setting("coverage_last_good:snippets:s1"); }
};

// Everything is opened with key, so whatever is sealed with other stands for a body this device
// can no longer read. The three calls go through the cases in turn: pulled body opens, only the
// baseline opens, neither opens.
TEST_F(LastGood, KeptOnlyWhenThePulledBodyNoLongerOpensButTheBaselineDoes) {
    auto key = v2_key(1);
    auto other = v2_key(2);
    const auto baseline = snippet(key, "df -h");
    ASSERT_TRUE(db().store_raw_baseline("snippets", "s1", json::compact(baseline)).has_value());

    ASSERT_TRUE(command_coverage::accept_pulled_bodies(db(), "snippets", snippet(key, "du -sh"), key).has_value());
    EXPECT_EQ(last_good(), "<none>") << "a pulled body that opens needs no copy";

    ASSERT_TRUE(command_coverage::accept_pulled_bodies(db(), "snippets", snippet(other, "rm"), key).has_value());
    EXPECT_EQ(last_good(), json::compact(baseline)) << "the baseline is kept as stored, still sealed";

    // The copy kept by the step before is removed first; otherwise it would still be there and the
    // last check could not tell it from a new one.
    ASSERT_TRUE(db().delete_setting("coverage_last_good:snippets:s1").has_value());
    ASSERT_TRUE(db().store_raw_baseline("snippets", "s1", json::compact(snippet(other, "ls"))).has_value());
    ASSERT_TRUE(command_coverage::accept_pulled_bodies(db(), "snippets", snippet(other, "rm"), key).has_value());
    EXPECT_EQ(last_good(), "<none>") << "a baseline that does not open either is not worth keeping";

    // An id that is a number is refused as a wrong shape, as the copy is filed under the id.
    auto no_id = snippet(other, "rm");
    no_id["id"] = 5;
    auto refused = command_coverage::accept_pulled_bodies(db(), "snippets", no_id, key);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "COVERAGE_INVALID_SHAPE");
}

// The first object is the server's copy, the second the local one about to be sent. Members the
// local side already has win, so label and kept stay. Only future and ssh_config's jump are
// carried over. _etag and tarsel_id are removed even where the local object had them, and the
// server's password is not carried.
TEST(CoverageCarry, UnmodelledMembersOfTheServersCopyGoOutAndBookkeepingStaysBehind) {
    const auto from = json::parse_strict(R"({"id":"h1","label":"old","future":1,"_etag":"e","tarsel_id":"t",
        "ssh_config":{"port":22,"password":"x","jump":"j"},"kept":"theirs"})")
                          .value();
    auto into = json::parse_strict(R"({"id":"h1","label":"new","kept":"mine","_etag":"mine","tarsel_id":"mine",
        "ssh_config":{"port":2222}})")
                    .value();
    vault_coverage::carry_unmodelled_keys("hosts", from, into);
    EXPECT_EQ(into, json::parse_strict(R"({"id":"h1","label":"new","kept":"mine","future":1,
        "ssh_config":{"port":2222,"jump":"j"}})")
                        .value());

    auto snippet = json::parse_strict(R"({"id":"s1","command":"ls","extra":{"a":2}})").value();
    // Merging goes member by member inside extra: a is on both sides and stays 2, b is only on the
    // server's side and is added.
    vault_coverage::carry_unmodelled_keys("snippets",
                                          json::parse_strict(R"({"id":"s1","extra":{"a":1,"b":1}})").value(), snippet);
    EXPECT_EQ(snippet["extra"], json::parse_strict(R"({"a":2,"b":1})").value()) << "a snippet's extra is merged";
}

class RequestStamp : public RegistryApp {
protected:
    // Wraps one host in the smallest request there is, a single upsert, so the tests below can
    // reach it at actions[0].
    json::Value body(json::Value data) {
        return json::Value{{"actions", json::Value::array({json::Value{
                                           {"action", "upsert"}, {"type", "host"}, {"data", std::move(data)}}})}};
    }
};

// The floor file and the baseline stay in place from step to step, so the order matters: the
// disabled floor has to be tried before raise_floor is called. The last argument asks for the
// stamp, but a stamp also needs a raised floor.
TEST_F(RequestStamp, OnlyACoveredFloorStampsAndAListClearsTheSingleStartupCommand) {
    const auto host =
        json::parse_strict(R"({"id":"h1","startup_command":"vault:v2:a","extra":{"startup_commands":[{"id":"c1"}]}})")
            .value();
    auto plain = sync_service::prepare_request_body(db(), body(host), true);
    ASSERT_TRUE(plain.has_value()) << plain.error();
    EXPECT_EQ(*plain, body(host)) << "the disabled floor sends the body unchanged";

    ASSERT_TRUE(raise_floor(db().path() + ".vault-coverage", kActive).has_value());
    ASSERT_TRUE(db().store_raw_baseline("hosts", "h1", R"({"id":"h1","future":"x"})").has_value());
    auto stamped = sync_service::prepare_request_body(db(), body(host), true);
    ASSERT_TRUE(stamped.has_value()) << stamped.error();
    EXPECT_EQ((*stamped)["coverage_revision"], 1);
    const auto& data = (*stamped)["actions"][0]["data"];
    // The list holds one command, so the single command is sent as an explicit null and not just
    // left out.
    EXPECT_EQ(data["startup_command"], nullptr);
    EXPECT_EQ(data["future"], "x") << "carried from the server's last copy";

    // An empty list replaces nothing, so the single command must go out unchanged.
    auto empty_list = host;
    empty_list["extra"]["startup_commands"] = json::Value::array();
    auto kept = sync_service::prepare_request_body(db(), body(empty_list), true);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ((*kept)["actions"][0]["data"]["startup_command"], "vault:v2:a");

    auto unstamped = sync_service::prepare_request_body(db(), body(host), false);
    ASSERT_TRUE(unstamped.has_value());
    EXPECT_FALSE(unstamped->contains("coverage_revision"));

    // Comes last because the broken plan stays in the database. A plan that cannot be read makes
    // the whole preparation fail, so no request body is handed out.
    ASSERT_TRUE(db().set_setting("coverage_recovery_plan", "{not json").has_value());
    auto broken = sync_service::prepare_request_body(db(), body(host), true);
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error(), "COVERAGE_QUEUE_INVALID");
}

TEST(CoverageServerCode, RecognisedCodesPassAndTheRestNameTheStatus) {
    struct Case {
        std::uint16_t status;
        std::string body;
        std::string code;
    };
    // A code passes only on an exact match: a capital letter or a trailing blank turns it into
    // COVERAGE_HTTP_ and the status. message is read when detail is absent, but a detail of the
    // wrong type is not skipped, so 5 beside a good message still gives COVERAGE_HTTP_409. An
    // answer that is no object, such as [], takes the same way out.
    const std::vector<Case> cases = {
        {409, R"({"detail":"vault_coverage_busy"})", "vault_coverage_busy"},
        {409, R"({"message":"vault_coverage_busy"})", "vault_coverage_busy"},
        {409, R"({"detail":5,"message":"vault_coverage_busy"})", "COVERAGE_HTTP_409"},
        {400, R"({"detail":"Vault_coverage_busy"})", "COVERAGE_HTTP_400"},
        {502, "[]", "COVERAGE_HTTP_502"},
        {500, R"({"detail":""})", "COVERAGE_HTTP_500"},
        {409, R"({"detail":"vault_coverage_scalar_confirmation_required"})",
         "vault_coverage_scalar_confirmation_required"},
        {409, R"({"detail":"vault_coverage_devices_not_ready"})", "vault_coverage_devices_not_ready"},
        {404, R"({"detail":"coverage_operation_not_found"})", "coverage_operation_not_found"},
        {403, R"({"detail":"vault_coverage_busy "})", "COVERAGE_HTTP_403"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vault_coverage::server_error_code(c.status, json::parse_strict(c.body).value()), c.code) << c.body;
}

// For hosts the sync_status tells the two kinds apart: 1 is an edit and 2 a delete, which still
// shows the host's own label.
TEST(CoveragePending, EntriesNameDeletesAndFallBackToTheId) {
    auto kept = make_host("h1", "web");
    kept.sync_status = 1;
    auto gone = make_host("h2", "db");
    gone.sync_status = 2;
    EXPECT_EQ(
        vault_coverage::pending_host_entries({kept, gone}),
        json::parse_strict(R"([{"deleted":false,"id":"h1","label":"web"},{"deleted":true,"id":"h2","label":"db"}])")
            .value());
    // A snippet without a value is a delete, so no label is left and the id stands in for it. The
    // id also stands in when the label is not a string, as with 7 for s3.
    std::vector<std::pair<std::string, std::optional<json::Value>>> snippets = {
        {"s1", json::Value{{"id", "s1"}, {"label", "disk"}}}, {"s2", std::nullopt}, {"s3", json::Value{{"label", 7}}}};
    EXPECT_EQ(
        vault_coverage::pending_snippet_entries(snippets),
        json::parse_strict(R"([{"deleted":false,"id":"s1","label":"disk"},{"deleted":true,"id":"s2","label":"s2"},)"
                           R"({"deleted":false,"id":"s3","label":"s3"}])")
            .value());
}

}  // namespace
}  // namespace orv::testing
