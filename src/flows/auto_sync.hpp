// The automatic sync: once at start and then every 120 s it re-pushes the pending hosts, drains the queued
// registry edits, pushes the note queue and pulls when nothing local is pending. One task for the life of the
// process; cycles never overlap.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_state/app_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "services/sync/sync_error.hpp"
#include "services/sync_wire/sync_wire_action.hpp"

namespace orv::auto_sync {

inline constexpr std::string_view kLogTarget = "auto_sync";
inline constexpr std::chrono::seconds kInterval{120};

// The operations one cycle calls, in the order it calls them.
struct CycleOps {
    std::function<bool()> signed_in;
    std::function<std::string()> token;
    std::function<rt::Task<SyncStatus>()> probe;
    std::function<rt::Task<SyncStatus>()> gate;
    std::function<Result<std::vector<Host>>()> pending_hosts;
    std::function<rt::Task<SyncStatus>(SyncAction, std::string)> push;
    std::function<Status(const Host&)> settle;
    std::function<rt::Task<Status>()> drain_queues;
    std::function<rt::Task<SyncStatus>(std::string)> sync_notes;
    std::function<std::uint64_t()> pending_count;
    std::function<rt::Task<SyncStatus>(std::string)> pull;
    std::function<Result<std::map<std::string, std::string>>()> user_settings;
    std::function<void(std::string_view, const json::Value&)> emit;
};

CycleOps default_ops(std::shared_ptr<SyncService> sync);

// One cycle; the error text that ended it, if any (already logged).
rt::Task<std::optional<std::string>> run_cycle(const CycleOps& ops);

// The first cycle at once, then one every `interval` on the monotonic clock; an overrun is followed at once.
rt::Task<void> run(CycleOps ops, rt::Duration interval);

// The interval: ORVTERMINAL_TEST_SYNC_INTERVAL_MS (tests only) when set to a positive number, else 120 s.
rt::Duration interval_from_env();

// Spawns the task once per process; later calls do nothing.
void start(const AppState& state);

// One cycle now, after the one that runs (cycles never overlap): a sign-in or an unlock learns the account's
// vault and records at once rather than at the next interval.
void run_soon(const AppState& state);

// Whether the last cycle ended because the vault was locked (its pull is still owed), and takes that note: true
// once per such cycle.
bool take_pull_waiting_for_key();

// After an unlock: the cycle runs now when the last one was left for the vault key, so the records and the sync
// line are current at once rather than at the next interval; whether it was asked for.
bool run_if_waiting_for_key(const AppState& state);

// One cycle after the one that runs, awaited.
rt::Task<void> run_now(const AppState& state);

}  // namespace orv::auto_sync
