// The updater's pieces that need no peer: version order, the check URL, the manifest, minisign signatures,
// the package cache, the idle settings and which test settings the configuration takes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "minisign_fixtures.hpp"
#include "services/updater/minisign.hpp"
#include "services/updater/package_cache.hpp"
#include "services/updater/update_client.hpp"
#include "services/updater/update_version.hpp"
#include "services/updater/updater.hpp"
#include "support/env_guard.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "utils/http_client.hpp"

namespace orv::testing {
namespace {

namespace fx = minisign_fixtures;
namespace fs = std::filesystem;
using updater::cached_version_is_newer;
using updater::compare_semver;

// compare_semver gives -1, 0 or 1, or an empty result when either text is not a full semantic
// version.
TEST(UpdateVersion, SemanticVersionOrder) {
    struct Case {
        const char* a;
        const char* b;
        int want;
    };
    // Numbers compare as numbers, so 0.10.0 is above 0.9.9 and alpha.2 is below alpha.10. A
    // pre-release ranks below its release, a numeric identifier below a word, and a shorter list
    // below a longer one that starts the same. Build metadata also decides here (+b is above +a),
    // although the SemVer standard leaves it out of precedence.
    for (auto c : std::vector<Case>{{"0.4.1438", "0.4.1437", 1},
                                    {"0.10.0", "0.9.9", 1},
                                    {"1.0.0", "1.0.0", 0},
                                    {"1.0.0-beta", "1.0.0", -1},
                                    {"1.0.0-alpha.2", "1.0.0-alpha.10", -1},
                                    {"1.0.0-alpha", "1.0.0-1", 1},
                                    {"1.0.0-rc.1", "1.0.0-rc.1.1", -1},
                                    {"2.0.0+b", "2.0.0+a", 1}}) {
        auto got = compare_semver(c.a, c.b);
        ASSERT_TRUE(got) << c.a << " " << c.b;
        EXPECT_EQ(*got, c.want) << c.a << " vs " << c.b;
        // Swapping the arguments must flip the sign, which catches a rule applied to one side
        // only.
        EXPECT_EQ(*compare_semver(c.b, c.a), -c.want) << c.b << " vs " << c.a;
    }
    // Parsing is strict: exactly three numbers without leading zeros, no "v" in front, and no
    // empty pre-release after a dash.
    for (auto bad : {"1.2", "1.2.3.4", "01.2.3", "1.2.x", "", "1.2.3-", "v1.2.3"})
        EXPECT_FALSE(compare_semver(bad, "1.0.0")) << bad;
}

TEST(UpdateVersion, CachedPackageAgainstTheRunningVersion) {
    // Running 1.2.0: only a newer cached package stays.
    std::map<std::string, bool> newer{{"1.2.0", false}, {"1.1.9", false},     {"1.2", false},    {"1.2.1", true},
                                      {"1.10.0", true}, {"1.2.1-beta", true}, {"1.2.0.1", true}, {"", true}};
    for (const auto& [cached, want] : newer) EXPECT_EQ(cached_version_is_newer(cached, "1.2.0"), want) << cached;
    // A text that does not read as numbers counts as not newer only when it is the running text itself.
    EXPECT_FALSE(cached_version_is_newer("1.2.0-beta", "1.2.0-beta"));
}

TEST(UpdateVersion, CheckUrl) {
    const std::string base = "https://www.example.test/api/terminal/checkupdate";
    EXPECT_EQ(updater::check_url(base, "linux-x64", "0.4.1437", std::nullopt),
              base + "/linux-x64/last.yml?version=0.4.1437");
    EXPECT_EQ(updater::check_url(base, "linux-x64", "0.4.1437", "beta"),
              base + "/linux-x64/last.yml?version=0.4.1437&channel=beta");
    // The version is percent-encoded. A bare plus sign in a query is often read as a space, so
    // "1.0.0+build 7" has to become "1.0.0%2Bbuild%207".
    EXPECT_EQ(updater::check_url(base, "linux-x64", "1.0.0+build 7", std::nullopt),
              base + "/linux-x64/last.yml?version=1.0.0%2Bbuild%207");
}

// The package is looked up under platforms by the build's target name. A manifest without
// platforms may give url and signature at the top level instead, and then they serve the target
// asked for.
TEST(UpdateManifest, PackageForThisBuildFromPlatformsOrTopLevel) {
    auto per_platform = json::Value::parse(R"({"version":"1.2.3","platforms":{
        "linux-x86_64":{"url":"https://a/x.tar.gz","signature":"S1"},
        "windows-x86_64":{"url":"https://a/x.exe","signature":"S2"}}})");
    auto m = updater::parse_manifest(per_platform, "linux-x86_64");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->version, "1.2.3");
    EXPECT_EQ(m->url, "https://a/x.tar.gz");
    EXPECT_EQ(m->signature, "S1");
    auto top = updater::parse_manifest(
        json::Value::parse(R"({"version":"1.2.3","url":"https://a/y.tar.gz","signature":"S3","notes":"n"})"),
        "linux-x86_64");
    ASSERT_TRUE(top);
    EXPECT_EQ(top->url, "https://a/y.tar.gz");

    // When platforms exists but lacks the target, the error names that target, and the packages of
    // other platforms are not offered.
    EXPECT_EQ(updater::parse_manifest(per_platform, "linux-aarch64").error(),
              "the update manifest has no package for linux-aarch64");
    EXPECT_EQ(updater::parse_manifest(json::Value::parse(R"({"url":"u","signature":"s"})"), "t").error(),
              "the update manifest names no version");
    // A package without a signature is an error at this stage, before anything could be
    // downloaded. A manifest that is not an object also gives an error result.
    EXPECT_FALSE(updater::parse_manifest(json::Value::parse(R"({"version":"1.0.0","url":"u"})"), "t"));
    EXPECT_FALSE(updater::parse_manifest(json::Value::parse(R"([1])"), "t"));
}

