// Sync of many hosts against the stand-in web service on loopback, through the real core (`orvterm_invoke`):
// one device pushes N hosts with `sync_push` (wall time and the number of sync requests it took), then a fresh
// second device of the same account pulls them with `sync_pull` (wall time of the whole command, and of its
// record stage as the device logs it; the sync requests it sent; the pulling core's peak resident memory during
// the pull, its high-water mark reset just before, goal 300 MiB at most). Baseline in the same run: the same N host
// rows inserted straight into a new SQLCipher database of the store's schema under the pulling device's own database
// key, one INSERT per row in one transaction, through the store's row writer (a statement prepared per row, as its
// single writes do) and, for reference, with one statement prepared once; and, like for like with what a pull
// stores, the same rows with each host's baseline (the record as the service holds it) beside it in the settings
// table, each statement prepared once.
//
//   sync_bench [hosts=10000] [pull rounds=3]
//
// Each pull round uses a new second device. Prints every round, the medians and the like-for-like ratio of the
// medians, the bare insert with the baselines (one statement prepared per table) over the pull (the goal is 0.5
// or more: the pull takes at most twice what storing the same rows and baselines takes on its own); exits with 3
// when it is below. The insert with a statement prepared per row is printed beside it for reference. SYNC_BENCH_LOG=1
// also prints the pushing device's log lines about the push and the pulling device's about each pull, and each pull
// command's span on the monotonic clock in seconds, the form `perf report --time` takes for a `perf record -k
// CLOCK_MONOTONIC` of the run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_measure.hpp"
#include "core/json.hpp"
#include "services/store/database.hpp"
#include "services/store/database_rows.hpp"
#include "services/sync_wire/sync_wire_host.hpp"
#include "services/vault_crypto/vault_crypto.hpp"
#include "services/vault_crypto/vault_meta.hpp"
#include "support/dev_service.hpp"
#include "support/temp_dir.hpp"

using namespace orv;
using namespace orv::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json::Value;
namespace stdfs = std::filesystem;

namespace {

constexpr const char* kPassword = "Correct-Horse-Battery-9";
constexpr auto kLongCall = std::chrono::minutes(10);

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Host i as the front end would hand it to the sync: a group of ten tags, a user and a distinct address.
Value host_record(int i) {
    char id[32];
    std::snprintf(id, sizeof id, "bench-host-%05d", i);
    const std::string address =
        "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    return Value{{"id", id},
                 {"label", "bench " + std::to_string(i)},
                 {"address", address},
                 {"port", 22},
                 {"tags", Value::array({"bench", "rack-" + std::to_string(i % 10)})},
                 {"notes", ""},
                 {"os", "linux"},
                 {"ssh_config", Value{{"port", 22}, {"username", "deploy"}, {"keepalive_interval", 30}}},
                 {"updated_at", 1700000000000 + i}};
}

// A device: its own home (and so its own data directory), signed in to the stand-in's account, with its
// vault set up, so that its database is SQLCipher-encrypted. The automatic sync runs its first cycle only.
struct Device {
    Device(DevService& svc, InvokeDriver::Env env) : harness(home, env) {
        account = sign_in(harness, svc);
        if (!account) return;
        auto made = harness.call("vault_create", {{"password", kPassword}, {"timeoutMinutes", 0}}, 60s);
        if (!made.contains("ok")) {
            std::fprintf(stderr, "vault_create: %s\n", json::compact(made).c_str());
            account.reset();
        }
    }
    std::size_t host_count() {
        auto listed = harness.call("hosts_get_all", Value::object(), 120s);
        return listed.contains("ok") ? listed["ok"].size() : 0;
    }
    // The account's database file below this device's data directory.
    std::optional<stdfs::path> database_file() const {
        std::error_code ec;
        for (const auto& e : stdfs::directory_iterator(home.path() / ".local/share/orvantix-terminal/users", ec))
            if (stdfs::exists(e.path() / "data.db")) return e.path() / "data.db";
        return std::nullopt;
    }

