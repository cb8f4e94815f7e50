// The pool the zstd and xz readers decode on: threads start only for jobs
// that wait, never past the count allowed, and the state they keep between
// jobs stays within its limit, whatever the number of threads.
#include "io/unit_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "support.h"

namespace {

constexpr std::size_t megabyte = std::size_t{1} << 20;

struct Job {
    std::size_t memory;  // what the worker keeps after it
    std::shared_future<void> gate;
    bool done = false;
};

// The bytes the workers hold in all.
std::atomic<std::size_t> holding{0};

// Holds the memory of its last job until it is released.
struct Worker {
    std::size_t held = 0;
    ~Worker() { holding -= held; }
    void operator()(Job& job) {
        job.gate.wait();
        holding += job.memory - held;
        held = job.memory;
    }
    std::size_t memory() const noexcept { return held; }
    void release() noexcept {
        holding -= held;
        held = 0;
    }
};

struct Pool_case {
    unsigned count;       // threads allowed
    std::size_t jobs;     // pushed before any may finish
    std::size_t started;  // threads started for them
};

TEST(Unit_pool, ThreadsAndKeptStateStayWithinTheirLimits) {
    const Pool_case cases[] = {{1024, 1, 1}, {1024, 3, 3}, {2, 3, 2}, {1024, 6, 6}};
    const std::size_t alone = test::thread_count();
    for (const Pool_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " threads, " + std::to_string(c.jobs) + " jobs");
        // A joined thread may still be listed for a moment while the kernel
        // lets it go: count from the process alone.
        for (int i = 0; i < 5000 && test::thread_count() > alone; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::size_t before = test::thread_count();
        {
            // 10 MiB a worker, 25 MiB kept: two keep theirs at most.
            IO::Unit_pool<Job, Worker> pool(c.count, 25 * megabyte);
            std::promise<void> open;
            const std::shared_future<void> gate = open.get_future().share();
            for (std::size_t i = 0; i < c.jobs; ++i)
                pool.push(std::make_shared<Job>(Job{10 * megabyte, gate}), 1);
            EXPECT_EQ(test::thread_count() - before, c.started);
            EXPECT_EQ(pool.in_flight(), c.jobs);
            open.set_value();
            while (!pool.empty()) {
                pool.wait_oldest();
                pool.pop_oldest(1);
            }
            EXPECT_EQ(pool.in_flight(), 0u);
            EXPECT_GE(holding, 10 * megabyte);
            EXPECT_LE(holding, 20 * megabyte);
        }
        EXPECT_EQ(holding, 0u);
    }
}

}  // namespace
