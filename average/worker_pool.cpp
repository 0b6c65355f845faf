/*
 * Shares one pixel block at a time between the calling thread and threads that sleep between
 * blocks. run_slices wraps the block in a Slice_Run and passes it to run_workers, which publishes
 * it under the mutex as a new generation; work wakes on that, runs its share unlocked and counts
 * pending_ down. The caller runs share 0 itself, then waits for zero. There is room for a single
 * block, so calls on one pool must not overlap.
 */
#include "worker_pool.h"

#if defined(_WIN32)
#include <windows.h>
#elif defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <exception>

namespace {

// Each worker takes at least this many chunks, 1 MiB of pixels: below that,
// waking a thread costs more than it saves.
constexpr std::uint32_t least_chunks_per_worker = 4;

struct Slice {
    std::uint32_t first;
    std::uint32_t count;
};

// Slice number index of slices over [0, pixel_count), in whole chunks but
// for the block's last one.
Slice slice_of(std::uint32_t pixel_count, unsigned slices, unsigned index)
{
    const std::uint64_t chunks = chunks_in(pixel_count);
    // Multiplying before dividing spreads the remainder: 10 chunks in 3 slices start at chunks 0,
    // 3 and 6. Each slice ends where the next starts, and 64 bits hold an end rounded up past the
    // 32-bit range.
    const std::uint64_t first = chunks * index / slices * chunk_pixels;
    const std::uint64_t end = chunks * (index + 1) / slices * chunk_pixels;
    const std::uint64_t last = std::min<std::uint64_t>(end, pixel_count);
    return {static_cast<std::uint32_t>(std::min<std::uint64_t>(first, pixel_count)),
            static_cast<std::uint32_t>(last - std::min<std::uint64_t>(first, last))};
}

}  // namespace

unsigned slices_for(std::uint32_t pixel_count, unsigned most)
{
    return std::clamp(chunks_in(pixel_count) / least_chunks_per_worker, 1U, std::max(most, 1U));
}

Worker_Pool::Worker_Pool(unsigned wanted_workers, std::uint32_t largest_block)
{
    const unsigned needed = slices_for(largest_block, std::clamp(wanted_workers, 1U, most_workers));
    while (worker_count_ < needed) {
        // std::thread asks the heap for its state before the system for the
        // thread; either may refuse.
        try {
            // The thread gets its own copy of the number, so the increment below does not alter
            // it.
            threads_[worker_count_ - 1] = std::thread(&Worker_Pool::work, this, worker_count_);
        } catch (const std::exception&) {
            break;
        }
        ++worker_count_;
    }
}

Worker_Pool::~Worker_Pool()
{
    {
        // Without the mutex, a worker between its check and its sleep could miss the wake-up, and
        // join would never return.
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    start_.notify_all();
    for (std::thread& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

unsigned Worker_Pool::workers_for(std::uint32_t pixel_count) const
{
    return slices_for(pixel_count, worker_count_);
}

void Worker_Pool::work(unsigned worker)
{
    // Matches the initial generation_, so a thread that first runs after a block was handed out
    // still joins in.
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) {
            return;
        }
        seen = generation_;
        // Workers left out are not counted in pending_, so they must not touch the job or the
        // count.
        if (worker >= active_) {
            continue;
        }
        const Worker_Function function = function_;
        void* const job = job_;
        lock.unlock();
        function(job, worker);
        lock.lock();
        if (--pending_ == 0) {
            done_.notify_one();
        }
    }
}

void Worker_Pool::run_workers(unsigned workers, Worker_Function function, void* job)
{
    workers = std::clamp(workers, 1U, worker_count_);
    if (workers == 1) {
        function(job, 0);
        return;
    }

    std::unique_lock lock(mutex_);
    function_ = function;
    job_ = job;
    active_ = workers;
    pending_ = workers - 1;
    ++generation_;
    lock.unlock();
    start_.notify_all();

    function(job, 0);

    lock.lock();
    // The job may live on the caller's stack, as slice_run does, so it must outlast every worker's
    // use of it.
    done_.wait(lock, [&] { return pending_ == 0; });
    function_ = nullptr;
    job_ = nullptr;
}

namespace {

// One block split into slices, each handed to a slice job.
struct Slice_Run {
    std::uint32_t pixel_count;
    unsigned slices;
    std::uint32_t (*function)(void* job, unsigned worker, std::uint32_t first, std::uint32_t count);
    void* job;
    std::atomic<std::uint32_t> lowest_stop;

    void operator()(unsigned worker)
    {
        const Slice slice = slice_of(pixel_count, slices, worker);
        const std::uint32_t stop = function(job, worker, slice.first, slice.count);
        if (stop < slice.first + slice.count) {
            std::uint32_t lowest = lowest_stop.load();
            // A failed exchange reloads lowest, so the loop ends once this stop is stored or a
            // lower one is there.
            while (stop < lowest && !lowest_stop.compare_exchange_weak(lowest, stop)) {
            }
        }
    }
};

}  // namespace

std::uint32_t Worker_Pool::run_slices(std::uint32_t pixel_count, Slice_Function function, void* job)
{
    // lowest_stop starts at pixel_count, the result when no slice stops short.
    Slice_Run slice_run{pixel_count, workers_for(pixel_count), function, job, {pixel_count}};
    run_on_each(slice_run.slices, slice_run);
    return slice_run.lowest_stop.load();
}

unsigned available_cpus()
{
#if defined(__linux__)
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
        return static_cast<unsigned>(std::max(CPU_COUNT(&cpus), 1));
    }
#elif defined(_WIN32)
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    // A zero mask tells nothing about the count, so it falls through to the system's figure.
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) != 0 && process_mask != 0) {
        return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process_mask)));
    }
#endif
    return std::max(std::thread::hardware_concurrency(), 1U);
}
