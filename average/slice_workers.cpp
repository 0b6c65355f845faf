/*
 * Runs one job over a pixel block on several threads at once, the caller doing slice 0 and the
 * pool's threads the others. run() publishes the block under the mutex and raises generation; each
 * thread that has a slice reads the block under that mutex, works unlocked, then records where it
 * stopped and lowers pending. run() returns once pending is 0, so the block's fields serve one
 * run() at a time.
 */
#include "slice_workers.h"

#if defined(_WIN32)
#include <windows.h>
#elif defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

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
    // Rounded up in 64 bits, since the sum can pass 2^32 for the largest blocks.
    const std::uint64_t chunks = (std::uint64_t{pixel_count} + chunk_pixels - 1) / chunk_pixels;
    // Multiplying before dividing makes each slice end where the next begins: 10 chunks over 3
    // slices split at 0, 3, 6 and 10.
    const std::uint64_t first = chunks * index / slices * chunk_pixels;
    const std::uint64_t end = chunks * (index + 1) / slices * chunk_pixels;
    const std::uint64_t last = std::min<std::uint64_t>(end, pixel_count);
    return {static_cast<std::uint32_t>(std::min<std::uint64_t>(first, pixel_count)),
            static_cast<std::uint32_t>(last - std::min<std::uint64_t>(first, last))};
}

}  // namespace

struct Slice_Workers::Pool {
    std::mutex mutex;
    std::condition_variable start;
    std::condition_variable done;
    std::vector<std::thread> threads;  // workers 1 onwards
    std::uint64_t generation = 0;      // one more for each block handed out
    bool stopping = false;

    // The block in hand, set while the mutex is held.
    const Slice_Job* job = nullptr;
    std::uint32_t pixel_count = 0;
    unsigned slices = 0;
    // Pool slices still unfinished; the caller's own slice is not counted.
    unsigned pending = 0;
    std::uint32_t lowest_stop = 0;

    void record(Slice slice, std::uint32_t stop)
    {
        // A slice done in full also returns a position below pixel_count unless it is the last, so
        // only a short stop may lower the result.
        if (stop < slice.first + slice.count) {
            lowest_stop = std::min(lowest_stop, stop);
        }
    }

    // seen is the generation when the thread was created, not when it first runs: a thread that
    // starts late still notices the block published meanwhile.
    void work(unsigned worker, std::uint64_t seen)
    {
        std::unique_lock lock(mutex);
        for (;;) {
            start.wait(lock, [&] { return stopping || generation != seen; });
            if (stopping) {
                return;
            }
            seen = generation;
            // This worker has no slice and was not counted in pending, so it must not lower it.
            if (worker >= slices) {
                continue;
            }
            // Copied out before unlocking; the job itself outlives the call because run() waits
            // for pending to reach 0.
            const Slice slice = slice_of(pixel_count, slices, worker);
            const Slice_Job& slice_job = *job;
            lock.unlock();
            const std::uint32_t stop = slice_job(worker, slice.first, slice.count);
            lock.lock();
            record(slice, stop);
            if (--pending == 0) {
                done.notify_one();
            }
        }
    }
};

Slice_Workers::Slice_Workers(unsigned most_workers)
    : most_workers_(std::max(most_workers, 1U)), pool_(std::make_unique<Pool>())
{
}

Slice_Workers::~Slice_Workers()
{
    {
        // Set under the mutex, so a thread between testing its condition and sleeping cannot miss
        // the wake-up.
        const std::lock_guard lock(pool_->mutex);
        pool_->stopping = true;
    }
    pool_->start.notify_all();
    for (std::thread& thread : pool_->threads) {
        thread.join();
    }
}

unsigned Slice_Workers::workers_for(std::uint32_t pixel_count) const
{
    const std::uint64_t chunks = (std::uint64_t{pixel_count} + chunk_pixels - 1) / chunk_pixels;
    // Rounded down, so 11 chunks get 2 workers, while 3 chunks give 0 and are raised to 1.
    return static_cast<unsigned>(std::clamp<std::uint64_t>(chunks / least_chunks_per_worker, 1, most_workers_));
}

std::uint32_t Slice_Workers::run(std::uint32_t pixel_count, const Slice_Job& job)
{
    unsigned slices = workers_for(pixel_count);
    Pool& pool = *pool_;
    std::unique_lock lock(pool.mutex);
    // The mutex is held from here until the block is published, so new threads cannot look at it
    // half set. The 1 is the caller.
    while (pool.threads.size() + 1 < slices) {
        // A system that will not start another thread leaves fewer workers,
        // which changes the speed and nothing else.
        try {
            pool.threads.emplace_back(&Pool::work, &pool, static_cast<unsigned>(pool.threads.size() + 1),
                                      pool.generation);
        } catch (const std::system_error&) {
            // The lower limit is kept, so later blocks do not try again to start the threads
            // refused here.
            most_workers_ = static_cast<unsigned>(pool.threads.size() + 1);
            slices = most_workers_;
        }
    }
    if (slices == 1) {
        lock.unlock();
        return job(0, 0, pixel_count);
    }

    pool.job = &job;
    pool.pixel_count = pixel_count;
    pool.slices = slices;
    pool.pending = slices - 1;
    pool.lowest_stop = pixel_count;
    ++pool.generation;
    lock.unlock();
    pool.start.notify_all();

    const Slice own = slice_of(pixel_count, slices, 0);
    const std::uint32_t own_stop = job(0, own.first, own.count);

    lock.lock();
    pool.record(own, own_stop);
    // Even when the caller's slice stopped short, the others must finish first: they still use job
    // and may yet report a lower stop.
    pool.done.wait(lock, [&] { return pool.pending == 0; });
    pool.job = nullptr;
    return pool.lowest_stop;
}

unsigned available_cpus()
{
#if defined(__linux__)
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    // Pid 0 means the calling thread; on failure the count at the end is used instead.
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
        return static_cast<unsigned>(std::max(CPU_COUNT(&cpus), 1));
    }
#elif defined(_WIN32)
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) != 0 && process_mask != 0) {
        return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process_mask)));
    }
#endif
    // hardware_concurrency() may return 0 when the count is unknown.
    return std::max(std::thread::hardware_concurrency(), 1U);
}
