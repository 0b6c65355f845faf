// Black-box: what a run leaves in the page cache, seen with mincore, and the
// order it reads each input in, seen in the reads and drops a preloaded
// library logs. A run drops only pages it fetched from the disk itself.

#include "image_file.h"
#include "image_fixture.h"
#include "run_tool.h"
#include "tool_test.h"

#include <gtest/gtest.h>

#if defined(__linux__)
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::uint64_t step = std::uint64_t{2} << 20;  // the largest block the cache keeps together

// How an input is left in the page cache before the run.
enum class Before { cached, evicted, first_step_dropped, second_step_dropped, past_16_mib_dropped };

// The machine's reclaim may take a page of a file at any moment, even with
// memory to spare: before a run, which then fetches it, or during one. Such a
// page is one of thousands, taken now and then; a tool that drops a page it
// did not fetch, or reads in the wrong order, does it on every try. So a case
// is tried this many times before its failure counts.
constexpr int tries = 3;

#if defined(__linux__)
// What is wrong with the pages of input cached after a run, against those
// before it, or empty: every page cached before must still be, and where the
// tool can tell (known), the run must leave the cache as it found it.
std::string misses_after_run(const std::string& input, const std::vector<bool>& before, const std::vector<bool>& after,
                             bool known)
{
    if (after.size() != before.size()) {
        return input + ": " + std::to_string(before.size()) + " pages before the run, " + std::to_string(after.size()) +
               " after\n";
    }
    std::vector<std::size_t> lost;
    for (std::size_t page = 0; page < after.size(); ++page) {
        if (before[page] && !after[page]) {
            lost.push_back(page);
        }
    }
    std::ostringstream misses;
    if (!lost.empty()) {
        constexpr std::size_t shown = 8;
        misses << input << ": " << lost.size() << " pages cached before the run are not after it:";
        for (std::size_t i = 0; i < lost.size() && i < shown; ++i) {
            misses << ' ' << lost[i];
        }
        misses << (lost.size() > shown ? " ...\n" : "\n");
    }
    if (known && count_cached(before) == 0 && count_cached(after) != 0) {
        misses << input << ": " << count_cached(after) << " pages fetched from the disk stay\n";
    } else if (known && count_cached(before) != 0 && after != before) {
        misses << input << ": " << count_cached(before) << " pages cached before the run, " << count_cached(after)
               << " after\n";
    }
    return misses.str();
}
#endif

#if defined(PIXMEAN_FAIL_READ_LIBRARY)
enum class Order { front_to_back, in_slices, behind_one_reader };

// What a run's log of reads and drops shows of one input: in slices, several
// threads read; behind one reader, one thread reads and others drop behind
// it; front to back, one thread does both.
struct Reads {
    Order order = Order::front_to_back;
    std::size_t readers = 0;
    std::size_t droppers = 0;
};

Reads reads_in_log(const std::string& text)
{
    std::set<long> readers;
    std::set<long> droppers;
    std::istringstream log(text);
    for (std::string call; log >> call;) {
        long thread = 0;
        long long offset = 0;
        unsigned long long bytes = 0;
        int advice = 0;
        log >> thread >> offset >> bytes >> advice;
        if (call == "read") {
            readers.insert(thread);
        } else if (advice == POSIX_FADV_DONTNEED) {
            droppers.insert(thread);
        }
    }
    const bool others_drop =
        std::any_of(droppers.begin(), droppers.end(), [&](long thread) { return !readers.contains(thread); });
    const Order order = readers.size() > 1 ? Order::in_slices
                        : others_drop      ? Order::behind_one_reader
                                           : Order::front_to_back;
    return {order, readers.size(), droppers.size()};
}

std::string describe(const Reads& reads)
{
    const char* order = reads.order == Order::in_slices           ? "read in slices"
                        : reads.order == Order::behind_one_reader ? "read behind one reader"
                                                                  : "read front to back";
    return std::string(order) + ": " + std::to_string(reads.readers) + " threads read, " +
           std::to_string(reads.droppers) + " dropped";
}
#endif

