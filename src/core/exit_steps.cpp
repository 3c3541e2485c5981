#include "core/exit_steps.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/runtime.hpp"
#include "filelog/log.hpp"

namespace orv {
namespace {

std::mutex g_steps_m;
std::vector<void (*)()>& steps() {
    static std::vector<void (*)()> all;
    return all;
}

}  // namespace

void add_exit_step(void (*step)()) {
    std::lock_guard l(g_steps_m);
    steps().push_back(step);
}

bool end_work_for_exit(std::chrono::milliseconds limit) {
    std::vector<void (*)()> run;
    {
        std::lock_guard l(g_steps_m);
        run.swap(steps());
    }
    for (auto step : run) step();
    if (rt::end_for_exit(limit)) return true;
    log::warn("[Main] work still running {} ms after the exit; ending without the global teardown", limit.count());
    return false;
}

void end_without_teardown(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

}  // namespace orv
