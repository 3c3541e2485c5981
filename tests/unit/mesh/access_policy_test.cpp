// The SSH access policy: its rules, the file as written and read back (limits, unknown and repeated keys,
// version and account), the revision rule of a save, and a file that cannot be read leaving the SSH server
// admitting nobody while the file itself stays untouched. The DERP region table of the debug view.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "services/mesh/access_policy.hpp"
#include "services/mesh/mesh_diagnostics.hpp"
#include "services/mesh/mesh_service.hpp"
#include "services/mesh_ssh/mesh_ssh_server.hpp"
#include "support/temp_dir.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;
using mesh_service::read_access_policy_file;
using mesh_service::validate_access_policy;
using testing::read_file;
using testing::write_file;

// Fills the whole digest with one byte, so equal fills give the same key and different fills
// different keys. The tests use this to make duplicates on purpose.
std::string fingerprint(std::uint8_t fill) {
    mesh_ssh::Fingerprint fp;
    fp.digest.fill(fill);
    return fp.text();
}

// The fill also goes into the label and the address: device("h2", 2) is "Desk 2" at 100.64.0.2.
// The host id is given separately, so a test can repeat the id or the key without the other.
MeshSshAccessDevice device(std::string id, std::uint8_t fill) {
    return {std::move(id), "Desk " + std::to_string(fill), "100.64.0." + std::to_string(fill), fingerprint(fill)};
}

// The defaults describe a first save by the signed-in account: enforced, owner acct-1 and revision
// 0, which is also what a missing file reads as.
MeshSshAccessPolicy policy_of(std::vector<MeshSshAccessDevice> devices, bool enabled = true,
                              std::string owner = "acct-1", std::uint64_t revision = 0) {
    return {std::move(owner), revision, enabled, std::move(devices)};
}

// Turns the result into one string, so a table can hold accepted and refused policies side by
// side.
std::string validation(const MeshSshAccessPolicy& p) {
    auto r = validate_access_policy(p);
    return r ? "ok" : r.error();
}