    TempDir home;
    InvokeDriver harness;
    std::optional<Value> account;
};

// The database key the vault of that file opens it with, from the vault metadata beside it and the password.
Result<DbKey> database_key_of(const stdfs::path& db_file) {
    auto config = vault::VaultConfig::deserialize(read_file(database::vault_meta_path(db_file.string())));
    if (!config) return fail("vault metadata: " + config.error());
    std::optional<vault::VaultMeta> meta;
    if (config->format >= 2) meta = vault::VaultMeta::from_config(*config);
    auto key = meta ? vault::unwrap_data_key(kPassword, *meta) : vault::legacy_v1_key(kPassword);
    if (!key) return fail("vault key: " + key.error());
    const auto material = vault::sqlcipher_key_from(*key);
    DbKey out{};
    std::copy_n(material.data(), out.size(), out.begin());
    return out;
}

// The row a pull stores for host i: synced, vault-protected, created when it was last changed.
Host pulled_row(int i) {
    Host row = WireHost::deserialize_value(host_record(i)).value().to_host();
    row.created_at = row.updated_at;
    row.vault_protected = true;
    row.sync_status = 0;
    return row;
}

// How the bare insert writes: a statement prepared per row, one prepared once, or one prepared once for the rows
// and one for their baselines.
enum class Insert { PerRow, PreparedOnce, WithBaselines };

// Milliseconds for N plain INSERTs of the pulled rows in one transaction, on a new file of the store's schema
// keyed with `key`: through the store's row writer, which prepares its statement for each row as the store's
// single writes do, or with one statement prepared once; with `baselines`, each row's baseline goes in first, as
// a pull writes it. Negative when anything failed.
double direct_insert_ms(const stdfs::path& file, const DbKey& key, const std::vector<Host>& rows,
                        const std::vector<std::string>& baselines, Insert how) {
    // Keyed before its first page is written, as the vault's own conversion leaves a file.
    auto db = std::make_shared<Database>(file.string(), sql::Connection{});
    if (auto keyed = apply_db_key(*db, key); !keyed) {
        std::fprintf(stderr, "direct: %s\n", keyed.error().message.c_str());
        return -1;
    }
    const auto insert = database::insert_sql<Host>("INSERT", "hosts");
    const auto t0 = Clock::now();
    auto st = db->with_connection([&](sql::Connection& conn) -> Status {
        auto tx = sql::Transaction::begin(conn);
        if (!tx) return fail(tx.error());
        sql::StatementCache cache(conn);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto& row = rows[i];
            if (how == Insert::WithBaselines) {
                auto b = sql::execute(cache, "INSERT INTO settings (key, value) VALUES (?1, ?2)",
                                      fmt::format("coverage_raw:hosts:{}", row.id), baselines.at(i));
                if (!b) return fail(b.error());
            }
            auto w = how == Insert::PerRow ? database::write_row(conn, insert, row)
                                           : database::write_row(cache, insert, row);
            if (!w) return fail(w.error());
        }
        return tx->commit();
    });
    const double ms = ms_since(t0);
    if (!st) {
        std::fprintf(stderr, "direct: %s\n", st.error().c_str());
        return -1;
    }
    return ms;
}

std::size_t sync_requests(DevService& svc) {
    std::size_t n = 0;
    for (const auto& r : svc.control_get("/requests"))
        if (r.value("path", "") == "/api/terminal/sync") ++n;
    return n;
}