class Page_Cache_Runs : public Tool_Test {
protected:
    void SetUp() override
    {
        if (tool_is_emulated() || tool_runs_on_windows()) {
            GTEST_SKIP() << "the tool asks the host's page cache only as a Linux program";
        }
    }

#if defined(__linux__)
    // Leaves the file at path in the page cache as before says; false where
    // the directory keeps its files in memory. The machine's reclaim may take
    // a page just read, which the run would then fetch and keep with its
    // cached neighbours, so the file is read again until every page outside
    // the dropped range is cached, a few times at most.
    static bool prepare(const std::string& path, Before before)
    {
        const auto [offset, bytes] = dropped_range(before);
        const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
        for (int attempt = 0; attempt < 3; ++attempt) {
            read_into_page_cache(path);
            if (before != Before::cached && !evict_from_page_cache(path, offset, bytes)) {
                return false;
            }
            const std::vector<bool> pages = cached_pages(path);
            const std::uint64_t end = before == Before::cached ? 0
                                      : bytes == 0             ? pages.size()
                                                               : (offset + bytes) / page;
            const std::uint64_t first = before == Before::cached ? 0 : offset / page;
            bool whole = true;
            for (std::uint64_t p = 0; p < pages.size(); ++p) {
                whole = whole && (pages[static_cast<std::size_t>(p)] || (p >= first && p < end));
            }
            if (whole) {
                break;
            }
        }
        return true;
    }

    // One run on inputs, each left in the cache as before says: what it left
    // wrong, empty if nothing; none where the files cannot be evicted.
    std::optional<std::string> run_once(const std::vector<std::string>& inputs, Before before,
                                        const Run_Options& options, bool known)
    {
        std::vector<std::vector<bool>> cached_before;
        for (const std::string& input : inputs) {
            if (!prepare(dir / input, before)) {
                return std::nullopt;
            }
            cached_before.push_back(cached_pages(dir / input));
        }
        std::vector<std::string> arguments = inputs;
        arguments.emplace_back("out.img");

        const Run_Result result = run(arguments, options);

        if (result.status != 0) {
            return "status " + std::to_string(result.status) + ": " + result.err;
        }
        std::string misses;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            misses += misses_after_run(inputs[i], cached_before[i], cached_pages(dir / inputs[i]), known);
        }
        return misses;
    }

    // The bytes before drops, as offset and length, 0 for all to the end.
    static std::pair<std::uint64_t, std::uint64_t> dropped_range(Before before)
    {
        switch (before) {
        case Before::cached:
        case Before::evicted:
            break;
        case Before::first_step_dropped:
            return {0, step};
        case Before::second_step_dropped:
            return {step, step};
        case Before::past_16_mib_dropped:
            return {8 * step, 0};
        }
        return {0, 0};
    }
#endif
};

// Inputs of 2048 x 4100 pixels, 4,101 pages each, the last few past 16 MiB,
// left in the cache whole, in part or not at all: pages that were cached are
// cached after the run, and those the run fetched from the disk are not. Where cachestat fails as on a
// kernel without it, mincore tells the files' owner the same; where it is
// refused, nothing tells, and only what was cached is checked.
TEST_F(Page_Cache_Runs, ARunLeavesCachedWhatWasCachedAndDropsWhatItFetched)
{
#if !defined(__linux__)
    GTEST_SKIP() << "mincore is asked only on Linux";
#else
    const std::vector<std::string> inputs = {"a.img", "b.img", "c.img", "d.img"};
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        put(inputs[i],
            make_image("", 2048, 4100, pattern_pixels(std::size_t{2048} * 4100, static_cast<std::uint16_t>(i))));
    }
    const bool counts = kernel_counts_cached_pages(dir / inputs[0]);
    const struct {
        const char* name;
        const char* cachestat_error;  // made to fail so by the preloaded library; nullptr: as the kernel has it
        bool known;                   // whether the tool can tell what the cache holds
    } systems[] = {
        {"as the kernel counts", nullptr, counts},
        {"cachestat missing", "ENOSYS", true},
        {"cachestat refused", "EPERM", false},
    };
    const struct {
        const char* name;
        Before before;
    } cases[] = {
        {"all cached", Before::cached},
        {"the first 2 MiB dropped", Before::first_step_dropped},
        {"the second 2 MiB dropped", Before::second_step_dropped},
        {"the pages past 16 MiB dropped", Before::past_16_mib_dropped},
        {"evicted", Before::evicted},
    };
    for (const auto& system : systems) {
        SCOPED_TRACE(system.name);
        Run_Options options;
        if (system.cachestat_error != nullptr) {
#if !defined(PIXMEAN_FAIL_READ_LIBRARY)
            continue;
#else
            options.environment = preload_environment(PIXMEAN_FAIL_READ_LIBRARY);
            options.environment.push_back(std::string("PIXMEAN_FAIL_CACHESTAT=") + system.cachestat_error);
#endif
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            std::string misses;
            for (int attempt = 0; attempt < tries; ++attempt) {
                const std::optional<std::string> found = run_once(inputs, c.before, options, system.known);
                if (!found) {
                    GTEST_SKIP() << "the temporary directory's file system keeps its files in memory";
                }
                misses = *found;
                if (misses.empty()) {
                    break;
                }
                std::cout << system.name << ", " << c.name << ", try " << attempt + 1 << ":\n" << misses;
            }
            EXPECT_EQ(misses, "");
        }
    }
