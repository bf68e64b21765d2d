// Lowering a shared value to a new one when that is smaller: the fetch-min
// that parallel loops use to share a bound or a smallest label.
#pragma once

#include <atomic>

namespace api {

// Stores `value` into `slot` when it lies below the value held (relaxed
// ordering: the slot is only read for its value, never to publish other
// writes). A value that compares false with the held one (NaN) leaves it.
template <class T>
void atomic_fetch_min(std::atomic<T>& slot, T value) noexcept {
    T seen = slot.load(std::memory_order_relaxed);
    while (value < seen && !slot.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

}  // namespace api
