// Helpers shared by the database's own source files only.
#pragma once

#include <utility>

#include "core/result.hpp"

// Evaluates a Result-returning expression; on failure returns its error from the enclosing function,
// otherwise binds the value to `var`.
#define ORV_DB_TRY(var, expr)                                                 \
    auto var##_result_ = (expr);                                              \
    if (!var##_result_) return ::orv::fail(std::move(var##_result_.error())); \
    auto var = std::move(*var##_result_)

// The same for a Status.
#define ORV_DB_CHECK(expr)                                                       \
    do {                                                                         \
        if (auto st_ = (expr); !st_) return ::orv::fail(std::move(st_.error())); \
    } while (0)