TEST(MeshAccessPolicy, RulesAreCheckedInOrderWithTheirTexts) {
    // Well formed but of another algorithm, so it gets past the parsing of the fingerprint and is
    // refused by the later check, which has a different text.
    const std::string sha512 = "SHA512:" + std::string(86, 'A');
    // "SHA256:" is 7 characters long, so substr(7) keeps the digest and only the case of the
    // algorithm's name changes.
    const std::string sha256_lower = "sha256:" + fingerprint(1).substr(7);
    std::vector<MeshSshAccessDevice> many;
    for (int i = 0; i < 257; ++i) {
        auto d = device("h" + std::to_string(i), 0);
        mesh_ssh::Fingerprint fp;
        // One byte tells only 256 keys apart, and 257 are needed. The index is therefore spread
        // over two bytes: 0 gives 0,0 and 256 gives 0,1. With one byte the last key would repeat
        // the first.
        fp.digest[0] = static_cast<std::uint8_t>(i);
        fp.digest[1] = static_cast<std::uint8_t>(i >> 8);
        d.fingerprint = fp.text();
        many.push_back(d);
    }
    auto first256 = std::vector<MeshSshAccessDevice>(many.begin(), many.begin() + 256);
    // Builds a list of one valid device and lets the caller spoil a single field, so each case
    // below can fail for that field alone.
    auto with = [](auto change) {
        auto d = device("h1", 1);
        change(d);
        return std::vector<MeshSshAccessDevice>{d};
    };
    struct Case {
        const char* name;
        MeshSshAccessPolicy policy;
        std::string want;
    };
    // Most limits come as a pair, the largest value accepted and the next one refused, for example
    // 256 and 257 bytes for the host id. The two fingerprint texts differ: "Invalid SSH
    // fingerprint" is for text that does not parse, "Invalid or duplicate" for a parsed one that
    // is of the wrong kind, not in its exact written form, or already listed.
    const Case cases[] = {
        {"no devices, enforced", policy_of({}), "ok"},
        {"256 devices", policy_of(first256), "ok"},
        {"257 devices", policy_of(many), "Invalid policy owner or too many devices"},
        {"empty owner", policy_of({}, true, ""), "Invalid policy owner or too many devices"},
        {"empty host id", policy_of(with([](auto& d) { d.host_id = ""; })), "Invalid or duplicate device"},
        {"256-byte host id", policy_of(with([](auto& d) { d.host_id = std::string(256, 'x'); })), "ok"},
        {"257-byte host id", policy_of(with([](auto& d) { d.host_id = std::string(257, 'x'); })),
         "Invalid or duplicate device"},
        {"1024-byte label", policy_of(with([](auto& d) { d.label = std::string(1024, 'l'); })), "ok"},
        {"1025-byte label", policy_of(with([](auto& d) { d.label = std::string(1025, 'l'); })),
         "Invalid or duplicate device"},
        {"1025-byte address", policy_of(with([](auto& d) { d.address = std::string(1025, 'a'); })),
         "Invalid or duplicate device"},
        {"same host id twice", policy_of({device("h1", 1), device("h1", 2)}), "Invalid or duplicate device"},
        {"lower-case algorithm", policy_of(with([&](auto& d) { d.fingerprint = sha256_lower; })),
         "Invalid SSH fingerprint"},
        {"no colon", policy_of(with([](auto& d) { d.fingerprint = "SHA256"; })), "Invalid SSH fingerprint"},
        {"short digest", policy_of(with([](auto& d) { d.fingerprint = "SHA256:AAAA"; })), "Invalid SSH fingerprint"},
        {"SHA-512", policy_of(with([&](auto& d) { d.fingerprint = sha512; })), "Invalid or duplicate SSH fingerprint"},
        {"padded", policy_of(with([](auto& d) { d.fingerprint += "="; })), "Invalid or duplicate SSH fingerprint"},
        {"same key twice", policy_of({device("h1", 1), device("h2", 1)}), "Invalid or duplicate SSH fingerprint"},
        {"off, devices still checked", policy_of({device("h1", 1), device("h1", 2)}, false),
         "Invalid or duplicate device"},
    };
    for (const auto& c : cases) EXPECT_EQ(validation(c.policy), c.want) << c.name;
    auto list = validate_access_policy(policy_of({device("h2", 2), device("h1", 1)}));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    // The list keeps the order of the devices as given, h2 before h1, and is not sorted.
    EXPECT_EQ((*list)[0].text(), fingerprint(2));
    // A policy that is off gives no restriction at all, which is something else than a restriction
    // with an empty list. The keys come from the second argument: the policy here has no devices,
    // and the enforced one still yields 2.
    EXPECT_FALSE(mesh_service::restriction_of(policy_of({}, false), *list));
    EXPECT_EQ(mesh_service::restriction_of(policy_of({}, true), *list)->size(), 2u);
}

TEST(MeshAccessPolicy, TheFileIsCompactInKeyOrderAndReadsBack) {
    testing::TempDir dir;
    const auto path = dir / "users" / "u" / "mesh-ssh-access.json";
    // Neither the file nor its directories exist yet. That is no error: it reads as a policy that
    // is off, at revision 0, owned by the account asked for.
    auto missing = read_access_policy_file(path, "acct-1");
    ASSERT_TRUE(missing);
    EXPECT_EQ(json::compact(missing->to_json()),
              R"({"ownerTarselId":"acct-1","revision":0,"enabled":false,"allowedDevices":[]})");
    auto p = policy_of({device("h1", 1)}, true, "acct-1", 7);
    p.allowed_devices[0].label = "Desk \"quoted\" é";
    // Nothing has created users/u so far, so the write has to make the directories itself.
    ASSERT_TRUE(mesh_service::write_access_policy_file(path, p));
    EXPECT_EQ(read_file(path), R"({"version":1,"policy":{"ownerTarselId":"acct-1","revision":7,"enabled":true,)"
                               R"("allowedDevices":[{"hostId":"h1","label":"Desk \"quoted\" é","address":"100.64.0.1",)"
                               R"("fingerprint":")" +
                                   fingerprint(1) + R"("}]}})");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The file may be read and written by its owner and by nobody else; the mask leaves just the
    // permission bits of the mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto back = read_access_policy_file(path, "acct-1");
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, p);
    // No temporary file is left beside it.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(path.parent_path())) ++files;
    EXPECT_EQ(files, 1u);
    // A bare file name has no parent directory, and the write refuses it before anything is
    // created.
    EXPECT_EQ(mesh_service::write_access_policy_file("mesh-ssh-access.json", p).error(), "Invalid policy path");
}

