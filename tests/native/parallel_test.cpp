/*
 * Exercises the loop helpers of api::parallel: where they cut the work, in which order results
 * return, how failures and cancellation cross threads, and which pool a task believes it works
 * for. Tests that depend on a pool size wrap their calls in with_pool, and the other loops run on
 * the shared pool. Tasks write to atomics or to slots of their own, and the expectations are
 * evaluated on the calling thread once the loop has returned.
 */
#include <atomic>
#include <cstdlib>
#include <numeric>
#include <thread>
#include <vector>

#include "api/parallel.hpp"
#include "api/private_pool.hpp"
#include "api/settings.hpp"
#include "harness.hpp"

namespace par = api::parallel;

namespace {

// Runs fn inside a private pool of `threads` threads, so that the current
// pool size seen by the maps is `threads`.
template <class F>
auto with_pool(int threads, F&& fn) {
    par::PrivatePool pool(static_cast<std::size_t>(threads));
    return pool.run(std::forward<F>(fn));
}

struct Chunk {
    std::size_t start, len;
};

}  // namespace

TEST(chunk_layout_follows_pool_size) {
    struct Case {
        std::size_t n;
        int threads;
        std::vector<std::size_t> starts, lens;
    };
    // The chunk length is n / threads rounded up, and the last chunk takes the rest: 10 items on 4
    // threads give 3, 3, 3, 1. Rounding up can leave fewer chunks than threads, as 9 items on 4
    // threads fill only three.
    const Case cases[] = {
        {10, 4, {0, 3, 6, 9}, {3, 3, 3, 1}},
        {9, 4, {0, 3, 6}, {3, 3, 3}},
        {3, 8, {0, 1, 2}, {1, 1, 1}},
        {7, 1, {0}, {7}},
        {0, 4, {}, {}},
    };
    for (const auto& c : cases) {
        std::vector<int> items(c.n);
        auto chunks = with_pool(c.threads, [&] {
            return par::collect_chunks(std::span<int>(items), [](std::size_t start, std::span<int> chunk) {
                return Chunk{start, chunk.size()};
            });
        });
        EXPECT_EQ(chunks.size(), c.starts.size());
        for (std::size_t k = 0; k < chunks.size() && k < c.starts.size(); ++k) {
            EXPECT_EQ(chunks[k].start, c.starts[k]);
            EXPECT_EQ(chunks[k].len, c.lens[k]);
        }
    }
}

// The pieces of for_each_piece and the shares of for_each_share: where each
// begins and ends, whatever the pool size (results such as ordered sums
// depend on these cuts).
TEST(fixed_pieces_and_equal_shares_cut_where_they_say) {
    struct Case {
        bool shares;  // for_each_share(n, cut) rather than for_each_piece(n, cut)
        std::size_t n, cut;
        std::vector<std::size_t> begins, ends;
    };
    // Pieces have the fixed length `cut` with a shorter last one. Share k runs from k * n / cut to
    // (k + 1) * n / cut, both rounded down, so 10 in 4 shares begins at 0, 2, 5 and 7. With fewer
    // items than shares some are empty but still get their call: 3 in 4 starts with 0 to 0. Zero
    // shares act as one.
    const Case cases[] = {
        {false, 10, 4, {0, 4, 8}, {4, 8, 10}},
        {false, 8, 4, {0, 4}, {4, 8}},
        {false, 3, 4, {0}, {3}},
        {false, 0, 4, {}, {}},
        {true, 10, 4, {0, 2, 5, 7}, {2, 5, 7, 10}},
        {true, 3, 4, {0, 0, 1, 2}, {0, 1, 2, 3}},
        {true, 7, 1, {0}, {7}},
        {true, 7, 0, {0}, {7}},
    };
    for (const auto& c : cases) {
        for (int threads : {1, 3}) {
            const std::size_t count = c.begins.size();
            // The filler 99 lies beyond every boundary in the table, so a slot that no call wrote
            // cannot pass for a right answer.
            std::vector<std::size_t> begins(count, 99), ends(count, 99), calls(count, 0);
            std::atomic<std::size_t> total{0};
            with_pool(threads, [&] {
                if (c.shares) {
                    par::for_each_share(c.n, c.cut, [&](std::size_t k, std::size_t begin, std::size_t end) {
                        // Counted before the range check below, so that surplus calls with an
                        // index past the table still show up in the total.
                        total.fetch_add(1);
                        if (k >= count) return;
                        begins[k] = begin;
                        ends[k] = end;
                        ++calls[k];
                    });
                } else {
                    par::for_each_piece(c.n, c.cut, [&](std::size_t begin, std::size_t end) {
                        total.fetch_add(1);
                        // A piece is not told its number, but pieces start at multiples of `cut`:
                        // one that begins at 8 with a cut of 4 is number 2.
                        const std::size_t k = begin / c.cut;
                        if (k >= count) return;
                        begins[k] = begin;
                        ends[k] = end;
                        ++calls[k];
                    });
                }
            });
            EXPECT_EQ(total.load(), count);
            EXPECT(begins == c.begins);
            EXPECT(ends == c.ends);
            EXPECT(calls == std::vector<std::size_t>(count, 1));
        }
    }
}

