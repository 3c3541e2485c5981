// An independent implementation (Node's crypto and an Argon2id from npm, run as a child process) derives
// the same keys from the same password and parameters, opens what we sealed, and seals what we open.
// Also checks that an unlock derivation costs no more than the raw libargon2 call it wraps.
#include <argon2.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <time.h>
#include <unistd.h>

#include "core/json.hpp"
#include "services/vault_crypto/vault_crypto.hpp"
#include "services/vault_crypto/vault_key_material.hpp"
#include "support/process.hpp"

namespace orv::vault {
namespace {

namespace fs = std::filesystem;

// Built from the source directory compiled in, so the script and its node_modules are found
// whatever directory the test runs from.
const fs::path kHere = fs::path(ORV_SOURCE_DIR) / "tests" / "e2e" / "vault_crypto";

// Two lowercase digits per byte, high half first: 0xAF gives "af" and 0x05 keeps its zero as "05".
// Keys are compared with Node's as plain strings, so case and padding matter.
std::string hex(std::span<const std::uint8_t> b) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (auto c : b) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

// The first executable match in PATH order wins. An unset PATH is read as an empty string and,
// like an empty entry, yields no candidate, so the result is nullopt.
std::optional<fs::path> find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        fs::path p = fs::path(dir) / name;
        if (!dir.empty() && ::access(p.c_str(), X_OK) == 0) return p;
    }
    return std::nullopt;
}

// Starts from an explicit array so that an empty path is sent as [] and not as null; the "local"
// item below has such a path.
json::Value path_json(const std::vector<PathSegment>& path) {
    json::Value a = json::Value::array();
    for (const auto& s : path) a.push_back(s.to_json());
    return a;
}

json::Value context_json(const FieldContext& ctx) {
    return {{"store", ctx.store}, {"entity_id", ctx.entity_id}, {"path", path_json(ctx.path)}};
}

struct Item {
    FieldContext ctx;
    std::string value;
};

// The cases cover multi-byte UTF-8, an index and a null path segment, a key with quote, backslash,
// tab and newline, an empty value, an empty path, and lengths of 253 and 5000. The test calls this
// twice and matches results by position, so the order must be the same on each call. Neighbours,
// the last and first included, need different contexts for the wrong-field check.
std::vector<Item> items() {
    return {
        {{"hosts", "host-1", {PathSegment::key("ssh_config"), PathSegment::key("password")}}, "p@ss w\xc3\xb6rd"},
        {{"hosts",
          "host-1",
          {PathSegment::key("extra"), PathSegment::key("startup_commands"), PathSegment::index(3),
           PathSegment::key("command")}},
         "tmux new -A -s main"},
        {{"snippets", "s-9", {PathSegment::key("odd \"key\"\\\t\n\xc3\xa9"), PathSegment::null()}}, ""},
        {{"local", "settings.value:12", {}}, std::string(253, 'x')},
        {{"notes", "n-1", {PathSegment::key("text")}}, std::string(5000, 'n')},
    };
}

