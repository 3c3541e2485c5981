// Seal and open throughput of vault values, and the cost of an unlock derivation next to the raw libargon2
// call with the same parameters. After the benchmarks it measures both again, interleaved, and exits non-zero
// when the unlock derivation costs more than 1.1 times the raw call (process CPU time, which other load on
// the machine does not inflate; wall time is printed beside it).
#include <argon2.h>
#include <benchmark/benchmark.h>

#include <time.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

#include "services/vault_crypto/vault_crypto.hpp"

namespace {

using namespace orv::vault;

// Limit on unlock CPU time over raw Argon2id CPU time; main compares against it and turns the
// result into the exit code.
constexpr double kMaxRatio = 1.10;
// Every derivation here uses this password, the raw call included, so the compared sides hash the
// same input.
constexpr std::string_view kPassword = "Bench-Password-2024";

// Built once and shared, so sealing and opening get the same context and the timed loops don't pay
// for building it.
const FieldContext& bench_ctx() {
    static const FieldContext ctx{"hosts", "host-1", {PathSegment::key("ssh_config"), PathSegment::key("password")}};
    return ctx;
}

// The random key is made on the first call and kept for the process, so a value sealed in a
// benchmark's setup can be opened in its loop.
const VaultKey& v2_key() {
    static const VaultKey key = [] {
        Key32 k;
        random_fill(k.data(), k.size());
        return VaultKey::format2(new_uuid_v4(), std::move(k));
    }();
    return key;
}

const VaultKey& v1_key() {
    static const VaultKey key = [] {
        Key32 k;
        random_fill(k.data(), k.size());
        return VaultKey::format1(std::move(k));
    }();
    return key;
}

// A new vault's metadata: 64 MiB, 3 passes, 4 lanes.
const VaultMeta& new_vault_meta() {
    // Creating the metadata derives a key itself. The callers fetch it before they start timing,
    // so that cost stays out of their figures.
    static const VaultMeta meta = create_vault_meta(kPassword)->first;
    return meta;
}

void BM_SealCurrent(benchmark::State& state) {
    const std::string value(static_cast<std::size_t>(state.range(0)), 'v');
    for (auto _ : state) benchmark::DoNotOptimize(encrypt_field(v2_key(), value, bench_ctx()));
    // Counts plaintext bytes, as the open benchmarks do, so the rates compare directly: 1,000
    // iterations at 16,380 bytes report 16,380,000 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SealCurrent)->Arg(16)->Arg(252)->Arg(1020)->Arg(4092)->Arg(16380);

void BM_OpenCurrent(benchmark::State& state) {
    // Sealed once before the loop, so only opening is timed.
    const std::string sealed =
        *encrypt_field(v2_key(), std::string(static_cast<std::size_t>(state.range(0)), 'v'), bench_ctx());
    for (auto _ : state) benchmark::DoNotOptimize(decrypt_field(v2_key(), sealed, bench_ctx()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenCurrent)->Arg(16)->Arg(252)->Arg(1020)->Arg(4092)->Arg(16380);

void BM_SealLegacy(benchmark::State& state) {
    const std::string value(static_cast<std::size_t>(state.range(0)), 'v');
    for (auto _ : state) benchmark::DoNotOptimize(encrypt_field(v1_key(), value, bench_ctx()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SealLegacy)->Arg(16)->Arg(16380);

void BM_OpenLegacy(benchmark::State& state) {
    const std::string sealed =
        *encrypt_field(v1_key(), std::string(static_cast<std::size_t>(state.range(0)), 'v'), bench_ctx());
    for (auto _ : state) benchmark::DoNotOptimize(decrypt_field(v1_key(), sealed, bench_ctx()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenLegacy)->Arg(16)->Arg(16380);

// The baseline: it takes passes, memory and lanes from the same metadata as the unlock, so both
// sides do equal Argon2 work. A failed call aborts, because one that returned early would make the
// baseline look too cheap.
void raw_argon2(const VaultMeta& meta, const std::vector<std::uint8_t>& salt) {
    std::uint8_t out[32];
    if (argon2id_hash_raw(meta.kdf->t, meta.kdf->m_kib, meta.kdf->p, kPassword.data(), kPassword.size(), salt.data(),
                          salt.size(), out, sizeof out) != ARGON2_OK)
        std::abort();
    benchmark::DoNotOptimize(out);
}

// The whole unlock derivation: parameter checks, Argon2id, unwrapping the data key.
void BM_UnlockDerivation(benchmark::State& state) {
    const VaultMeta& meta = new_vault_meta();
    for (auto _ : state) {
        auto key = unwrap_data_key(kPassword, meta);
        if (!key) state.SkipWithError("unwrap failed");
        benchmark::DoNotOptimize(key);
    }
}
// Real time is used because Argon2's lanes may run on other threads, which the library's default
// CPU time of the main thread would leave out.
BENCHMARK(BM_UnlockDerivation)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_RawArgon2id(benchmark::State& state) {
    const VaultMeta& meta = new_vault_meta();
    // Decoded outside the loop, since the baseline is meant to hold nothing but the hash.
    const auto salt = *base64_decode(meta.kdf->salt);
    for (auto _ : state) raw_argon2(meta, salt);
}
BENCHMARK(BM_RawArgon2id)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_Format1Key(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(legacy_v1_key(kPassword));
}
BENCHMARK(BM_Format1Key)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// CPU time of the whole process, Argon2's lane threads included.
double process_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    // Joins the two parts into seconds: 1 s and 500,000,000 ns give 1.5.
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Keeps the smallest times seen over several runs. The huge starting values make the first run
// replace them.
struct Cost {
    double wall = 1e9;  // seconds, best run
    double cpu = 1e9;
    void take(const std::function<void()>& fn) {
        const auto w0 = std::chrono::steady_clock::now();
        const double c0 = process_cpu_seconds();
        fn();
        // The two minima are kept independently, so the best CPU time and the best wall time may
        // come from different runs.
        cpu = std::min(cpu, process_cpu_seconds() - c0);
        wall = std::min(wall, std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count());
    }
};

// Best of interleaved runs in alternating order: the least disturbed measurement of each side.
std::pair<Cost, Cost> unlock_and_raw_costs(int rounds) {
    const VaultMeta& meta = new_vault_meta();
    const auto salt = *base64_decode(meta.kdf->salt);
    Cost ours, raw;
    auto run_ours = [&] { benchmark::DoNotOptimize(unwrap_data_key(kPassword, meta)); };
    auto run_raw = [&] { raw_argon2(meta, salt); };
    for (int i = 0; i < rounds; ++i) {
        // Swapping the order spreads warm-up and frequency effects over both sides. With 11
        // rounds, ours goes first in six and raw in five.
        if (i % 2 == 0) {
            ours.take(run_ours);
            raw.take(run_raw);
        } else {
            raw.take(run_raw);
            ours.take(run_ours);
        }
    }
    return {ours, raw};
}

}  // namespace

int main(int argc, char** argv) {
    // Initialize removes the flags it knows from argv, so whatever the next check finds is a
    // mistyped or foreign argument.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const auto [ours, raw] = unlock_and_raw_costs(11);
    const double cpu_ratio = ours.cpu / raw.cpu;
    std::printf("unlock derivation: %.2f ms wall, %.2f ms CPU; raw argon2id: %.2f ms wall, %.2f ms CPU\n",
                ours.wall * 1e3, ours.cpu * 1e3, raw.wall * 1e3, raw.cpu * 1e3);
    std::printf("unlock derivation / raw argon2id: CPU %.3f, wall %.3f (limit %.2f on CPU): %s\n", cpu_ratio,
                ours.wall / raw.wall, kMaxRatio, cpu_ratio <= kMaxRatio ? "ok" : "TOO SLOW");
    // Only CPU time decides: 52 ms against 50 ms is 1.04 and exits 0, while 56 ms against 50 ms is
    // 1.12 and exits 1.
    return cpu_ratio <= kMaxRatio ? 0 : 1;
}
