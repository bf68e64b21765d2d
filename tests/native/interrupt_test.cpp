#include <atomic>
#include <string>

#include "api/interrupt.hpp"
#include "harness.hpp"

namespace {

int checker_calls = 0;
std::optional<std::string> fake_signal() {
    ++checker_calls;
    return std::string("KeyboardInterrupt: ");
}

}  // namespace

TEST(interrupt_checks_follow_flag_token_and_mark) {
    api::interrupt_setup();
    api::signal_check_thread = false;
    api::set_signal_checker(&fake_signal);
    checker_calls = 0;

    // Unmarked thread: only the flag counts.
    EXPECT(!api::check_interrupted().has_value());
    EXPECT_EQ(checker_calls, 0);
    api::interrupt_flag = 1;
    EXPECT(api::check_interrupted() == std::optional<std::string>("interrupted"));
    EXPECT(api::check_signals_with_gil() == std::optional<std::string>("interrupted"));
    EXPECT_EQ(checker_calls, 0);

    // A set-up clears the flag; a marked thread's first check asks for
    // signals at once, sets the flag and the call's token and returns the
    // exception's text. The mark ends with its scope.
    api::interrupt_setup();
    std::atomic<bool> own{false};
    {
        api::SignalCheckScope mark(&own);
        EXPECT(api::check_interrupted() == std::optional<std::string>("KeyboardInterrupt: "));
        EXPECT_EQ(checker_calls, 1);
        EXPECT_EQ(api::interrupt_flag.load(), 1);
        EXPECT(own.load());
        EXPECT(api::check_interrupted() == std::optional<std::string>("interrupted"));
        EXPECT_EQ(checker_calls, 1);
    }
    EXPECT(!api::signal_check_thread);
    EXPECT(api::signal_check_token == nullptr);

    // Signals are asked at most once per 50 ms.
    api::interrupt_setup();
    {
        api::SignalCheckScope mark(nullptr);
        api::set_signal_checker(nullptr);
        EXPECT(!api::check_interrupted().has_value());
        api::set_signal_checker(&fake_signal);
        checker_calls = 0;
        EXPECT(!api::check_interrupted().has_value());  // within 50 ms of the last check
        EXPECT_EQ(checker_calls, 0);
    }

    // A run's own token stops it even after another set-up cleared the flag.
    std::atomic<bool> token{false};
    {
        api::CancelScope scope(&token);
        api::interrupt_setup();
        api::signal_check_thread = false;
        EXPECT(!api::check_interrupted().has_value());
        token = true;
        EXPECT(api::check_interrupted() == std::optional<std::string>("interrupted"));
    }
    EXPECT(!api::check_interrupted().has_value());
    api::set_signal_checker(nullptr);
    api::interrupt_setup();
    api::signal_check_thread = false;
}

TEST(a_stop_latch_keeps_the_first_interruption) {
    api::interrupt_setup();
    api::signal_check_thread = false;
    api::StopLatch latch;
    EXPECT(!latch.stop() && !latch.stopped() && !latch.error().has_value());
    api::interrupt_flag = 1;
    EXPECT(latch.stop() && latch.stopped());
    // Another call's set-up clears the flag: the latch still says stop, so
    // a computation cut short is never taken for a finished one.
    api::interrupt_setup();
    EXPECT(latch.stop() && latch.error().has_value() && latch.error()->message == "interrupted");
}
