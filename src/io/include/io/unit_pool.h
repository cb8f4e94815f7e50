#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace IO {

// Threads that decode a file's units (zstd frames, xz blocks) ahead of the
// reader, which takes them back in the file's order. Each thread owns a
// `Worker` (its library state), which decodes a `Job` with operator(); a Job
// has a `bool done` that the pool sets. The queue is the reader's alone: only
// the hand-over to and from the threads is locked.
template <class Job, class Worker>
class Unit_pool {
public:
    // Throws std::system_error when a thread cannot be started.
    explicit Unit_pool(unsigned count) {
        try {
            for (unsigned i = 0; i < count; ++i) threads.emplace_back([this] { work(); });
        } catch (...) {
            stop();
            throw;
        }
    }
    ~Unit_pool() { stop(); }

    Unit_pool(const Unit_pool&) = delete;
    Unit_pool& operator=(const Unit_pool&) = delete;

    std::size_t size() const noexcept { return queued.size(); }
    bool empty() const noexcept { return queued.empty(); }
    // Decoded bytes of the jobs queued, as push() counted them.
    std::size_t in_flight() const noexcept { return bytes; }
    const Job& oldest() const noexcept { return *queued.front(); }

    // Queues `job`, which decodes to `decoded` bytes.
    void push(std::shared_ptr<Job> job, std::size_t decoded) {
        queued.push_back(job);
        bytes += decoded;
        {
            std::lock_guard<std::mutex> lock(mutex);
            waiting.push_back(std::move(job));
        }
        wake.notify_one();
    }

    // The oldest job once it is done; it stays queued.
    std::shared_ptr<Job> wait_oldest() {
        const std::shared_ptr<Job>& job = queued.front();
        std::unique_lock<std::mutex> lock(mutex);
        finished.wait(lock, [&job] { return job->done; });
        return job;
    }

    // Drops the oldest job, which decoded to `decoded` bytes.
    void pop_oldest(std::size_t decoded) noexcept {
        queued.pop_front();
        bytes -= decoded;
    }

    // Forgets every job; those being decoded finish unseen.
    void clear() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            waiting.clear();
        }
        queued.clear();
        bytes = 0;
    }

private:
    void stop() noexcept {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        for (std::thread& thread : threads) thread.join();
        threads.clear();
    }

    void work() {
        Worker worker;
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait(lock, [this] { return stopping || !waiting.empty(); });
                if (stopping) return;
                job = std::move(waiting.front());
                waiting.pop_front();
            }
            worker(*job);
            {
                std::lock_guard<std::mutex> lock(mutex);
                job->done = true;
            }
            finished.notify_all();
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable finished;
    std::deque<std::shared_ptr<Job>> waiting;  // not yet taken by a thread
    std::deque<std::shared_ptr<Job>> queued;   // in the file's order
    std::size_t bytes = 0;
    bool stopping = false;
    std::vector<std::thread> threads;
};

}  // namespace IO