TEST(chunks_may_update_their_items_and_results_keep_chunk_order) {
    std::vector<int> items(1000);
    std::iota(items.begin(), items.end(), 0);
    auto sums = with_pool(4, [&] {
        return par::collect_chunks(std::span<int>(items), [](std::size_t, std::span<int> chunk) {
            long s = 0;
            for (int& v : chunk) {
                s += v;
                // The chunk is a view of `items`, so the negation reaches the caller's vector; the
                // sum has to take the value first.
                v = -v;
            }
            return s;
        });
    });
    // 1000 items on 4 threads make chunks of 250, and the sums below show that results follow
    // chunk order, not the order of completion.
    EXPECT_EQ(sums.size(), 4u);
    EXPECT_EQ(sums[0], 31125L);  // 0 + ... + 249
    EXPECT_EQ(sums[3], 218625L);  // 750 + ... + 999
    EXPECT_EQ(items[999], -999);
}

TEST(failures_in_pool_tasks_reach_the_caller) {
    EXPECT_CHECK_FAILS(par::for_each_index(100, [](std::size_t i) { VN_CHECK(i != 57, "item 57 failed"); }),
                       "item 57 failed");
    // The pool works afterwards.
    std::atomic<int> count{0};
    par::for_each_index(100, [&](std::size_t) { ++count; });
    EXPECT_EQ(count.load(), 100);
}

TEST(nested_loops_complete) {
    std::vector<std::atomic<int>> cells(64 * 64);
    par::for_each_index(64, [&](std::size_t i) {
        // The inner loop starts from a task of the outer one. If a pool thread merely blocked
        // while waiting for it, all of them could end up waiting with none left to run the inner
        // work.
        par::for_each_index(64, [&](std::size_t j) { cells[i * 64 + j] += 1; });
    });
    int total = 0;
    for (auto& c : cells) total += c.load();
    EXPECT_EQ(total, 64 * 64);
}

TEST(collect_keeps_index_order) {
    auto out = par::collect(1000, [](std::size_t i) { return i * i; });
    bool ordered = true;
    for (std::size_t i = 0; i < out.size(); ++i) ordered = ordered && out[i] == i * i;
    EXPECT(ordered);
}

// concat joins the pieces in piece order and replaces what `out` held, on
// the calling thread and (from kConcatAlone items) on the pool alike.
TEST(concat_joins_pieces_in_order) {
    struct Case {
        std::vector<std::size_t> sizes;
        std::size_t held;  // items in `out` before the call
    };
    // Sizes built from the threshold reach the pooled path in two ways: through pieces that cross
    // it only together, and through pieces that each reach it alone.
    const std::size_t big = par::kConcatAlone;
    const Case cases[] = {
        {{}, 5},
        {{0, 0, 0}, 3},
        {{3, 0, 2}, 0},
        {{1}, 100},
        {{big / 2, 0, big / 2 + 7, 1}, 0},
        {{big, big}, 2 * big + 50},
    };
    for (const auto& c : cases) {
        std::vector<std::vector<std::size_t>> pieces;
        std::vector<std::size_t> expected;
        for (std::size_t k = 0; k < c.sizes.size(); ++k) {
            pieces.emplace_back();
            for (std::size_t i = 0; i < c.sizes[k]; ++i) {
                // Each value tells its piece and place, so item 2 of piece 1 is 1000005 and a
                // swapped or shifted piece differs from `expected`.
                pieces.back().push_back(k * 1000003 + i);
                expected.push_back(k * 1000003 + i);
            }
        }
        for (const int threads : {1, 3}) {
            // Some cases hold more items than the result has, so concat must shrink `out` as well
            // as overwrite it.
            std::vector<std::size_t> out(c.held, 77);
            with_pool(threads, [&] { par::concat(pieces, out); });
            EXPECT(out == expected);
        }
    }
}