#endif
}

// An input that fails is closed, and its drops done, before the run ends: one
// that came from the disk is left uncached, wherever it fails.
TEST_F(Page_Cache_Runs, AnInputThatFailsIsDroppedBeforeTheRunEnds)
{
#if !defined(__linux__)
    GTEST_SKIP() << "mincore is asked only on Linux";
#else
    const std::string bytes = image_bytes(make_image("", 2048, 2048, pattern_pixels(std::size_t{2048} * 2048, 3)));
    put("a.img", make_image("", 2048, 2048, pattern_pixels(std::size_t{2048} * 2048, 4)));
    const struct {
        const char* name;
        std::vector<std::string> inputs;
        std::size_t kept_bytes;  // of bad.img
    } cases[] = {
        {"cut inside its second step", {"bad.img"}, static_cast<std::size_t>(step + step / 2 + 1)},
        {"cut inside its first chunk, as the second input", {"a.img", "bad.img"}, 64 + 100000},
        {"a later input with more pixels", {"small.img", "bad.img"}, bytes.size()},
    };
    put("small.img", make_image("", 16, 16, pattern_pixels(256, 5)));
    if (!kernel_counts_cached_pages(dir / "a.img")) {
        GTEST_SKIP() << "the kernel does not count cached pages here, so the tool drops only what its reads show";
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put_bytes("bad.img", bytes.substr(0, c.kept_bytes));
        for (const std::string& input : c.inputs) {
            if (!prepare(dir / input, Before::evicted)) {
                GTEST_SKIP() << "the temporary directory's file system keeps its files in memory";
            }
        }
        std::vector<std::string> arguments = c.inputs;
        arguments.emplace_back("out.img");

        const Run_Result result = run(arguments);

        EXPECT_EQ(result.status, 255) << result.err;
        for (const std::string& input : c.inputs) {
            EXPECT_EQ(count_cached(cached_pages(dir / input)), 0U) << input << ": pages fetched from the disk stay";
        }
    }
#endif
}

// Small inputs, each read whole at open, that the cache holds in part: every
// page cached before the run is cached after it, whether the input comes
// first, after one the cache held whole, or after one it lacked.
TEST_F(Page_Cache_Runs, SmallInputsKeepWhatWasCached)
{
#if !defined(__linux__)
    GTEST_SKIP() << "mincore is asked only on Linux";
#else
    enum class Held { all, all_but_the_first_page, a_third_at_random };
    const struct {
        const char* name;
        std::uint16_t side;
        Held held;
    } inputs[] = {
        {"a.img", 360, Held::all_but_the_first_page},
        {"b.img", 360, Held::all},
        {"c.img", 360, Held::all_but_the_first_page},
        {"d.img", 360, Held::a_third_at_random},
        {"e.img", 128, Held::all},  // fewer pixels than the first, which pixmean adds
        {"f.img", 128, Held::all_but_the_first_page},
        {"g.img", 128, Held::a_third_at_random},
        {"h.img", 128, Held::all_but_the_first_page},
    };
    std::vector<std::string> arguments;
    for (const auto& input : inputs) {
        const std::size_t count = std::size_t{input.side} * input.side;
        put(input.name, make_image("", input.side, input.side, pattern_pixels(count, input.side)));
        arguments.emplace_back(input.name);
    }
    arguments.emplace_back("out.img");
    if (!kernel_counts_cached_pages(dir / inputs[0].name)) {
        GTEST_SKIP() << "the kernel does not count cached pages here, so a small input's one read alone tells";
    }
    const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    std::string misses;
    for (int attempt = 0; attempt < tries; ++attempt) {
        std::vector<std::vector<bool>> cached_before;
        for (const auto& input : inputs) {
            const std::string path = dir / input.name;
            if (!evict_from_page_cache(path)) {
                GTEST_SKIP() << "the temporary directory's file system keeps its files in memory";
            }
            const std::uint64_t size = std::filesystem::file_size(path);
            for (std::uint64_t at = input.held == Held::all ? 0 : page; at < size; at += page) {
                // A third of the pages after the first, spread as if at random.
                if (input.held != Held::a_third_at_random || (at / page * 2654435761U >> 13) % 3 == 0) {
                    read_into_page_cache(path, at, std::min(page, size - at));
                }
            }
            cached_before.push_back(cached_pages(path));
        }

        const Run_Result result = run(arguments);

        ASSERT_EQ(result.status, 0) << result.err;
        misses.clear();
        for (std::size_t i = 0; i < std::size(inputs); ++i) {
            misses += misses_after_run(inputs[i].name, cached_before[i], cached_pages(dir / inputs[i].name), false);
        }
        if (misses.empty()) {
            break;
        }
        std::cout << "try " << attempt + 1 << ":\n" << misses;
    }
    EXPECT_EQ(misses, "");
#endif
}

