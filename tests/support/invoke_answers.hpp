// Reading orvterm_invoke answers in end-to-end tests: the value of a success, the text of a failure (each
// checked to be what the test expects), and waiting for a condition the program reaches in the background.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "core/json.hpp"

namespace orv::testing {

// The answer's "ok" value; a failure is reported and gives null.
inline json::Value ok(const json::Value& answer) {
    EXPECT_TRUE(answer.contains("ok")) << answer;
    return answer.value("ok", json::Value());
}

// The answer's error text; a success is reported and gives the empty text.
inline std::string err(const json::Value& answer) {
    EXPECT_TRUE(answer.contains("err")) << answer;
    return answer.contains("err") ? answer["err"].get<std::string>() : std::string();
}

// Asks `done` every 20 ms until it holds or `limit` has passed; the last answer.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

}  // namespace orv::testing