TEST(MeshAccessPolicy, AFileThatBreaksTheFormatIsRefusedWithTheReadersText) {
    testing::TempDir dir;
    const auto path = dir / "mesh-ssh-access.json";
    const std::string device = R"({"hostId":"h1","label":"L","address":"A","fingerprint":")" + fingerprint(1) + R"("})";
    // Wraps a policy in the outer object. The version is passed as text, so a case can put in
    // another number.
    auto file = [](const std::string& policy, const std::string& version = "1") {
        return R"({"version":)" + version + R"(,"policy":)" + policy + "}";
    };
    // The extra text goes in after the device list and brings its own leading comma, so that a
    // case can add an unknown key to otherwise valid JSON.
    auto policy = [](const std::string& devices, const std::string& owner = "acct-1", const std::string& extra = "") {
        return R"({"ownerTarselId":")" + owner + R"(","revision":3,"enabled":true,"allowedDevices":[)" + devices + "]" +
               extra + "}";
    };
    struct Case {
        const char* name;
        std::string text;
        std::string want;  // a prefix of the reason; "" reads
    };
    // The checks come in layers: syntax, then unknown, repeated, missing or mistyped keys, then
    // version and account, and last the policy rules. The final case lists the same device twice;
    // it parses without trouble and is refused by the same rule and text as in a save.
    const Case cases[] = {
        {"valid", file(policy(device)), ""},
        {"not JSON", "{not json", "key must be a string"},
        {"unknown top-level key", R"({"version":1,"policy":)" + policy(device) + R"(,"extra":1})",
         "unknown field `extra`, expected one of `version`, `policy`"},
        {"unknown policy key", file(policy(device, "acct-1", R"(,"note":"x")")), "unknown field `note`"},
        {"unknown device key",
         file(policy(R"({"hostId":"h1","label":"L","address":"A","fingerprint":")" + fingerprint(1) +
                     R"(","port":22})")),
         "unknown field `port`, expected one of `hostId`, `label`, `address`, `fingerprint`"},
        {"key given twice", R"({"version":1,"version":1,"policy":)" + policy(device) + "}",
         "duplicate field `version`"},
        {"device key given twice",
         file(policy(R"({"hostId":"h1","hostId":"h2","label":"L","address":"A",)"
                     R"("fingerprint":")" +
                     fingerprint(1) + R"("})")),
         "duplicate field `hostId`"},
        {"missing key", R"({"version":1})", "missing field `policy`"},
        {"wrong type", file(R"({"ownerTarselId":"acct-1","revision":-1,"enabled":true,"allowedDevices":[]})"),
         "invalid value"},
        {"version 2", file(policy(device), "2"), "Unsupported policy version or wrong account"},
        {"other account", file(policy(device, "acct-2")), "Unsupported policy version or wrong account"},
        {"breaks a rule", file(policy(device + "," + device)), "Invalid or duplicate device"},
    };
    for (const auto& c : cases) {
        write_file(path, c.text);
        auto r = read_access_policy_file(path, "acct-1");
        if (c.want.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << r.error();
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        // Only the beginning is compared, so whatever the reader adds after it, such as the list
        // of expected keys, does not have to be repeated in every case.
        EXPECT_TRUE(r.error().starts_with(c.want)) << c.name << ": " << r.error();
    }
}