// The order each input is read in, from the logged reads and drops of one run.
TEST_F(Page_Cache_Runs, EachInputIsReadInTheOrderItsStateCallsFor)
{
#if !defined(PIXMEAN_FAIL_READ_LIBRARY)
    GTEST_SKIP() << "the logging pread is built only beside a tool for this GNU C library host";
#else
    put("large.img", make_image("", 4096, 2049, pattern_pixels(std::size_t{4096} * 2049, 1)));
    put("small.img", make_image("", 4096, 224, pattern_pixels(std::size_t{4096} * 224, 2)));
    const bool counts = kernel_counts_cached_pages(dir / "large.img");
    const int cpus = std::min(4, test_cpu_count());
    if (cpus < 2) {
        GTEST_SKIP() << "one CPU reads every input front to back";
    }
    // large.img holds 65 chunks of pixels; small.img 7, which no two workers share.
    const struct {
        const char* name;
        const char* input;
        Before before;
        Order order;
        bool needs_counts;  // the reads alone show only what the cache holds of the first chunk
    } cases[] = {
        {"large, cached", "large.img", Before::cached, Order::in_slices, false},
        {"large, evicted", "large.img", Before::evicted, Order::behind_one_reader, false},
        {"large, the first 2 MiB dropped", "large.img", Before::first_step_dropped, Order::behind_one_reader, false},
        {"large, the second 2 MiB dropped", "large.img", Before::second_step_dropped, Order::behind_one_reader, true},
        {"small, cached", "small.img", Before::cached, Order::front_to_back, false},
        {"small, evicted", "small.img", Before::evicted, Order::front_to_back, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_counts && !counts) {
            continue;
        }
        std::string miss;
        for (int attempt = 0; attempt < tries; ++attempt) {
            if (!prepare(dir / c.input, c.before)) {
                GTEST_SKIP() << "the temporary directory's file system keeps its files in memory";
            }
            std::filesystem::remove(dir / "log");
            Run_Options options;
            options.cpu_count = cpus;
            options.environment = preload_environment(PIXMEAN_FAIL_READ_LIBRARY);
            options.environment.push_back("PIXMEAN_FAIL_READ_FILE=" +
                                          std::filesystem::canonical(dir / c.input).string());
            options.environment.push_back("PIXMEAN_LOG_READS=" + (dir / "log"));

            const Run_Result result = run({c.input, "out.img"}, options);

            ASSERT_EQ(result.status, 0) << result.err;
            const Reads reads = reads_in_log(read_file(dir / "log"));
            ASSERT_NE(reads.readers, 0U) << "nothing was logged";
            // Without the count, the reader's drops are too few to show it.
            const bool as_called_for = !counts && c.order == Order::behind_one_reader ? reads.order != Order::in_slices
                                                                                      : reads.order == c.order;
            miss = as_called_for ? "" : describe(reads);
            if (miss.empty()) {
                break;
            }
            std::cout << c.name << ", try " << attempt + 1 << ": " << miss << '\n';
        }
        EXPECT_EQ(miss, "");
    }
#endif
}

}  // namespace
