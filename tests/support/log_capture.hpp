// Captures log lines for assertions, instead of the process logger.
#pragma once

#include <charconv>
#include <cstdint>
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

    // How many occurrences the lines holding `needle` stand for: a line ending in " repeated:<n>" (a repeated
    // line's count) stands for n, any other for one.
    std::uint64_t occurrences(const std::string& needle) const {
        constexpr std::string_view kSuffix = " repeated:";
        std::lock_guard l(m_);
        std::uint64_t n = 0;
        for (const auto& line : lines_) {
            if (line.find(needle) == std::string::npos) continue;
            auto at = line.rfind(kSuffix);
            std::uint64_t count = 0;
            const char* end = line.data() + line.size();
            if (at == std::string::npos || std::from_chars(line.data() + at + kSuffix.size(), end, count).ptr != end)
                count = 1;
            n += count;
        }
        return n;
    }

private:
    mutable std::mutex m_;
    std::vector<std::string> lines_;
    log::ScopedOverride override_;
};

}  // namespace orv::testing
