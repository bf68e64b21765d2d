/*
 * Polls for interrupts: both check functions test a shared flag first, then may ask the registered
 * checker, whose text, if any, means stop. interrupt_setup clears the flag and the throttle time.
 */
#include "api/interrupt.hpp"

#include <ctime>

namespace api {

namespace {
std::atomic<SignalChecker> signal_checker{nullptr};
}

void interrupt_setup() noexcept {
    interrupt_flag.store(0, std::memory_order_relaxed);
    last_signal_check_ms.store(0, std::memory_order_relaxed);
}

void set_signal_checker(SignalChecker checker) noexcept {
    signal_checker.store(checker, std::memory_order_relaxed);
}

std::uint64_t wall_clock_ms() noexcept {
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

// Runs the checker without throttling and leaves the flag unset, so a text it returns reaches only
// this caller.
std::optional<std::string> check_signals_with_gil() {
    if (interrupt_requested()) return std::string("interrupted");
    SignalChecker checker = signal_checker.load(std::memory_order_relaxed);
    if (checker == nullptr) return std::nullopt;
    return checker();
}

std::optional<std::string> check_interrupted() {
    if (interrupt_requested()) return std::string("interrupted");
    if (!signal_check_thread) return std::nullopt;
    std::uint64_t now = wall_clock_ms();
    std::uint64_t last = last_signal_check_ms.load(std::memory_order_relaxed);
    // A clock set back gives 0 instead of wrapping around. With last at 1000, 1049 returns early
    // and 1050 goes on to the checker.
    std::uint64_t elapsed = now > last ? now - last : 0;
    if (elapsed <= 49) return std::nullopt;
    last_signal_check_ms.store(now, std::memory_order_relaxed);
    SignalChecker checker = signal_checker.load(std::memory_order_relaxed);
    if (checker == nullptr) return std::nullopt;
    auto text = checker();
    if (text) {
        // Later polls then stop at the flag test, without running the checker again.
        interrupt_flag.store(1, std::memory_order_relaxed);
        if (std::atomic<bool>* token = signal_check_token) token->store(true, std::memory_order_relaxed);
    }
    return text;
}

}  // namespace api
