// The plain pool of a forked child, driven directly: every index of a loop
// runs once, nested loops end, the first failure of a piece comes back, a
// pool of one runs on the calling thread alone, queued work runs.
#include "api/plain_pool.hpp"

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "api/parallel.hpp"
#include "harness.hpp"

namespace par = api::parallel;

namespace {

// Runs `fn` as the work of a pool of `size` threads on the plain pool.
template <class F>
void in_plain_pool(std::size_t size, F&& fn) {
    const par::PoolMark mark{nullptr, size};
    par::PoolScope scope(&mark);
    fn();
}

}  // namespace

TEST(plain_pool_runs_every_index_once_nested_loops_included) {
    for (std::size_t size : {1u, 2u, 5u}) {
        for (std::size_t n : {1u, 3u, 17u, 1000u}) {
            std::vector<std::atomic<int>> seen(n * 7);
            in_plain_pool(size, [&] {
                auto outer = [&](std::size_t begin, std::size_t end) {
                    for (std::size_t i = begin; i < end; ++i) {
                        auto inner = [&](std::size_t b, std::size_t e) {
                            for (std::size_t j = b; j < e; ++j) seen[i * 7 + j].fetch_add(1);
                        };
                        par::plain::for_each_range(7, inner);
                    }
                };
                par::plain::for_each_range(n, outer);
            });
            bool once = true;
            for (auto& s : seen) once = once && s.load() == 1;
            EXPECT(once);
        }
    }
}

TEST(plain_pool_of_one_runs_on_the_calling_thread) {
    std::set<std::thread::id> threads;
    in_plain_pool(1, [&] {
        auto body = [&](std::size_t, std::size_t) { threads.insert(std::this_thread::get_id()); };
        par::plain::for_each_range(100, body);
    });
    EXPECT_EQ(threads.size(), std::size_t{1});
    EXPECT(threads.count(std::this_thread::get_id()) == 1);
}

TEST(plain_pool_raises_a_pieces_failure_after_the_loop) {
    std::atomic<std::size_t> ran{0};
    bool thrown = false;
    in_plain_pool(4, [&] {
        auto body = [&](std::size_t begin, std::size_t end) {
            ran.fetch_add(end - begin);
            if (begin == 0) throw std::runtime_error("piece failed");
        };
        try {
            par::plain::for_each_range(64, body);
        } catch (const std::runtime_error&) {
            thrown = true;
        }
    });
    EXPECT(thrown);
    EXPECT_EQ(ran.load(), std::size_t{64});
}

TEST(plain_pool_runs_queued_work) {
    std::atomic<bool> done{false};
    par::plain::enqueue([&] { done.store(true); });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done.load() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT(done.load());
}
