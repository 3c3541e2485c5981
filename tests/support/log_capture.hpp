// Captures log lines for assertions, instead of the process logger.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "filelog/log.hpp"

namespace orv::testing {

class LogCapture : public log::Sink {
public:
    explicit LogCapture(log::Level level = log::Level::Trace) : override_(this, level) {}

    bool enabled(log::Level) const override { return true; }
    void log(const log::Record& r) override {
        std::lock_guard l(m_);
        lines_.emplace_back(std::string(log::level_name(r.level)) + " " + std::string(r.message));
    }
    // Every line as "LEVEL message".
    std::vector<std::string> lines() const {
        std::lock_guard l(m_);
        return lines_;
    }
    bool contains(const std::string& needle) const {
        std::lock_guard l(m_);
        for (const auto& line : lines_)
            if (line.find(needle) != std::string::npos) return true;
        return false;
    }
    std::size_t count(const std::string& needle) const {
        std::lock_guard l(m_);
        std::size_t n = 0;
        for (const auto& line : lines_)
            if (line.find(needle) != std::string::npos) ++n;
        return n;
    }

private:
    mutable std::mutex m_;
    std::vector<std::string> lines_;
    log::ScopedOverride override_;
};

}  // namespace orv::testing
