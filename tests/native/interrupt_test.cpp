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

TEST(work_checks_ask_at_the_first_count_then_every_period_and_stay_stopped) {
    api::interrupt_setup();
    api::signal_check_thread = false;
    // (period, units counted per call, the call before which the flag is
    // set, the first call that answers stop): the first count asks at once,
    // later ones once a period of units has been counted since the last ask.
    struct Case {
        std::uint64_t period, units;
        int flag_before, first_stop;
    };
    const Case cases[] = {
        {4, 1, 0, 0},   // flag already set: the first count says stop
        {4, 1, 1, 4},   // asked at call 0, then at 4 (units 1..4 counted)
        {4, 1, 2, 4},
        {4, 3, 1, 2},   // 3 then 6 units since the ask at call 0
        {4, 4, 1, 1},   // a whole period per call: every call asks
        {1, 1, 3, 3},   // a period of one asks every time
    };
    for (const Case& c : cases) {
        api::interrupt_setup();
        api::WorkChecks checks(c.period);
        int first = -1;
        for (int call = 0; call < 8 && first < 0; ++call) {
            if (call == c.flag_before) api::interrupt_flag = 1;
            if (checks(c.units)) first = call;
        }
        EXPECT_EQ(first, c.first_stop);
        // Once stopped the checks say stop at once, with the interruption,
        // even after another call's set-up has cleared the flag.
        api::interrupt_setup();
        EXPECT(checks(0) && checks.stopped() && checks.error().has_value());
        EXPECT(checks.error()->message == "interrupted");
    }
    // No interruption: never a stop, no error.
    api::WorkChecks quiet(2);
    for (int call = 0; call < 10; ++call) EXPECT(!quiet(1));
    EXPECT(!quiet.stopped() && !quiet.error().has_value());
}

TEST(work_checks_by_row_and_over_a_shared_latch) {
    api::interrupt_setup();
    api::signal_check_thread = false;
    api::StopLatch latch;
    api::WorkChecks rows(latch, 4), mine(latch, 1000);
    api::interrupt_flag = 1;
    // By row: asked at rows 3, 7, ... only, so a loop of three rows never
    // asks.
    EXPECT(!rows.at(0) && !rows.at(1) && !rows.at(2) && !latch.stopped());
    EXPECT(rows.at(3) && latch.stopped());
    api::interrupt_setup();
    // A stop seen through the shared latch stops the other thread's checks
    // at their next count, before their period is up.
    EXPECT(mine.stopped() && mine(1) && mine.error()->message == "interrupted");
    EXPECT(rows.at(1) == false && rows.at(7));
}
