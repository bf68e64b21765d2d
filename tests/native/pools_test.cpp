// The two pools beside the shared one: the private pool of a call's own
// thread count and the team of spinning pool threads.
#include <oneapi/tbb/task_arena.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <span>
#include <thread>
#include <vector>

#include "api/parallel.hpp"
#include "api/private_pool.hpp"
#include "api/team.hpp"
#include "harness.hpp"

namespace par = api::parallel;

namespace {

// True when the calling thread is known to oneTBB (it entered an arena, or
// made oneTBB set it up for itself): oneTBB keeps such a thread registered
// for as long as it lives.
bool known_to_tbb() { return tbb::this_task_arena::current_thread_index() != tbb::task_arena::not_initialized; }

// Holds every thread of the shared pool in a loop of its own until the
// holder goes away (each of the pool's threads then takes one piece and
// spins); gives up waiting for all of them after a while on a loaded
// machine, leaving the pool partly free.
class BusyPool {
public:
    BusyPool() : size_(par::shared_pool_size()) {
        loop_ = std::thread([this] {
            par::for_each_index(size_, [this](std::size_t) {
                started_.fetch_add(1);
                while (!release_.load()) std::this_thread::yield();
            });
        });
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (started_.load() < size_ && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~BusyPool() {
        release_.store(true);
        loop_.join();
    }
    bool all_held() const { return started_.load() == size_; }

private:
    std::size_t size_;
    std::atomic<std::size_t> started_{0};
    std::atomic<bool> release_{false};
    std::thread loop_;
};

}  // namespace

TEST(team_runs_every_task_once_and_passes_failures_on) {
    // Many short passes of changing sizes: a member that read the ticket of a
    // finished pass must never claim a task of the next one, and no task may
    // run after its pass has returned.
    for (std::size_t members : {std::size_t{0}, std::size_t{3}}) {
        par::Team team(members);
        EXPECT_EQ(team.size(), members + 1);
        int wrong = 0;
        for (int pass = 0; pass < 20000; ++pass) {
            std::atomic<bool> open{true};
            std::atomic<int> late{0};
            std::vector<std::atomic<int>> hits(1 + (pass * 7919) % 37);
            auto job = [&](std::size_t task) {
                if (!open.load()) ++late;
                ++hits[task];
                if (!open.load()) ++late;
            };
            team.run(hits.size(), job);
            open.store(false);
            for (auto& h : hits) wrong += h.load() != 1;
            wrong += late.load();
        }
        EXPECT_EQ(wrong, 0);
        auto failing = [](std::size_t task) { VN_CHECK(task != 5, "task five fails"); };
        EXPECT_CHECK_FAILS(team.run(16, failing), "task five fails");
        std::vector<int> again(8, 0);
        auto job = [&](std::size_t task) { again[task] = 1; };
        team.run(again.size(), job);
        EXPECT(again == std::vector<int>(8, 1));
    }
}

TEST(team_passes_end_on_the_caller_alone_while_the_pool_is_busy) {
    // Tasks are claimed, not handed out: with every pool thread held
    // elsewhere no member starts, and the caller runs each pass whole. The
    // members start only after the team is gone, find its stop mark in the
    // state they share and leave; the pool serves other work afterwards.
    std::vector<int> done;
    {
        BusyPool busy;
        par::Team team(3);
        for (int pass = 0; pass < 50; ++pass) {
            std::vector<int> hits(40, 0);
            auto job = [&](std::size_t task) { ++hits[task]; };
            team.run(hits.size(), job);
            done.push_back(hits == std::vector<int>(40, 1));
        }
        if (!busy.all_held()) std::fprintf(stderr, "note: the pool was not wholly held\n");
    }
    EXPECT(done == std::vector<int>(50, 1));
    std::atomic<int> after{0};
    par::for_each_index(64, [&](std::size_t) { ++after; });
    EXPECT_EQ(after.load(), 64);
}

TEST(private_pool_runs_its_loops_inside_itself) {
    // The work and every loop it starts see the private pool's size (which
    // cuts the chunks of collect_chunks), never the shared pool's; a value
    // and a failure of the work come back to the caller, and the pool works
    // afterwards.
    for (std::size_t threads : {std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
        par::PrivatePool pool(threads);
        EXPECT_EQ(pool.threads(), threads);
        std::atomic<int> wrong{0};
        std::vector<int> items(20);
        const std::size_t chunks = pool.run([&] {
            if (!par::in_pool() || par::current_pool_size() != threads) ++wrong;
            par::for_each_index(200, [&](std::size_t) {
                if (par::current_pool_size() != threads) ++wrong;
                par::for_each_index(3, [&](std::size_t) { wrong += par::current_pool_size() != threads; });
            });
            return par::collect_chunks(std::span<int>(items), [](std::size_t, std::span<int> c) { return c.size(); })
                .size();
        });
        EXPECT_EQ(wrong.load(), 0);
        EXPECT_EQ(chunks, threads);
        EXPECT(!par::in_pool());
        auto failing = [] { par::for_each_index(50, [](std::size_t i) { VN_CHECK(i != 31, "item 31"); }); };
        EXPECT_CHECK_FAILS(pool.run(failing), "item 31");
        EXPECT_EQ(pool.run([] { return 7; }), 7);
    }
}

TEST(private_pool_leaves_the_thread_that_builds_it_unknown_to_tbb) {
    // As an interpreter thread would: build a private pool, run work on it
    // and let it go, on a thread of its own that oneTBB has never seen. The
    // work goes to the module's own threads; the thread itself must stay
    // unknown to oneTBB (interpreter threads never enter the pool).
    bool before = true, after = true;
    int result = 0;
    std::thread outside([&] {
        before = known_to_tbb();
        {
            par::PrivatePool pool(3);
            result = pool.run([] { return static_cast<int>(par::current_pool_size()); });
        }
        after = known_to_tbb();
    });
    outside.join();
    EXPECT(!before);
    EXPECT_EQ(result, 3);
    EXPECT(!after);
}

TEST(private_pool_threads_asked_for) {
    struct Case {
        std::uint64_t asked;
        std::size_t threads;
    };
    const Case cases[] = {
        {1, 1}, {7, 7}, {65535, 65535}, {65536, 65535}, {std::numeric_limits<std::uint64_t>::max(), 65535},
    };
    for (const auto& c : cases) EXPECT_EQ(par::private_pool_threads(c.asked), c.threads);
    EXPECT(par::private_pool_threads(0) >= 1);
}