TEST(MeshAccessPolicy, AFileOfExactlyTheLimitIsReadAndOneByteMoreIsTooLarge) {
    testing::TempDir dir;
    const auto path = dir / "mesh-ssh-access.json";
    std::string text = R"({"version":1,"policy":{"ownerTarselId":"acct-1","revision":0,"enabled":false,)"
                       R"("allowedDevices":[]}})";
    // JSON allows white space after the value, so padding with spaces brings the file to exactly
    // the limit without changing its meaning. The size alone then decides between the two reads.
    text += std::string(mesh_service::kAccessPolicyMaxBytes - text.size(), ' ');
    write_file(path, text);
    EXPECT_TRUE(read_access_policy_file(path, "acct-1"));
    write_file(path, text + " ");
    EXPECT_EQ(read_access_policy_file(path, "acct-1").error(), "Policy file too large");
}

// A mesh service on a temporary directory with acct-1 signed in. The order of the members matters:
// paths is built from dir, and mesh from paths.
struct Signed {
    testing::TempDir dir;
    std::shared_ptr<Paths> paths = std::make_shared<Paths>(dir.path());
    std::shared_ptr<MeshService> mesh = std::make_shared<MeshService>(paths, nullptr, nullptr);
    Signed() { paths->set_user("acct-1", "acct-1"); }
    fs::path file() const { return paths->user_data_dir() / "mesh-ssh-access.json"; }
    // Reads the account generation at the moment of the call, so a save through this helper is
    // never stale; the test of a moved account has to call save_access_policy itself. It blocks
    // until the save is done.
    MeshResult<MeshSshAccessPolicy> save(MeshSshAccessPolicy p) {
        return rt::block_on(mesh_service::save_access_policy(mesh, "acct-1", mesh->account_generation(), p));
    }
    std::string save_error(MeshSshAccessPolicy p) {
        auto r = save(std::move(p));
        return r ? "saved" : r.error().display();
    }
};

TEST(MeshAccessPolicy, ASaveMustCarryTheStoredRevisionAndAddsOne) {
    Signed s;
    // With no file stored the current revision is 0, which is what policy_of carries by default.
    // The save adds one and returns the policy as stored, now at 1.
    auto first = s.save(policy_of({device("h1", 1)}));
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->revision, 1u);
    // This one still carries 0 while the file is at 1, as if a second window had loaded the policy
    // before the first save. It is refused, so the earlier change is not lost without notice.
    EXPECT_EQ(s.save_error(policy_of({})), "Mesh SSH access policy: Policy changed. Reload before saving.");
    auto second = s.save(policy_of({}, false, "acct-1", 1));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->revision, 2u);
    auto stored = rt::block_on(mesh_service::read_access_policy(s.mesh));
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, *second);
    // Another owner, a broken rule, a moved account: nothing is written.
    const auto before = read_file(s.file());
    // This policy and the next two carry revision 2, the stored one, so that each is refused for
    // its own reason and not for an old revision.
    EXPECT_EQ(s.save_error(policy_of({}, true, "acct-2", 2)), "Mesh account changed or is not signed in");
    EXPECT_EQ(s.save_error(policy_of({device("h1", 1), device("h1", 2)}, true, "acct-1", 2)),
              "Mesh SSH access policy: Invalid or duplicate device");
    // Takes the generation and then moves the account on, as happens when the sign-in changes
    // between loading and saving. The account id is still the right one, so only the generation
    // can reveal the change.
    auto stale = s.mesh->account_generation();
    s.mesh->advance_account_generation();
    EXPECT_EQ(rt::block_on(mesh_service::save_access_policy(s.mesh, "acct-1", stale, policy_of({}, true, "acct-1", 2)))
                  .error()
                  .display(),
              "Mesh account changed or is not signed in");
    EXPECT_EQ(read_file(s.file()), before);
}

TEST(MeshAccessPolicy, TheLastRevisionCanBeSavedOnceAndThenNoMore) {
    Signed s;
    // The file is written directly, since no test could reach this revision by saving. The value
    // is 2^53 - 2, so exactly one more save fits.
    ASSERT_TRUE(mesh_service::write_access_policy_file(s.file(), policy_of({}, false, "acct-1", 9007199254740990ULL)));
    auto last = s.save(policy_of({}, false, "acct-1", 9007199254740990ULL));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->revision, 9007199254740991ULL);
    // The revision matches the stored one, so the refusal comes from the limit: at 2^53 - 1 there
    // is no next number to give, and the policy cannot be changed by a save any more.
    EXPECT_EQ(s.save_error(policy_of({}, false, "acct-1", 9007199254740991ULL)),
              "Mesh SSH access policy: Policy revision exhausted");
}

