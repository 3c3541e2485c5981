// Reading the harness's answers in end-to-end tests, and waiting for what happens in the background.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "core/json.hpp"

namespace orv::testing {

// The "ok" member of an answer; a failed expectation when the call did not succeed.
inline json::Value ok(const json::Value& answer) {
    EXPECT_TRUE(answer.contains("ok")) << answer;
    return answer.value("ok", json::Value());
}

// The "err" text of an answer; a failed expectation when the call succeeded.
inline std::string err(const json::Value& answer) {
    EXPECT_TRUE(answer.contains("err")) << answer;
    return answer.contains("err") ? answer["err"].get<std::string>() : std::string();
}

// Polls `done` until it holds or `limit` has passed; its last answer.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// A call that succeeded with no value. Reading "ok" of an error answer gives null too, so the answer's
// kind is checked first.
inline ::testing::AssertionResult answer_ok_format(const char* expr, const json::Value& answer) {
    if (answer.contains("ok") && answer["ok"].is_null()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << expr << " answered " << answer;
}

}  // namespace orv::testing

#define EXPECT_ANSWER_OK(...) EXPECT_PRED_FORMAT1(::orv::testing::answer_ok_format, (__VA_ARGS__))
#define ASSERT_ANSWER_OK(...) ASSERT_PRED_FORMAT1(::orv::testing::answer_ok_format, (__VA_ARGS__))
