#pragma once

#include "chunks.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

// Past eight threads, reading and adding gain little more: memory is the limit.
constexpr unsigned most_workers = 8;

// How many slices, of at most `most`, a block of pixel_count pixels is split
// into: one for a block too small to be worth sharing.
unsigned slices_for(std::uint32_t pixel_count, unsigned most);

// A few threads that work on one pixel block at a time, each on its own
// slice of whole chunks or on a share of the block that the job hands out
// itself; the calling thread is worker 0. Slices are made of whole chunks, so
// chunk k holds the same pixels whatever the split. The threads are all started by the
// constructor and wait between blocks, so running a block asks the system for
// nothing: no thread and no memory.
class Worker_Pool {
public:
    // Starts the workers that a block of largest_block pixels is split over,
    // at most wanted_workers of them (and never more than most_workers). A
    // system that will not start a thread, or has no memory for one, leaves
    // fewer workers, which changes the speed and nothing else.
    Worker_Pool(unsigned wanted_workers, std::uint32_t largest_block);
    ~Worker_Pool();
    Worker_Pool(const Worker_Pool&) = delete;
    Worker_Pool& operator=(const Worker_Pool&) = delete;

    // The workers started, the calling thread included; fixed for the
    // object's life, so buffers sized from it serve every block.
    unsigned worker_count() const { return worker_count_; }

    // How many workers a block of pixel_count pixels is split over: one for a
    // block too small to be worth sharing, never more than worker_count().
    unsigned workers_for(std::uint32_t pixel_count) const;

    // Splits [0, pixel_count) into workers_for(pixel_count) slices in order
    // and calls job(worker, first, count) on each, side by side; returns when
    // all are done. job returns the pixel position where it stopped, first +
    // count when it did all of its slice. The result is the lowest position
    // at which a slice stopped short, or pixel_count when none did: the same
    // as one front-to-back pass would give, however many workers there are.
    template <class Job>
    std::uint32_t run_in_slices(std::uint32_t pixel_count, Job& job)
    {
        return run_slices(pixel_count, &call_slice_job<Job>, &job);
    }

    // Calls job(worker) for workers 0 to workers - 1 (at most worker_count()),
    // side by side, and returns when all are done.
    template <class Job>
    void run_on_each(unsigned workers, Job& job)
    {
        run_workers(workers, &call_worker_job<Job>, &job);
    }

private:
    using Slice_Function = std::uint32_t (*)(void* job, unsigned worker, std::uint32_t first, std::uint32_t count);
    using Worker_Function = void (*)(void* job, unsigned worker);

    template <class Job>
    static std::uint32_t call_slice_job(void* job, unsigned worker, std::uint32_t first, std::uint32_t count)
    {
        return (*static_cast<Job*>(job))(worker, first, count);
    }

    template <class Job>
    static void call_worker_job(void* job, unsigned worker)
    {
        (*static_cast<Job*>(job))(worker);
    }

    std::uint32_t run_slices(std::uint32_t pixel_count, Slice_Function function, void* job);
    void run_workers(unsigned workers, Worker_Function function, void* job);
    void work(unsigned worker);

    std::array<std::thread, most_workers - 1> threads_;  // workers 1 onwards
    unsigned worker_count_ = 1;

    std::mutex mutex_;
    std::condition_variable start_;
    std::condition_variable done_;
    std::uint64_t generation_ = 0;  // one more for each block handed out
    bool stopping_ = false;

    // The work in hand, set while the mutex is held.
    Worker_Function function_ = nullptr;
    void* job_ = nullptr;
    unsigned active_ = 0;  // workers 0 to active_ - 1 take part
    unsigned pending_ = 0;
};

// The CPUs this process may run on: its affinity mask where the platform has
// one, otherwise every CPU the system reports; at least 1.
unsigned available_cpus();
