// A slot filled at most once; the first value stays and later ones are dropped.
#pragma once

#include <memory>
#include <mutex>

namespace orv {

template <typename T>
class OnceCell {
public:
    // True when this call filled the slot.
    bool set(std::shared_ptr<T> value) {
        std::lock_guard l(m_);
        if (value_) return false;
        value_ = std::move(value);
        return true;
    }
    std::shared_ptr<T> get() const {
        std::lock_guard l(m_);
        return value_;
    }
    bool is_set() const { return get() != nullptr; }

private:
    mutable std::mutex m_;
    std::shared_ptr<T> value_;
};

}  // namespace orv
