#include "worker_pool.h"

#include <gtest/gtest.h>

#if defined(__linux__)
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

namespace {

constexpr std::uint32_t chunk = chunk_pixels;

// Pixel counts around the chunk size and the smallest block worth sharing.
const std::uint32_t block_sizes[] = {
    0, 1, chunk - 1, chunk, chunk + 1, 4 * chunk - 1, 4 * chunk, 9 * chunk + 7, 37 * chunk + 5};
const unsigned worker_limits[] = {1, 2, 3, 8};

TEST(WorkerPool, EveryPixelFallsInExactlyOneSliceOfWholeChunks)
{
    for (const unsigned most : worker_limits) {
        Worker_Pool workers(most, 65535U * 65535U);
        for (const std::uint32_t pixel_count : block_sizes) {
            SCOPED_TRACE(testing::Message() << pixel_count << " pixels, at most " << most << " workers");
            // Each slice writes only its own pixels, so a shared or
            // overlapping slice shows as a count of 2, or as a race.
            std::vector<unsigned char> visits(pixel_count);
            std::mutex mutex;
            std::set<unsigned> workers_seen;
            std::vector<std::uint32_t> firsts;
            auto visit = [&](unsigned worker, std::uint32_t first, std::uint32_t count) {
                for (std::uint32_t i = first; i < first + count; ++i) {
                    ++visits[i];
                }
                const std::lock_guard lock(mutex);
                workers_seen.insert(worker);
                firsts.push_back(first);
                return first + count;
            };
            const std::uint32_t stop = workers.run_in_slices(pixel_count, visit);

            EXPECT_EQ(stop, pixel_count);
            EXPECT_EQ(std::count(visits.begin(), visits.end(), 1), static_cast<std::ptrdiff_t>(visits.size()));
            EXPECT_EQ(workers_seen.size(), workers.workers_for(pixel_count));
            for (const std::uint32_t first : firsts) {
                EXPECT_EQ(first % chunk, 0U) << "a slice starting at " << first;
            }
        }
    }
}

// One worker for every 4 chunks a block spans, a partial chunk counted, at
// least one, and never more than were started: a block larger than the one
// they were started for is split over no more than they are.
TEST(WorkerPool, BlockIsSplitOverOneWorkerPerFourChunks)
{
    constexpr std::uint32_t largest = 65535U * 65535U;
    const struct {
        unsigned wanted;
        std::uint32_t largest_block;
        std::uint32_t pixel_count;
        unsigned expected;
    } cases[] = {
        {8, largest, 0, 1},
        {8, largest, 1, 1},
        {8, largest, 7 * chunk, 1},
        {8, largest, 7 * chunk + 1, 2},
        {8, largest, 12 * chunk - 1, 3},
        {8, largest, 31 * chunk, 7},
        {8, largest, 31 * chunk + 1, 8},
        {8, largest, largest, 8},
        {3, largest, largest, 3},
        {8, 12 * chunk, largest, 3},
        {8, 7 * chunk + 1, 32 * chunk, 2},
    };
    for (const auto& c : cases) {
        const Worker_Pool workers(c.wanted, c.largest_block);
        EXPECT_EQ(workers.workers_for(c.pixel_count), c.expected)
            << c.pixel_count << " pixels, " << c.wanted << " workers wanted for " << c.largest_block;
    }
}

// The workers are started once, for the largest block, and their count never
// changes after: buffers sized from it before the first block serve all.
TEST(WorkerPool, StartsOnlyTheWorkersTheLargestBlockNeeds)
{
    const struct {
        unsigned wanted;
        std::uint32_t largest_block;
        unsigned started;
    } cases[] = {
        {8, 0, 1},
        {8, 7 * chunk, 1},
        {8, 7 * chunk + 1, 2},
        {8, 12 * chunk, 3},
        {8, 65535U * 65535U, 8},
        {3, 65535U * 65535U, 3},
        {0, 65535U * 65535U, 1},
        {100, 65535U * 65535U, 8},
    };
    for (const auto& c : cases) {
        const Worker_Pool workers(c.wanted, c.largest_block);
        EXPECT_EQ(workers.worker_count(), c.started) << c.wanted << " wanted for " << c.largest_block << " pixels";
    }
}

TEST(WorkerPool, LowestShortStopWinsWhateverTheWorkerCount)
{
    // Each slice stops at the first "bad" pixel it holds; the run must report
    // the one a single front-to-back pass would meet first.
    const std::uint32_t pixel_count = 37 * chunk + 5;
    const std::vector<std::vector<std::uint32_t>> bad_sets = {
        {},
        {0},
        {pixel_count - 1},
        {20 * chunk + 3},
        {30 * chunk, 5 * chunk + 1},
        {36 * chunk + 4, 2 * chunk, 17 * chunk},
    };
    for (const unsigned most : worker_limits) {
        Worker_Pool workers(most, pixel_count);
        for (const std::vector<std::uint32_t>& bad : bad_sets) {
            const std::uint32_t expected = bad.empty() ? pixel_count : *std::min_element(bad.begin(), bad.end());
            auto stop_at_bad = [&](unsigned, std::uint32_t first, std::uint32_t count) {
                std::uint32_t lowest = first + count;
                for (const std::uint32_t position : bad) {
                    if (position >= first && position < first + count) {
                        lowest = std::min(lowest, position);
                    }
                }
                return lowest;
            };
            const std::uint32_t stop = workers.run_in_slices(pixel_count, stop_at_bad);
            EXPECT_EQ(stop, expected) << "at most " << most << " workers";
        }
    }
}

// The count is of the CPUs in the affinity mask, not of those the system has
// nor one past the highest in the mask: a mask of the test's last CPU, and
// one of three spread over its CPUs. Each is set in a child process, which
// exits with the count it sees, so the test's own mask stays as it was.
TEST(WorkerPool, AvailableCpusCountsTheAffinityMask)
{
#if !defined(__linux__)
    GTEST_SKIP() << "the affinity mask is set only on Linux";
#else
    cpu_set_t own;
    CPU_ZERO(&own);
    ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
    std::vector<std::size_t> cpus;
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &own)) {
            cpus.push_back(cpu);
        }
    }
    if (cpus.size() < 3) {
        GTEST_SKIP() << "a mask of three CPUs needs a test that may run on three; this one may run on " << cpus.size();
    }
    // The exit status of a child whose mask could not be set.
    constexpr int mask_refused = 255;
    const std::vector<std::vector<std::size_t>> masks = {
        {cpus.back()},
        {cpus.front(), cpus[cpus.size() / 2], cpus.back()},
    };
    for (const std::vector<std::size_t>& mask : masks) {
        SCOPED_TRACE(testing::Message() << "a mask of " << mask.size() << " CPUs, the highest " << mask.back());
        cpu_set_t chosen;
        CPU_ZERO(&chosen);
        for (const std::size_t cpu : mask) {
            CPU_SET(cpu, &chosen);
        }
        const pid_t child = fork();
        ASSERT_GE(child, 0) << "fork failed";
        if (child == 0) {
            if (sched_setaffinity(0, sizeof chosen, &chosen) != 0) {
                _exit(mask_refused);
            }
            _exit(static_cast<int>(std::min(available_cpus(), 254U)));
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "the child ended by a signal";
        ASSERT_NE(WEXITSTATUS(status), mask_refused) << "sched_setaffinity refused the mask";
        EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(mask.size()));
    }
#endif
}

}  // namespace
