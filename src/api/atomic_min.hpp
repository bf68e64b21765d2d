// Lowering a shared value to a new one when that is smaller: the fetch-min
// that parallel loops use to share a bound or a smallest label.
#pragma once

#include <atomic>
#include <type_traits>

namespace api {

// Stores `value` into `slot` (a std::atomic or a std::atomic_ref) when it
// lies below the value held (relaxed ordering: the slot is only read for its
// value, never to publish other writes). A value that compares false with the
// held one (NaN) leaves it.
template <class Slot>
void atomic_fetch_min(Slot&& slot, typename std::remove_cvref_t<Slot>::value_type value) noexcept {
    using T = typename std::remove_cvref_t<Slot>::value_type;
    T seen = slot.load(std::memory_order_relaxed);
    while (value < seen && !slot.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

}  // namespace api
