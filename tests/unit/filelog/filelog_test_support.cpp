#include "filelog_test_support.hpp"

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <fstream>

#include "support/temp_dir.hpp"

namespace filelog_test {
namespace {
// Before main and before any thread: local time is UTC for the whole binary.
const bool kUtc = [] {
    setenv("TZ", "UTC", 1);
    tzset();
    return true;
}();
}  // namespace

system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms) {
    using namespace std::chrono;
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

FakeClock::FakeClock(system_clock::time_point wall)
    : owner_(std::this_thread::get_id()),
      wall_(wall),
      mono_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1)) {}

system_clock::time_point FakeClock::wall() const {
    std::unique_lock l(m_);
    if (gate_closed_ && std::this_thread::get_id() != owner_) {
        ++held_;
        cv_.notify_all();
        cv_.wait(l, [&] { return !gate_closed_; });
        --held_;
    }
    return wall_;
}

std::chrono::steady_clock::time_point FakeClock::monotonic() const {
    std::lock_guard l(m_);
    return mono_;
}

void FakeClock::set_wall(system_clock::time_point t) {
    std::lock_guard l(m_);
    wall_ = t;
}

void FakeClock::advance_monotonic(std::chrono::steady_clock::duration d) {
    std::lock_guard l(m_);
    mono_ += d;
}

void FakeClock::close_gate() {
    std::lock_guard l(m_);
    gate_closed_ = true;
}

void FakeClock::open_gate() {
    {
        std::lock_guard l(m_);
        gate_closed_ = false;
    }
    cv_.notify_all();
}

bool FakeClock::wait_held(std::chrono::milliseconds timeout) const {
    std::unique_lock l(m_);
    return cv_.wait_for(l, timeout, [&] { return held_ > 0; });
}

bool wait_for_content(const std::filesystem::path& path, const std::string& needle, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (orv::testing::read_file(path).find(needle) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::vector<std::string> file_lines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> dir_names(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace filelog_test