TEST(cancellation_token_is_visible_in_pool_tasks) {
    std::atomic<bool> token{true};
    std::atomic<int> seen{0};
    {
        api::CancelScope scope(&token);
        par::for_each_index(200, [&](std::size_t) {
            if (api::interrupt_requested()) ++seen;
        });
    }
    EXPECT_EQ(seen.load(), 200);
    // The token is still true here, so it is the end of the scope that makes the request invisible
    // again.
    EXPECT(!api::interrupt_requested());
}

TEST(membership_lasts_only_while_doing_pool_work) {
    // A thread that took part in pool work is no pool thread afterwards, and
    // every piece of work sees the pool it works for.
    std::atomic<int> outside{0};
    std::atomic<int> wrong_size{0};
    // Repeated so that a membership left behind by one round is caught at the start of the next.
    for (int round = 0; round < 3; ++round) {
        EXPECT(!par::in_pool());
        EXPECT_EQ(par::current_pool_size(), par::shared_pool_size());
        par::for_each_index(64, [&](std::size_t) {
            if (!par::in_pool()) ++outside;
            if (par::current_pool_size() != par::shared_pool_size()) ++wrong_size;
        });
        with_pool(3, [&] {
            par::for_each_index(64, [&](std::size_t) {
                if (par::current_pool_size() != 3) ++wrong_size;
            });
        });
    }
    EXPECT_EQ(outside.load(), 0);
    EXPECT_EQ(wrong_size.load(), 0);
    EXPECT(!par::in_pool());
}

TEST(a_signal_checking_thread_hands_pool_work_over) {
    // The thread that checks signals never runs pool work itself: the work
    // runs on pool threads while it waits outside.
    const auto caller = std::this_thread::get_id();
    std::atomic<int> on_caller{0};
    {
        api::SignalCheckScope mark(nullptr);
        par::for_each_index(256, [&](std::size_t) {
            if (std::this_thread::get_id() == caller) ++on_caller;
        });
        // Even a private pool of one thread must not borrow the marked caller to run its work.
        auto r = with_pool(1, [&] { return std::this_thread::get_id() == caller ? 1 : 0; });
        on_caller += r;
    }
    EXPECT_EQ(on_caller.load(), 0);
}

TEST(pool_size_settings_parse) {
    struct Case {
        const char* first;
        const char* second;
        std::size_t want;
    };
    // A made-up processor count keeps the fallback cases independent of the machine that runs the
    // test.
    const std::size_t cpus = 6;
    // The first setting that parses decides, even when it is 0, which stands for the processor
    // count: "0" before "5" gives 6, but "x" before "5" gives 5. Only digits after an optional
    // plus sign parse, so blanks and minus signs are refused. 70000 is capped at 65535, while 2^64
    // does not fit 64 bits and counts as unreadable.
    const Case cases[] = {
        {"4", nullptr, 4},       {"+4", nullptr, 4},   {"0", nullptr, cpus},   {"-1", nullptr, cpus},
        {" 4", nullptr, cpus},   {"4 ", nullptr, cpus}, {"", nullptr, cpus},   {"+", nullptr, cpus},
        {"x", "5", 5},           {"0", "5", cpus},     {"3", "5", 3},          {nullptr, "0", cpus},
        {nullptr, "+7", 7},      {"70000", nullptr, 65535},
        {"18446744073709551616", nullptr, cpus},
    };
    for (const auto& c : cases) EXPECT_EQ(api::settings::pool_size_from(c.first, c.second, cpus), c.want);
    EXPECT(par::available_processors() >= 1);
}