// A prehashed signature covers a BLAKE2b digest of the data and a legacy one covers the data
// itself, so the verifier needs a separate path for each.
TEST(Minisign, PrehashedAndLegacySignaturesOfTheRightKeyVerify) {
    EXPECT_TRUE(updater::minisign_verify(fx::kKeyA, fx::kPrehashed, fx::kPayload));
    EXPECT_TRUE(updater::minisign_verify(fx::kKeyA, fx::kLegacy, fx::kPayload));
}

// The verifier tells three failures apart: text it cannot decode, a signature that belongs to
// another key, and a signature of the right key that does not match.
TEST(Minisign, EveryFailureGivesTheVerifiersText) {
    std::string flipped(fx::kPayload);
    // Flips the lowest bit of the fourth byte, turning "t" into "u". The length stays the same, so
    // only the signature can show the change.
    flipped[3] ^= 1;
    // Eight characters are two whole base64 groups. What remains still has a length that is a
    // multiple of four, but the signature text inside it ends early.
    std::string truncated(fx::kPrehashed.substr(0, fx::kPrehashed.size() - 8));
    struct Case {
        const char* what;
        // These are views, so flipped and truncated must live as long as the table that refers to
        // them.
        std::string_view key, signature, data;
        std::string_view want;
    };
    // The payload is intact in the edited comment case. It fails because minisign signs the
    // trusted comment too, with a second signature. A key mismatch gives kOtherKey whichever side
    // is the wrong one.
    for (const auto& c : std::vector<Case>{
             {"changed byte, prehashed", fx::kKeyA, fx::kPrehashed, flipped, updater::kVerificationFailed},
             {"changed byte, legacy", fx::kKeyA, fx::kLegacy, flipped, updater::kVerificationFailed},
             {"edited trusted comment", fx::kKeyA, fx::kEditedComment, fx::kPayload, updater::kVerificationFailed},
             {"signed with another key", fx::kKeyA, fx::kOtherKeySignature, fx::kPayload, updater::kOtherKey},
             {"checked with another key", fx::kKeyB, fx::kPrehashed, fx::kPayload, updater::kOtherKey},
             {"truncated signature", fx::kKeyA, truncated, fx::kPayload, updater::kInvalidEncoding},
             {"not base64", fx::kKeyA, "!!!!", fx::kPayload, updater::kInvalidEncoding},
             {"empty key", "", fx::kPrehashed, fx::kPayload, updater::kInvalidEncoding},
             {"signature as key", fx::kPrehashed, fx::kPrehashed, fx::kPayload, updater::kInvalidEncoding},
         }) {
        auto r = updater::minisign_verify(c.key, c.signature, c.data);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.want) << c.what;
    }
}

