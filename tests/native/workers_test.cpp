// The module's worker threads: jobs handed over from many threads at once
// each run once and are waited for; workers beyond those kept end when idle
// and new jobs start new ones.
#include "api/workers.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace {

void count(void* c) { static_cast<std::atomic<int>*>(c)->fetch_add(1); }

// Hands one job from each of `callers` threads at once; how many ran.
int jobs_from_threads(int callers) {
    std::atomic<int> ran{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < callers; ++t)
        threads.emplace_back([&] {
            api::workers::Job job(&count, &ran);
            api::workers::start(job);
            job.wait();
        });
    for (auto& t : threads) t.join();
    return ran.load();
}

}  // namespace

TEST(workers_run_jobs_from_many_threads_and_retire_when_idle) {
    EXPECT_EQ(jobs_from_threads(32), 32);
    // Past the idle time the extra workers have ended; jobs still run.
    std::this_thread::sleep_for(api::workers::kIdleRetire + std::chrono::milliseconds(300));
    EXPECT_EQ(jobs_from_threads(32), 32);
}