std::vector<std::string> log_lines(const Device& d) {
    const auto text = read_log(d.home.path() / ".local/share/orvantix-terminal/logs/app.log");
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// A device's log lines that name `what`, whose times show where an operation spent them.
void print_log(const Device& d, std::string_view what) {
    for (const auto& line : log_lines(d))
        if (line.find(what) != std::string::npos) std::printf("  | %s\n", line.c_str());
}

// Seconds into the day of a log line ("[YYYY-MM-DD HH:MM:SS.mmm] ..."), or none.
std::optional<double> log_time(const std::string& line) {
    int h = 0, m = 0;
    double sec = 0;
    if (std::sscanf(line.c_str(), "[%*d-%*d-%*d %d:%d:%lf]", &h, &m, &sec) != 3) return std::nullopt;
    return h * 3600.0 + m * 60.0 + sec;
}

// Milliseconds from the last line naming `from` to the first later line naming `to`, by the device's own
// clock; negative when either is missing.
double logged_ms(const Device& d, std::string_view from, std::string_view to) {
    std::optional<double> start;
    for (const auto& line : log_lines(d)) {
        if (line.find(from) != std::string::npos) start = log_time(line);
        if (start && line.find(to) != std::string::npos)
            if (auto end = log_time(line)) return (*end - *start) * 1000;
    }
    return -1;
}

struct Round {
    // The whole `sync_pull` command; its record stage as the device logs it; the three bare inserts.
    double pull_ms = -1, stage_ms = -1, direct_ms = -1, prepared_ms = -1, baselines_ms = -1;
    // The sync requests the pull sent, and the pulling core's peak resident memory during it.
    std::size_t requests = 0;
    double peak_mb = -1;
};

// Starts a new peak of the process's resident memory (the kernel's high-water mark is reset).
void reset_peak(pid_t pid) { std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5"; }

// The process's peak resident memory in MiB since the last reset, or -1.
double peak_mb(pid_t pid) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::atof(line.c_str() + 6) / 1024.0;
    return -1;
}

// A new device pulls the account's hosts; then the same rows go straight into files under its key.
std::optional<Round> pull_round(DevService& svc, const InvokeDriver::Env& env, int hosts,
                                const std::vector<std::string>& baselines) {
    Device b{svc, env};
    if (!b.account) return std::nullopt;
    if (auto before = b.host_count(); before != 0) {
        std::fprintf(stderr, "the new device already lists %zu hosts\n", before);
        return std::nullopt;
    }
    Round r;
    svc.control("/requests/clear");
    reset_peak(b.harness.pid());
    auto t0 = Clock::now();
    auto pulled = b.harness.call("sync_pull", {{"authToken", ""}}, kLongCall);
    r.pull_ms = ms_since(t0);
    if (std::getenv("SYNC_BENCH_LOG")) {
        auto seconds = [](Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); };
        std::printf("  | pull span %.6f,%.6f\n", seconds(t0), seconds(Clock::now()));
    }
    r.peak_mb = peak_mb(b.harness.pid());
    r.requests = sync_requests(svc);
    if (!pulled.contains("ok")) {
        std::fprintf(stderr, "sync_pull: %s\n", json::compact(pulled).c_str());
        return std::nullopt;
    }
    if (auto after = b.host_count(); after != static_cast<std::size_t>(hosts)) {
        std::fprintf(stderr, "the pull left %zu hosts, expected %d\n", after, hosts);
        return std::nullopt;
    }
    r.stage_ms = logged_ms(b, "[Sync] pull_internal hosts:", "[Sync] pull ok");
    if (std::getenv("SYNC_BENCH_LOG")) print_log(b, "pull");
    auto file = b.database_file();
    if (!file) {
        std::fprintf(stderr, "no database file on the pulling device\n");
        return std::nullopt;
    }
    auto key = database_key_of(*file);
    if (!key) {
        std::fprintf(stderr, "%s\n", key.error().c_str());
        return std::nullopt;
    }
    std::vector<Host> rows;
    rows.reserve(static_cast<std::size_t>(hosts));
    for (int i = 0; i < hosts; ++i) rows.push_back(pulled_row(i));
    TempDir scratch;
    r.direct_ms = direct_insert_ms(scratch / "direct.db", *key, rows, baselines, Insert::PerRow);
    r.prepared_ms = direct_insert_ms(scratch / "prepared.db", *key, rows, baselines, Insert::PreparedOnce);
    r.baselines_ms = direct_insert_ms(scratch / "baselines.db", *key, rows, baselines, Insert::WithBaselines);
    if (r.direct_ms < 0 || r.prepared_ms < 0 || r.baselines_ms < 0) return std::nullopt;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const int hosts = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (hosts <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: sync_bench [hosts=10000] [pull rounds=3]\n");
        return 2;
    }
    TempDir dir;
    DevService svc{dir};
    auto env = svc.env();
    // Only the automatic sync's first cycle, at start: none of its later cycles falls inside a measurement.
    env["ORVTERMINAL_TEST_SYNC_INTERVAL_MS"] = "86400000";

    Device a{svc, env};
    if (!a.account) return 1;
    Value actions = Value::array();
    for (int i = 0; i < hosts; ++i)
        actions.push_back(Value{{"action", "upsert"}, {"type", "host"}, {"data", host_record(i)}});
    svc.control("/requests/clear");
    auto t0 = Clock::now();
    auto pushed = a.harness.call("sync_push", {{"actions", actions}, {"authToken", ""}}, kLongCall);
    const double push_ms = ms_since(t0);
    if (!pushed.contains("ok")) {
        std::fprintf(stderr, "sync_push: %s\n", json::compact(pushed).c_str());
        return 1;
    }
    const auto requests = sync_requests(svc);
    if (std::getenv("SYNC_BENCH_LOG")) print_log(a, "push");
    const auto held = svc.control_get("/state?account=acct-1001")["records"]["hosts"];
    std::printf("push: %d hosts in %.0f ms, %zu sync requests (service holds %zu hosts)\n", hosts, push_ms, requests,
                held.size());
    // Host i's baseline: its record as the service holds it and sends it.
    std::vector<std::string> baselines;
    for (int i = 0; i < hosts; ++i) {
        const auto id = host_record(i)["id"].get<std::string>();
        if (!held.contains(id)) {
            std::fprintf(stderr, "the service lacks %s\n", id.c_str());
            return 1;
        }
        baselines.push_back(json::compact(held[id]));
    }

    std::vector<double> pulls, stages, directs, prepared, with_baselines, peaks;
    for (int i = 0; i < rounds; ++i) {
        auto r = pull_round(svc, env, hosts, baselines);
        if (!r) return 1;
        pulls.push_back(r->pull_ms);
        stages.push_back(r->stage_ms);
        directs.push_back(r->direct_ms);
        prepared.push_back(r->prepared_ms);
        with_baselines.push_back(r->baselines_ms);
        peaks.push_back(r->peak_mb);
        std::printf(
            "round %d: pull %.0f ms (record stage %.0f ms, %zu sync requests, core peak %.0f MiB)  direct %.0f ms "
            "(prepared once %.0f ms, with baselines %.0f ms)  ratio with baselines/pull %.3f\n",
            i + 1, r->pull_ms, r->stage_ms, r->requests, r->peak_mb, r->direct_ms, r->prepared_ms, r->baselines_ms,
            r->baselines_ms / r->pull_ms);
    }
    const double pull = median(pulls), stage = median(stages), direct = median(directs), once = median(prepared);
    const double once_with = median(with_baselines);
    const double ratio = once_with / pull;
    std::printf(
        "medians: record stage %.0f ms; per-row statements %.0f ms, per-row/pull %.3f; prepared once %.0f ms, "
        "prepared once/pull %.3f; with baselines/record stage %.3f\n",
        stage, direct, direct / pull, once, once / pull, once_with / stage);
    std::printf(
        "pull ms %.0f  with baselines ms %.0f  ratio with baselines/pull %.3f (goal >= 0.5)  core peak %.0f MiB (goal "
        "<= 300)  push ms %.0f  requests %zu\n",
        pull, once_with, ratio, median(peaks), push_ms, requests);
    return ratio >= 0.5 ? 0 : 3;
}
