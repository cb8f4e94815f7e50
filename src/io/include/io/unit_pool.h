#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace IO {

// Threads that decode a file's units (zstd frames, xz blocks) ahead of the
// reader, which takes them back in the file's order. Each thread owns a
// `Worker` (its library state), which decodes a `Job` with operator(); a Job
// has a `bool done` that the pool sets. The queue is the reader's alone: only
// the hand-over to and from the threads is locked.
//
// Memory does not grow with the number of threads allowed: a thread starts
// only when a job waits and no thread is free, so there are no more of them
// than jobs were queued at once, and between jobs the threads keep library state
// (Worker::memory(), the bytes it holds) of at most `kept_limit` bytes in
// all; a Worker over that is emptied with Worker::release().
template <class Job, class Worker>
class Unit_pool {
public:
    // At most `count` threads. Throws std::system_error when the first
    // cannot be started.
    Unit_pool(unsigned count, std::size_t kept_limit) : count(count), kept_limit(kept_limit) {
        start();
    }
    ~Unit_pool() { stop(); }

    Unit_pool(const Unit_pool&) = delete;
    Unit_pool& operator=(const Unit_pool&) = delete;

    std::size_t size() const noexcept { return queued.size(); }
    bool empty() const noexcept { return queued.empty(); }
    // The costs of the jobs queued, as push() counted them.
    std::size_t in_flight() const noexcept { return bytes; }
    const Job& oldest() const noexcept { return *queued.front(); }
    // Every job queued, the oldest first.
    const std::deque<std::shared_ptr<Job>>& jobs() const noexcept { return queued; }

    // Queues `job`, which holds `cost` bytes until it is dropped.
    void push(std::shared_ptr<Job> job, std::size_t cost) {
        queued.push_back(job);
        bytes += cost;
        bool more = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            waiting.push_back(std::move(job));
            more = waiting.size() > idle && threads.size() < count;
        }
        if (more) {
            try {
                start();
            } catch (const std::system_error&) {
                // The threads running take the job.
            }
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

    // Drops the oldest job, which cost `cost` bytes.
    void pop_oldest(std::size_t cost) noexcept {
        queued.pop_front();
        bytes -= cost;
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
    // A thread counts as free from its start.
    void start() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++idle;
        }
        try {
            threads.emplace_back([this] { work(); });
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex);
            --idle;
            throw;
        }
    }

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
        std::size_t counted = 0;  // worker's share of `kept`
        // Free from the moment its job is done, under the same lock: push()
        // never starts a thread for a job that one finishing would take.
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return stopping || !waiting.empty(); });
            --idle;
            if (stopping) return;
            const std::shared_ptr<Job> job = std::move(waiting.front());
            waiting.pop_front();
            lock.unlock();
            worker(*job);
            const std::size_t held = worker.memory();
            lock.lock();
            kept -= counted;
            counted = kept + held <= kept_limit ? held : 0;
            kept += counted;
            if (counted == 0 && held > 0) {
                lock.unlock();
                worker.release();
                lock.lock();
            }
            job->done = true;
            ++idle;
            finished.notify_all();
        }
    }

    const unsigned count;
    const std::size_t kept_limit;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable finished;
    std::deque<std::shared_ptr<Job>> waiting;  // not yet taken by a thread
    std::deque<std::shared_ptr<Job>> queued;   // in the file's order
    std::size_t bytes = 0;
    std::size_t idle = 0;  // threads waiting for a job
    std::size_t kept = 0;  // Worker::memory() kept by the threads
    bool stopping = false;
    std::vector<std::thread> threads;
};

}  // namespace IO
