// The parallel loop of the per-row and per-point searches: the rows go to
// the current pool as one range that the pool splits down to single rows;
// each piece of the range gets its own scratch (heaps, stacks, buffers), so a
// row allocates nothing the previous row of its piece already had.
#pragma once


#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include "api/interrupt.hpp"
#include "api/parallel.hpp"
#include "api/result.hpp"

namespace search {

// The interruption checks of one row of such a loop: before its search the
// flag (or the run's token) alone, so that no row starts after an
// interruption; after it check_interrupted, which on the thread that
// watches the interpreter's signals also polls them.
inline std::optional<api::Error> interrupted_row() {
    if (api::interrupt_requested()) return api::Error::interrupted();
    return std::nullopt;
}

inline std::optional<api::Error> interrupted_after_row() {
    if (auto text = api::check_interrupted()) return api::Error::runtime(*text);
    return std::nullopt;
}

// Calls row(i, scratch) for every i in [0, n). A row that returns an error
// stops the loop: rows not yet begun are skipped, and the first error that
// is stored is returned (later ones are dropped). Exceptions of a row (failed
// checks, bad_alloc) are raised again on the calling thread.
template <class Scratch, class Row>
std::optional<api::Error> for_each_row(std::size_t n, Row&& row) {
    if (n == 0) return std::nullopt;
    std::atomic<bool> stop{false};
    std::mutex slot_mutex;
    std::optional<api::Error> first;
    const auto* token = api::current_cancel;
    auto piece = [&](std::size_t begin, std::size_t end) {
        api::CancelScope scope(token);
        Scratch scratch;
        for (std::size_t i = begin; i != end; ++i) {
            if (stop.load(std::memory_order_relaxed)) return;
            std::optional<api::Error> e = row(i, scratch);
            if (!e) continue;
            if (slot_mutex.try_lock()) {
                if (!first) first = std::move(e);
                slot_mutex.unlock();
            }
            stop.store(true, std::memory_order_relaxed);
            return;
        }
    };
    if (n == 1) {
        piece(0, 1);
    } else {
        api::parallel::for_each_range(n, piece);
    }
    return first;
}

}  // namespace search
