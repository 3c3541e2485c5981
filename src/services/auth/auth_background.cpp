#include "services/auth/auth_background.hpp"

#include <atomic>
#include <thread>

namespace orv::auth {

namespace {

std::atomic<std::size_t> g_running{0};

struct Running {
    ~Running() { g_running.fetch_sub(1); }
};

rt::Task<void> counted(rt::Task<void> task) {
    Running running;
    co_await std::move(task);
}

}  // namespace

void spawn_background(rt::Task<void> task) {
    g_running.fetch_add(1);
    rt::spawn(counted(std::move(task)));
}

std::size_t background_tasks() { return g_running.load(); }

bool wait_background_idle(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (g_running.load() != 0) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace orv::auth
