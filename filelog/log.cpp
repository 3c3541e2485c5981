/*
 * Routes records to an override sink while one is in place, otherwise to the process sink, after a
 * check against the threshold kept for that sink. Both sinks are borrowed raw pointers, so a sink
 * must outlive its registration. Both enabled and write load the override twice: once without the
 * lock, which spares the ordinary path any locking, then again under the shared lock, because it
 * may have gone in between.
 */
#include "filelog/log.hpp"

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace orv::log {
namespace {
std::atomic<Sink*> g_sink{nullptr};
std::atomic<Sink*> g_override{nullptr};
// Held shared while an override sink is in use and exclusively while one is put in place or taken away, so a
// line logged from another thread never reaches a sink that has just been removed (and freed).
std::shared_mutex g_override_m;
std::atomic<int> g_max_level{static_cast<int>(Level::Off)};
std::atomic<int> g_override_level{static_cast<int>(Level::Off)};
}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
        case Level::Off:
            break;
    }
    return "OFF";
}

bool set_sink(Sink* sink) {
    Sink* expected = nullptr;
    // Only a null slot is filled, so a second registration leaves the first sink in place and
    // returns false.
    return g_sink.compare_exchange_strong(expected, sink);
}

void set_max_level(Level level) { g_max_level.store(static_cast<int>(level)); }

Level max_level() {
    if (g_override.load()) return static_cast<Level>(g_override_level.load());
    return static_cast<Level>(g_max_level.load());
}

bool enabled(Level level) {
    // Off is 0 and would pass the threshold tests below, for example 0 <= 3 at Info.
    if (level == Level::Off) return false;
    if (g_override.load()) {
        std::shared_lock l(g_override_m);
        if (auto* o = g_override.load())
            return o->enabled(level) && level <= static_cast<Level>(g_override_level.load());
    }
    auto* s = g_sink.load();
    return s && static_cast<int>(level) <= g_max_level.load() && s->enabled(level);
}

void write(Level level, std::string_view target, std::string_view message) {
    Record r{level, target, message};
    if (g_override.load()) {
        std::shared_lock l(g_override_m);
        if (auto* o = g_override.load()) {
            // A record too detailed for the override is dropped; it does not fall through to the
            // process sink.
            if (level <= static_cast<Level>(g_override_level.load())) o->log(r);
            return;
        }
    }
    if (auto* s = g_sink.load(); s && static_cast<int>(level) <= g_max_level.load()) s->log(r);
}

ScopedOverride::ScopedOverride(Sink* sink, Level level) {
    std::unique_lock l(g_override_m);
    previous_ = g_override.exchange(sink);
    previous_level_ = static_cast<Level>(g_override_level.exchange(static_cast<int>(level)));
}

// Puts back the sink and level found at construction, so nested overrides must end in reverse
// order.
ScopedOverride::~ScopedOverride() {
    std::unique_lock l(g_override_m);
    g_override.store(previous_);
    g_override_level.store(static_cast<int>(previous_level_));
}

}  // namespace orv::log