// An unreadable policy fails closed: the server admits nobody, and neither a read nor a save replaces the file,
// so what the user (or a newer version) wrote stays for them to mend.
TEST(MeshAccessPolicy, AnUnreadableFileAdmitsNobodyAndIsNeverOverwritten) {
    // Three ways to be unreadable: broken syntax, a version this reader does not know, and a file
    // of one mebibyte and one byte holding nothing but spaces.
    const std::string bad[] = {"{broken", R"({"version":2,"policy":{}})", std::string(1024 * 1024 + 1, ' ')};
    for (const auto& text : bad) {
        Signed s;
        // No save has run in this fresh directory, so the folder of the account has to be made
        // before the bad file can be put there.
        fs::create_directories(s.file().parent_path());
        write_file(s.file(), text);
        ASSERT_TRUE(s.mesh->ssh_server()->apply_access_policy(std::nullopt));
        auto read = rt::block_on(mesh_service::read_access_policy(s.mesh));
        ASSERT_FALSE(read);
        EXPECT_TRUE(read.error().display().starts_with("Mesh SSH access policy: ")) << read.error().display();
        // The policy to be saved is valid and has revision 0, as for a first save. If an
        // unreadable file were taken for a missing one, this would succeed and overwrite it.
        EXPECT_NE(s.save_error(policy_of({}, false)), "saved");
        EXPECT_EQ(read_file(s.file()), text);
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(s.file().parent_path())) ++files;
        // Neither the failed read nor the failed save may leave a backup or a temporary file
        // beside the original.
        EXPECT_EQ(files, 1u);
    }
}

TEST(MeshDebugInfo, RegionsAscendByIdAndAnUnknownRelayCodeStandsAlone) {
    mesh_daemon::WireDerpMap map;
    // The regions are optional in the map, so they have to be created before entries can be put
    // in. Their keys are text, and as text "10" comes before "2"; the views must therefore be
    // ordered by the numeric id to give 1, 2, 10.
    map.regions.emplace();
    (*map.regions)["1"] = {1, "fra", "Frankfurt", std::vector<mesh_daemon::WireDerpNode>{{"derp1.test"}}};
    (*map.regions)["10"] = {10, "nyc", "New York", std::vector<mesh_daemon::WireDerpNode>{}};
    (*map.regions)["2"] = {2, "sin", "Singapore", std::nullopt};
    auto views = mesh_service::derp_region_views(map);
    ASSERT_EQ(views.size(), 3u);
    EXPECT_EQ(views[0].region_id, 1);
    EXPECT_EQ(views[1].region_id, 2);
    EXPECT_EQ(views[2].region_id, 10);
    // The host name is that of the region's node. A region with an empty node list and one with no
    // list at all both have none.
    EXPECT_EQ(views[0].host_name, "derp1.test");
    EXPECT_FALSE(views[1].host_name);
    EXPECT_FALSE(views[2].host_name);
    MeshDebugInfo info{"https://control.test", mesh_service::current_region(views, "sin"), views};
    // Only the beginning is compared. It covers the order of the keys, the current region found by
    // its code, and a missing host name written as null and not left out.
    EXPECT_TRUE(json::compact(info.to_json())
                    .starts_with(R"({"tailscaledVersion":"1.86.4","controlUrl":"https://control.test",)"
                                 R"("currentDerpRegion":{"regionId":2,"regionCode":"sin","regionName":"Singapore",)"
                                 R"("hostName":null},"derpRegions":[{"regionId":1,"regionCode":"fra",)"))
        << json::compact(info.to_json());
    // When no region has the code, it is still shown, with id 0 and an empty name, so the view can
    // tell which relay was reported even before a region table is there.
    EXPECT_EQ(json::compact(mesh_service::current_region({}, "xyz").to_json()),
              R"({"regionId":0,"regionCode":"xyz","regionName":"","hostName":null})");
}

}  // namespace
}  // namespace orv
