#include "framework/main_thread.hpp"

#include <glib.h>

#include <deque>
#include <mutex>

namespace orv::framework {

namespace {

std::mutex g_m;
std::deque<std::function<void()>> g_queue;
bool g_scheduled = false;

gboolean drain(gpointer) {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard l(g_m);
        batch.swap(g_queue);
        g_scheduled = false;
    }
    for (auto& fn : batch) fn();
    return G_SOURCE_REMOVE;
}

}  // namespace

void post_to_main(std::function<void()> fn) {
    std::lock_guard l(g_m);
    g_queue.push_back(std::move(fn));
    if (!g_scheduled) {
        g_scheduled = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
    }
}

}  // namespace orv::framework