// Gives an empty string when the file is missing.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces what the file held. The temporary stream is closed at the end of the statement, so the
// text is on file before the next call reads it.
void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// A cache folder with a payload that has a known signature. The fixture does not create dir, so
// write_cached_package has to make the missing folders itself.
struct Cache {
    TempDir tmp;
    fs::path dir = tmp / "data" / "updates";
    const std::string bytes = std::string(fx::kPayload);
    // Ties the check to one fixed signature, so only the exact bytes of kPayload pass, whatever
    // version the metadata names.
    updater::PackageCheck signed_by_a = [](std::string_view b) {
        return updater::minisign_verify(fx::kKeyA, fx::kPrehashed, b);
    };
    // Not the opposite of no_files: when just one file is left both return false, so a
    // half-removed cache fails either check.
    bool both_files() const {
        return fs::exists(dir / "update-package.bin") && fs::exists(dir / "update-package.json");
    }
    bool no_files() const {
        return !fs::exists(dir / "update-package.bin") && !fs::exists(dir / "update-package.json");
    }
};

TEST(PackageCache, WriteThenReuseTheSameVersionWithItsMetadata) {
    Cache c;
    ASSERT_TRUE(updater::write_cached_package(c.dir, "9.9.9", c.bytes));
    EXPECT_EQ(read(c.dir / "update-package.bin"), c.bytes);
    // Compares the whole metadata text, so field names, their order and the spacing are fixed as
    // well. The size 28 is the length of kPayload with its newline.
    EXPECT_EQ(read(c.dir / "update-package.json"),
              R"({"version":"9.9.9","sha256":")" + updater::sha256_hex(c.bytes) + R"(","size":28})");
    // A published test value for SHA-256. The check above uses sha256_hex on both sides and would
    // not notice a wrong digest.
    EXPECT_EQ(updater::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The bytes come back only when the version, the metadata and the signature check all agree.
    auto reused = updater::verify_cached_package(c.dir, "9.9.9", c.signed_by_a);
    ASSERT_TRUE(reused);
    EXPECT_EQ(*reused, c.bytes);
    EXPECT_TRUE(c.both_files());
    // Another version is no match, and stays.
    EXPECT_FALSE(updater::verify_cached_package(c.dir, "9.9.10", c.signed_by_a));
    EXPECT_TRUE(c.both_files());
}

TEST(PackageCache, ADamagedOrUnsignedPackageIsDiscardedWithBothFiles) {
    // Each case starts from a sound cache, which spoil then damages in one way. Unlike a version
    // mismatch, damage must remove both files, so the next lookup starts with nothing.
    struct Case {
        const char* what;
        std::function<void(Cache&)> spoil;
    };
    for (const auto& k : std::vector<Case>{
             {"one byte cut off", [](Cache& c) { write(c.dir / "update-package.bin", c.bytes.substr(1)); }},
             {"digest in upper case",
              [](Cache& c) {
                  // The digest keeps its value and only its letters change case. The lookup
                  // compares the text exactly, so even this counts as damage.
                  auto meta = read(c.dir / "update-package.json");
                  auto digest = updater::sha256_hex(c.bytes);
                  auto upper = digest;
                  // toupper is undefined for negative values, hence the cast to unsigned char
                  // first.
                  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                  meta.replace(meta.find(digest), digest.size(), upper);
                  write(c.dir / "update-package.json", meta);
              }},
             {"bytes and metadata replaced together (no valid signature)",
              [](Cache& c) {
                  // The digest and size are written anew for these bytes, so they match. The
                  // signature check alone can refuse this package.
                  std::string evil = "#!/bin/sh\necho owned\n";
                  ASSERT_TRUE(updater::write_cached_package(c.dir, "9.9.9", evil));
              }},
         }) {
        Cache c;
        ASSERT_TRUE(updater::write_cached_package(c.dir, "9.9.9", c.bytes));
        k.spoil(c);
        EXPECT_FALSE(updater::verify_cached_package(c.dir, "9.9.9", c.signed_by_a)) << k.what;
        EXPECT_TRUE(c.no_files()) << k.what;
    }
}

TEST(PackageCache, UnreadableMetadataIsLeftAloneWhenLookingUpButClearedAtStart) {
    Cache c;
    ASSERT_TRUE(updater::write_cached_package(c.dir, "9.9.9", c.bytes));
    // The version still matches, but size is missing, so the metadata cannot be read as a whole.
    // The lookup then returns nothing and does not delete, in contrast to a package whose readable
    // metadata disagrees with its bytes.
    write(c.dir / "update-package.json", R"({"version":"9.9.9","sha256":"x"})");
    EXPECT_FALSE(updater::verify_cached_package(c.dir, "9.9.9", c.signed_by_a));
    EXPECT_TRUE(c.both_files());
    // 9.9.9 is newer than 1.0.0 and would be kept at start if its metadata were readable. The
    // unreadable metadata alone gets it cleared.
    updater::clear_stale_cache(c.dir, "1.0.0");
    EXPECT_TRUE(c.no_files());
    // Nothing there: nothing happens.
    updater::clear_stale_cache(c.dir, "1.0.0");
    // Removing from an empty cache must not fail, so callers need not check for the files first.
    updater::remove_cached_package(c.dir);
}

TEST(PackageCache, StartClearsWhatTheRunningVersionCaughtUpWith) {
    // With 1.2.0 running, the same version and an older one are cleared. 1.2.1-beta stays because
    // its numbers are already above 1.2.0.
    for (const auto& [cached, stays] : std::vector<std::pair<std::string, bool>>{
             {"1.2.0", false}, {"1.1.9", false}, {"1.2.1", true}, {"1.2.1-beta", true}}) {
        Cache c;
        ASSERT_TRUE(updater::write_cached_package(c.dir, cached, c.bytes));
        updater::clear_stale_cache(c.dir, "1.2.0");
        EXPECT_EQ(c.both_files(), stays) << cached;
        // Checked besides both_files so that a package that should go leaves neither file behind.
        EXPECT_EQ(c.no_files(), !stays) << cached;
    }
}

TEST(UpdateRecords, StatusAndCheckResultJson) {
    UpdateStatus s;
    // Fields without a value are written as null and not left out, so a reader finds the same keys
    // in each status.
    EXPECT_EQ(json::compact(s.to_json()),
              R"({"checking":false,"available":false,"downloading":false,"downloaded":false,"installing":false,)"
              R"("version":null,"progress":0.0,"error":null})");
    s.version = "1.2.3";
    s.progress = 42.5;
    s.error = "boom";
    EXPECT_EQ(s.to_json()["version"], "1.2.3");
    EXPECT_EQ(s.to_json()["error"], "boom");
    // The last two flags appear in the JSON only when they are true. Initialization is by
    // position: available, version, skipped_in_flight, no_manifest.
    EXPECT_EQ(json::compact(UpdateCheckResult{true, "1.2.3", false, false}.to_json()),
              R"({"available":true,"version":"1.2.3"})");
    EXPECT_EQ(json::compact(UpdateCheckResult{false, std::nullopt, true, false}.to_json()),
              R"({"available":false,"version":null,"skipped_in_flight":true})");
    EXPECT_EQ(json::compact(UpdateCheckResult{false, std::nullopt, false, true}.to_json()),
              R"({"available":false,"version":null,"no_manifest":true})");
}

TEST(IdleSettings, EnabledOnlyByExactlyTrueAndMinutesClamped) {
    // Stands in for the settings store. The key auto_install_when_idle gets the first value and
    // any other key gets the second; nullopt means that the setting is absent.
    auto read_with = [](std::optional<std::string> enabled, std::optional<std::string> minutes) {
        return updater::read_idle_settings([=](std::string_view key) -> Result<std::optional<std::string>> {
            return key == "auto_install_when_idle" ? enabled : minutes;
        });
    };
    EXPECT_TRUE(read_with("true", std::nullopt).enabled);
    // The switch is compared exactly, without trimming or ignoring case, so anything unclear
    // leaves automatic installing off.
    for (const auto& off : {"True", " true", "1", "yes", ""}) EXPECT_FALSE(read_with(off, std::nullopt).enabled) << off;
    EXPECT_FALSE(read_with(std::nullopt, std::nullopt).enabled);
    // Numbers are clamped to 1 through 1440, which is one day: "0" gives 1 and "2000" gives 1440.
    // Text that is no unsigned number gives the default of 60, and so do "-5" and a value too
    // large to hold. One leading plus is allowed, and surrounding blanks are trimmed, including
    // the Unicode spaces U+00A0 and U+3000.
    std::map<std::string, std::uint64_t> minutes{{"0", 1},
                                                 {"2000", 1440},
                                                 {"+15", 15},
                                                 {" 15 ", 15},
                                                 {"\u00a015\u3000", 15},
                                                 {"-5", 60},
                                                 {"1.5", 60},
                                                 {"", 60},
                                                 {"+", 60},
                                                 {"-", 60},
                                                 {"abc", 60},
                                                 {"++5", 60},
                                                 {"1 5", 60},
                                                 {"99999999999999999999999", 60},
                                                 {"1440", 1440},
                                                 {"1", 1}};
    for (const auto& [text, want] : minutes) EXPECT_EQ(read_with("true", text).minutes, want) << "'" << text << "'";
    EXPECT_EQ(read_with("true", std::nullopt).minutes, 60u);
    // A store that fails to answer counts as one without settings: off, with 60 minutes. The error
    // is not passed on to the caller.
    auto failing = updater::read_idle_settings(
        [](std::string_view) -> Result<std::optional<std::string>> { return fail(std::string("db locked")); });
    EXPECT_FALSE(failing.enabled);
    EXPECT_EQ(failing.minutes, 60u);
}

TEST(UpdaterConfig, TheTestSigningKeyIsTakenOnlyWhileTheUpdateServiceIsALoopbackStandIn) {
    // The overrides apply to the whole process, so they are kept here and put back at the end for
    // the tests that follow.
    const auto saved = transport_overrides();
    EnvGuard env;
    const std::string product_key = "product-key";
    const std::string update_base = "https://www.orvantix.com/api/terminal/checkupdate";
    struct Case {
        const char* name;
        std::string base;
        std::vector<std::string> connect_to;
        bool taken;
    };
    const std::vector<Case> cases = {
        {"the real service", update_base, {}, false},
        {"connections sent to the stand-in on loopback", update_base, {"::127.0.0.1:4443"}, true},
        {"connections sent to the stand-in on IPv6 loopback", update_base, {"::[::1]:4443"}, true},
        {"connections sent to another machine", update_base, {"::192.0.2.7:443"}, false},
        {"a target for another host only", update_base, {"other.example:443:127.0.0.1:4443"}, false},
        {"a loopback base", "http://127.0.0.1:8080/api/terminal/checkupdate", {}, true},
        {"localhost", "https://LOCALHOST:8443/api/terminal/checkupdate", {}, true},
        {"a name that only starts like loopback", "https://127.0.0.1.example.com/api", {}, false},
        {"a loopback user name before another host", "https://127.0.0.1@updates.example.com/api", {}, false},
        {"not a dotted loopback address", "https://127.1/api", {}, false},
        {"not a URL", "checkupdate", {}, false},
    };
    env.set("ORVTERMINAL_TEST_UPDATER_PUBKEY", "test-key");
    for (const auto& c : cases) {
        // A new value for each case, so no entry from the case before stays in force.
        TransportOverrides o;
        o.connect_to = c.connect_to;
        set_transport_overrides(o);
        // Opened inside the loop and before from_env, so it sees the messages of this case alone.
        LogCapture logs;
        auto config = UpdaterConfig::from_env(c.base, product_key, "/tmp/unused");
        EXPECT_EQ(config.public_key, c.taken ? "test-key" : product_key) << c.name;
        // The message must appear exactly when the test key is refused, and it quotes the base so
        // that the reason can be found in the log.
        EXPECT_EQ(logs.contains("[Updater] ignoring ORVTERMINAL_TEST_UPDATER_PUBKEY: the update service is not a "
                                "loopback stand-in base:" +
                                c.base),
                  !c.taken)
            << c.name;
    }
    // Without the setting nothing is said.
    env.set("ORVTERMINAL_TEST_UPDATER_PUBKEY", std::nullopt);
    set_transport_overrides({});
    LogCapture logs;
    // The real base is used here, where a test key would have been refused with a message. With no
    // key set, the product key is used and the log stays silent.
    EXPECT_EQ(UpdaterConfig::from_env(update_base, product_key, "/tmp/unused").public_key, product_key);
    EXPECT_FALSE(logs.contains("ORVTERMINAL_TEST_UPDATER_PUBKEY"));
    set_transport_overrides(saved);
}

}  // namespace
}  // namespace orv::testing
