// The value of an optional field of a result object, or null for none: the results write every key.
#pragma once

#include <optional>

#include "core/json.hpp"

namespace orv::vscode {

template <typename T>
json::Ordered or_null(const std::optional<T>& v) {
    return v ? json::Ordered(*v) : json::Ordered(nullptr);
}

}  // namespace orv::vscode