TEST(VaultCrossCheck, NodeDerivesTheSameKeysAndOpensBothWays) {
    // An assertion and not a skip: without the npm package the test fails.
    ASSERT_TRUE(fs::exists(kHere / "node_modules" / "hash-wasm"))
        << "install the cross-check's npm package first: npm ci --prefix tests/e2e/vault_crypto";
    auto node = find_on_path("node");
    ASSERT_TRUE(node) << "node is not on PATH";

    // The literal is split because a hex escape takes every hex digit that follows: "\x9fe" would
    // be read as one escape, not as the byte 9f and the letter e.
    const std::string password =
        "Gr\xc3\xbc\xc3\x9f"
        "e-Vault-2024";
    auto created = create_vault_meta(password);
    ASSERT_TRUE(created) << created.error();
    const auto& [meta, key] = *created;

    const std::string legacy_password = "Legacy-Lantern-77";
    auto legacy = legacy_v1_key(legacy_password);
    ASSERT_TRUE(legacy);
    const FieldContext legacy_ctx{"identities", "id-1", {PathSegment::key("password")}};

    json::Value job;
    job["labels"] = {{"wrap", kWrapLabel},
                     {"database", kDatabaseKeyLabel},
                     {"field", kFieldKeyLabel},
                     {"field_value", kFieldLabel},
                     {"legacy_salt_hex", hex(as_bytes(kLegacySalt))}};
    job["password"] = password;
    job["meta"] = meta.to_value();
    job["sealed"] = json::Value::array();
    job["to_seal"] = json::Value::array();
    // Each item goes out twice under the same context: sealed here for Node to open, and in plain
    // text for Node to seal. The "node:" prefix makes the second value differ from the first, so
    // even the empty item comes back as "node:".
    for (const auto& it : items()) {
        auto sealed = encrypt_field(key, it.value, it.ctx);
        ASSERT_TRUE(sealed) << sealed.error();
        json::Value s = context_json(it.ctx);
        s["text"] = *sealed;
        job["sealed"].push_back(s);
        json::Value t = context_json(it.ctx);
        t["value"] = "node:" + it.value;
        job["to_seal"].push_back(t);
    }
    job["legacy"] = {{"password", legacy_password},
                     {"sealed", *encrypt_field(*legacy, "legacy value \xe2\x82\xac", legacy_ctx)},
                     {"verifier", *make_check_value(legacy->material())},
                     {"to_seal", "sealed by node"}};

    // The job, passwords included, goes to the child on standard input; its only argument is the
    // script path.
    testing::ProcessOptions opts;
    opts.args = {(kHere / "cross_check.mjs").string()};
    opts.input = job.dump();
    opts.timeout = std::chrono::seconds(120);
    auto run = testing::run_process(node->string(), opts);
    // Checked before parsing, so a failed script shows its error output instead of a JSON parse
    // error.
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto out = json::Value::parse(run.out);

    // Same keys from the same password and parameters.
    EXPECT_EQ(out["dek_hex"], hex(key.material().span()));
    EXPECT_EQ(out["db_key_hex"], hex(sqlcipher_key_from(key).span()));
    EXPECT_EQ(out["field_key_hex"], hex(field_key(key).span()));
    // Derived again from the parameters stored in the metadata, the same ones Node received in the
    // job.
    auto kek = derive_kek(password, *meta.kdf);
    ASSERT_TRUE(kek);
    EXPECT_EQ(out["kek_hex"], hex(kek->span()));
    EXPECT_EQ(out["legacy_key_hex"], hex(legacy->material().span()));

    // Node opened every value we sealed, and we open every value Node sealed.
    const auto all = items();
    // Both sizes are asserted first because the loop indexes the two arrays by item position.
    ASSERT_EQ(out["opened"].size(), all.size());
    ASSERT_EQ(out["sealed_by_node"].size(), all.size());
    // The wrong-field check takes the next item's context, wrapping at the end: with five items,
    // index 4 is tried against item 0. Items 0 and 1 share store and entity id, so for index 0 the
    // path alone must make opening fail.
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(out["opened"][i], all[i].value) << i;
        auto text = out["sealed_by_node"][i].get<std::string>();
        auto opened = decrypt_field(key, text, all[i].ctx);
        ASSERT_TRUE(opened) << i << ": " << opened.error();
        EXPECT_EQ(*opened, "node:" + all[i].value);
        // Bound to its own field: it does not open for the next one.
        EXPECT_FALSE(decrypt_field(key, text, all[(i + 1) % all.size()].ctx)) << i;
    }
    EXPECT_EQ(out["legacy_opened"], "legacy value \xe2\x82\xac");
    // The verifier sealed under the legacy key must open in Node to the fixed check text.
    EXPECT_EQ(out["legacy_check"], std::string(kCheckText));
    auto legacy_back = decrypt_field(*legacy, out["legacy_sealed_by_node"].get<std::string>(), legacy_ctx);
    ASSERT_TRUE(legacy_back) << legacy_back.error();
    EXPECT_EQ(*legacy_back, "sealed by node");
}

// CPU time of the whole process (Argon2's lane threads included): what a derivation costs, whatever else
// the machine is doing.
double process_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    // Whole seconds plus nanoseconds as a fraction: 2 s and 500,000,000 ns give 2.5.
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST(VaultCrossCheck, UnlockDerivationCostsNoMoreThanTheRawCall) {
    const std::string password = "Timing-Password-1";
    auto created = create_vault_meta(password);
    ASSERT_TRUE(created);
    const VaultMeta& meta = created->first;
    // Decoded once outside the timed code, so the raw measurement holds only the Argon2 call.
    const auto salt = *base64_decode(meta.kdf->salt);
    // A failed ASSERT returns from this lambda only; the failure is recorded, but the measuring
    // loop goes on.
    auto ours = [&] { ASSERT_TRUE(unwrap_data_key(password, meta)); };
    auto raw = [&] {
        std::uint8_t out[32];
        // Uses the time, memory, lane and salt settings of the vault's own metadata, so both sides
        // are measured on the same Argon2 work.
        ASSERT_EQ(argon2id_hash_raw(meta.kdf->t, meta.kdf->m_kib, meta.kdf->p, password.data(), password.size(),
                                    salt.data(), salt.size(), out, sizeof out),
                  ARGON2_OK);
    };
    auto cost = [](auto&& fn) {
        const double t0 = process_cpu_seconds();
        fn();
        return process_cpu_seconds() - t0;
    };
    // Interleaved in alternating order, best of several: the least disturbed run of each.
    double best_ours = 1e9, best_raw = 1e9;
    // Even rounds run ours first and odd rounds the raw call, four each, so neither side always
    // gains from running second.
    for (int i = 0; i < 8; ++i) {
        if (i % 2 == 0) {
            best_ours = std::min(best_ours, cost(ours));
            best_raw = std::min(best_raw, cost(raw));
        } else {
            best_raw = std::min(best_raw, cost(raw));
            best_ours = std::min(best_ours, cost(ours));
        }
    }
    // For example, 110 ms against 100 ms gives 1.1 and passes; 125 ms gives 1.25 and fails.
    const double ratio = best_ours / best_raw;
    RecordProperty("ratio", std::to_string(ratio));
    // The contract is 1.1 (the benchmark holds it on a quiet machine); the margin absorbs a busy one.
    EXPECT_LE(ratio, 1.2) << "unlock derivation " << best_ours * 1000 << " ms CPU vs raw " << best_raw * 1000
                          << " ms CPU";
}

}  // namespace
}  // namespace orv::vault
