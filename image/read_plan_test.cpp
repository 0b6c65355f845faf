#include "read_plan.h"

#include "image_file.h"
#include "read_image.h"
#include "test_page_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t step = drop_step_bytes;
using Call = Test_Page_Cache::Call;
using Logged = Test_Page_Cache::Logged;

// What the plan made of one input: what the opening found, the order for
// eight workers, and the drops done by the time it was closed.
struct Plan_Seen {
    Cached cached = Cached::unknown;
    Read_Order order = Read_Order::front_to_back;
    std::vector<Logged> drops;
    std::size_t probes = 0;  // reads of cached bytes
};

// Opens the file through cache, reads its pixels in file order as one reader
// would unless eight workers would read them in slices, and closes it.
Plan_Seen plan_for(const Image_File& file, Test_Page_Cache& cache)
{
    Plan_Seen seen;
    Input_Memory* memory = allocate_input_memory();
    if (memory == nullptr) {
        ADD_FAILURE() << "no memory for the input";
        return seen;
    }
    VeLor_Header header{};
    {
        Image_Input input(*memory, cache);
        if (!open_image(file.path().c_str(), header, input)) {
            ADD_FAILURE() << "cannot open " << file.path();
        }
        seen.cached = input.cached;
        seen.order = choose_read_order(8, input.file.positional, input.cached);
        if (seen.order != Read_Order::in_slices) {
            std::vector<std::uint16_t> chunk(chunk_pixels);
            for (std::uint32_t at = 0; at < input.pixel_count; at += chunk_pixels) {
                const std::uint32_t wanted = std::min(chunk_pixels, input.pixel_count - at);
                EXPECT_EQ(read_pixels(input, at, wanted, chunk.data()), wanted);
            }
        }
        close_image(input);
    }
    seen.drops = cache.calls_of(Call::drop);
    seen.probes = cache.calls_of(Call::cached_read).size();
    release_input_memory(memory);
    std::free(header.comment);
    return seen;
}

// From what the cache says of an input, the plan: the order it is read in
// and the steps dropped, only those the run found uncached. With pages
// counted, each 2 MiB step is judged by its count; without, by whether the
// reads of its chunks came back empty for the disk, and a step any of whose
// bytes came from the cache, or went unprobed, stays.
TEST(ReadPlan, ProbeAnswersGiveTheOrderAndTheDrops)
{
    // 8 MiB of pixels after 68 bytes: four whole steps and 68 bytes of a fifth.
    const Image_File file(2048, 2048, "even");
    const Image_File long_comment(2048, 2048, std::string(5000, 'c'));
    const Image_File small(256, 256, "even");  // read whole at open
    const struct {
        const char* name;
        const Image_File* file;
        bool counts;
        bool reads;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> uncached;  // byte ranges; the rest cached
        Cached cached;
        Read_Order order;
        std::vector<Logged> drops;
    } cases[] = {
        {"counted, all cached", &file, true, true, {}, Cached::all, Read_Order::in_slices, {}},
        {"counted, none cached",
         &file,
         true,
         true,
         {{0, file.size()}},
         Cached::none,
         Read_Order::behind_one_reader,
         {{Call::drop, 0, 0}}},
        {"counted, the first step dropped before",
         &file,
         true,
         true,
         {{0, step}},
         Cached::some,
         Read_Order::behind_one_reader,
         {{Call::drop, 0, step}}},
        {"counted, the second and fourth steps",
         &file,
         true,
         true,
         {{step, 2 * step}, {3 * step, 4 * step}},
         Cached::some,
         Read_Order::behind_one_reader,
         {{Call::drop, step, step}, {Call::drop, 3 * step, step}}},
        {"counted, half of the first step",
         &file,
         true,
         true,
         {{0, step / 2}},
         Cached::some,
         Read_Order::behind_one_reader,
         {}},
        {"counted, the short last step",
         &file,
         true,
         true,
         {{4 * step, file.size()}},
         Cached::some,
         Read_Order::behind_one_reader,
         {{Call::drop, 4 * step, 0}}},
        {"read, all cached", &file, false, true, {}, Cached::all, Read_Order::in_slices, {}},
        {"read, none cached",
         &file,
         false,
         true,
         {{0, file.size()}},
         Cached::none,
         Read_Order::behind_one_reader,
         {{Call::drop, 0, 0}}},
        // The chunk that starts in the cached third step holds bytes of the
        // fourth, which so stays too.
        {"read, the third step alone cached",
         &file,
         false,
         true,
         {{0, 2 * step}, {3 * step, file.size()}},
         Cached::none,
         Read_Order::behind_one_reader,
         {{Call::drop, 0, 2 * step}, {Call::drop, 4 * step, 0}}},
        {"read, the first page alone cached",
         &file,
         false,
         true,
         {{4096, file.size()}},
         Cached::some,
         Read_Order::behind_one_reader,
         {{Call::drop, step, 0}}},
        // The comment's bytes after the first page are probed as the pixels are.
        {"read, none cached, a long comment",
         &long_comment,
         false,
         true,
         {{0, long_comment.size()}},
         Cached::none,
         Read_Order::behind_one_reader,
         {{Call::drop, 0, 0}}},
        {"read, a long comment's end cached",
         &long_comment,
         false,
         true,
         {{0, 4096}, {8192, long_comment.size()}},
         Cached::none,
         Read_Order::behind_one_reader,
         {{Call::drop, step, 0}}},
        // A small file's one read at open tells, as a chunk's would, though
        // the cache would count.
        {"small, all cached", &small, true, true, {}, Cached::all, Read_Order::in_slices, {}},
        {"small, none cached",
         &small,
         true,
         true,
         {{0, small.size()}},
         Cached::none,
         Read_Order::behind_one_reader,
         {{Call::drop, 0, 0}}},
        {"small, the first page alone cached",
         &small,
         true,
         true,
         {{4096, small.size()}},
         Cached::some,
         Read_Order::behind_one_reader,
         {}},
        {"neither counted nor read",
         &file,
         false,
         false,
         {{0, file.size()}},
         Cached::unknown,
         Read_Order::in_slices,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Test_Page_Cache cache(c.file->size(), true, c.counts, c.reads);
        for (const auto& [from, to] : c.uncached) {
            cache.set_cached(from, to, false);
        }
        const Plan_Seen seen = plan_for(*c.file, cache);
        EXPECT_EQ(seen.cached, c.cached);
        EXPECT_EQ(seen.order, c.order);
        EXPECT_TRUE(seen.drops == c.drops) << seen.drops.size() << " drops";
        if (c.counts && c.file != &small) {
            EXPECT_EQ(seen.probes, 0U) << "pages counted, yet bytes read twice";
        }
    }
}

// An input the cache lacks a quarter of its pages or less of, a sixteenth at
// most in whole steps, is read in slices, as a cached one; where it lacks
// more, or the reads alone tell, behind one reader.
TEST(ReadPlan, OrderFollowsHowMuchOfTheInputIsMissing)
{
    const struct {
        const char* name;
        Cache_State state;
        Read_Order order;
    } cases[] = {
        {"counted, all cached", {Cached::all, true, 4096, 0, 0}, Read_Order::in_slices},
        {"counted, none cached", {Cached::none, true, 4096, 4096, 4096}, Read_Order::behind_one_reader},
        {"counted, one page missing", {Cached::some, true, 4096, 1, 0}, Read_Order::in_slices},
        {"counted, a quarter missing in holes", {Cached::some, true, 4096, 1024, 0}, Read_Order::in_slices},
        {"counted, a page more than a quarter", {Cached::some, true, 4096, 1025, 0}, Read_Order::behind_one_reader},
        {"counted, a sixteenth in whole steps", {Cached::some, true, 8192, 600, 512}, Read_Order::in_slices},
        {"counted, a step more", {Cached::some, true, 8192, 1100, 1024}, Read_Order::behind_one_reader},
        {"counted, one step of eight", {Cached::some, true, 4096, 512, 512}, Read_Order::behind_one_reader},
        {"read, some cached", {Cached::some, false, 0, 0, 0}, Read_Order::behind_one_reader},
        {"read, none cached", {Cached::none, false, 0, 0, 0}, Read_Order::behind_one_reader},
        {"neither counted nor read", {Cached::unknown, false, 0, 0, 0}, Read_Order::in_slices},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(choose_read_order(8, true, c.state), c.order);
        EXPECT_EQ(choose_read_order(1, true, c.state), Read_Order::front_to_back);
        EXPECT_EQ(choose_read_order(8, false, c.state), Read_Order::front_to_back);
    }
}

// Opens the file through cache with memory, as a run opens each input, and
// closes it; returns the calls made to the cache.
std::vector<Logged> open_and_close(const Image_File& file, Test_Page_Cache& cache, Input_Memory& memory)
{
    VeLor_Header header{};
    {
        Image_Input input(memory, cache);
        EXPECT_TRUE(open_image(file.path().c_str(), header, input)) << file.path();
    }
    std::free(header.comment);
    return cache.calls();
}

// Small inputs, read whole at open, one after another as in one run: where
// the cache held any page of one, it stays, whatever the one read found of
// its first; one held none of is dropped. The first is counted before its
// read, and so is each after one the cache lacked; after one found whole,
// the one read alone is made.
TEST(ReadPlan, SmallInputsKeepWhatWasCached)
{
    const Image_File small(128, 128, "even");                    // 17 pages
    const Image_File larger(360, 360, "even");                   // 64 pages
    const Image_File largest(512, 256, std::string(4096, 'c'));  // the largest read whole
    ASSERT_EQ(largest.size(), opening_read_bytes);
    enum class Held { all, none, all_but_the_first_page, a_third_at_random };
    // A third of the pages after the first, spread as if at random.
    const auto a_third = [](std::uint64_t page) { return (page * 2654435761U >> 13) % 3 == 0; };
    const struct {
        const char* name;
        const Image_File* file;
        std::vector<Call> calls;
        Held held;
    } inputs[] = {
        {"the first, cached", &small, {Call::count, Call::blocking_read}, Held::all},
        {"cached", &larger, {Call::cached_read}, Held::all},
        {"cached, the largest read whole", &largest, {Call::cached_read}, Held::all},
        {"all but the first page, after a cached one",
         &small,
         {Call::cached_read, Call::blocking_read},
         Held::all_but_the_first_page},
        {"a third at random", &larger, {Call::count, Call::blocking_read}, Held::a_third_at_random},
        {"all but the first page", &larger, {Call::count, Call::blocking_read}, Held::all_but_the_first_page},
        {"none", &small, {Call::count, Call::blocking_read, Call::drop}, Held::none},
        {"none again", &larger, {Call::count, Call::blocking_read, Call::drop}, Held::none},
        {"cached after some that were not", &small, {Call::count, Call::blocking_read}, Held::all},
        {"a third at random, after a cached one",
         &larger,
         {Call::cached_read, Call::blocking_read},
         Held::a_third_at_random},
    };
    Input_Memory* memory = allocate_input_memory();
    ASSERT_NE(memory, nullptr);
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.name);
        const std::uint64_t size = input.file->size();
        Test_Page_Cache cache(size, input.held == Held::all, true);
        if (input.held == Held::all_but_the_first_page) {
            cache.set_cached(4096, size, true);
        } else if (input.held == Held::a_third_at_random) {
            for (std::uint64_t page = 1; page * 4096 < size; ++page) {
                cache.set_cached(page * 4096, (page + 1) * 4096, a_third(page));
            }
        }
        std::vector<Call> calls;
        for (const Logged& logged : open_and_close(*input.file, cache, *memory)) {
            calls.push_back(logged.call);
        }
        EXPECT_EQ(calls, input.calls);
    }
    release_input_memory(memory);
}

// Only a step the run asked about whole is dropped: an input closed right
// after its opening, which found its first page alone uncached, keeps the
// rest of its first step.
TEST(ReadPlan, AStepNotWhollyAskedStays)
{
    const Image_File file(2048, 2048, "even");
    Test_Page_Cache cache(file.size(), true, false);
    cache.set_cached(0, 4096, false);
    Input_Memory* memory = allocate_input_memory();
    ASSERT_NE(memory, nullptr);
    open_and_close(file, cache, *memory);
    release_input_memory(memory);
    EXPECT_TRUE(cache.calls_of(Call::drop).empty()) << cache.calls_of(Call::drop).size() << " drops";
}

// The pages that an input read in slices lacks in holes are fetched once, at
// open; one read behind one reader, or held whole, or read whole at open,
// fetches nothing.
TEST(ReadPlan, OnlyAnInputReadInSlicesThoughItLacksHolesIsFetched)
{
    const Image_File file(2048, 2048, "even");
    const Image_File small(256, 256, "even");  // read whole at open
    const struct {
        const char* name;
        const Image_File* file;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> uncached;  // byte ranges; the rest cached
        std::size_t fetches;
    } cases[] = {
        {"all cached", &file, {}, 0},
        {"a few holes", &file, {{step, step + 4096}, {3 * step, 3 * step + 8192}}, 1},
        {"a whole step missing", &file, {{step, 2 * step}}, 0},
        {"none cached", &file, {{0, file.size()}}, 0},
        {"small, a hole", &small, {{4096, 8192}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Test_Page_Cache cache(c.file->size(), true, true);
        for (const auto& [from, to] : c.uncached) {
            cache.set_cached(from, to, false);
        }
        Input_Memory* memory = allocate_input_memory();
        ASSERT_NE(memory, nullptr);
        open_and_close(*c.file, cache, *memory);
        release_input_memory(memory);
        EXPECT_EQ(cache.calls_of(Call::fetch_missing).size(), c.fetches);
    }
}

// A probed read asks the disk only for the bytes that the cache did not
// give: of an input whose first page and second half the cache lacks, the
// reads that wait are of those alone.
TEST(ReadPlan, ReadsWaitOnlyForWhatTheCacheLacks)
{
    const Image_File file(2048, 2048, "even");
    Test_Page_Cache cache(file.size(), true, false);
    cache.set_cached(0, 4096, false);
    cache.set_cached(2 * step, file.size(), false);
    const Plan_Seen seen = plan_for(file, cache);
    ASSERT_EQ(seen.order, Read_Order::behind_one_reader);
    for (const Logged& read : cache.calls_of(Call::blocking_read)) {
        EXPECT_TRUE(read.offset == 0 || read.offset >= 2 * step) << read.offset;
    }
}

// Bytes passed over between two notes count as cached: the step they lie in
// stays, though the bytes noted of it were found uncached.
TEST(ReadPlan, BytesPassedOverBetweenNotesKeepTheirStep)
{
    Drop_Record record(4 * step);
    note_bytes(record, 0, step / 2, true);
    note_bytes(record, step, 3 * step, true);
    EXPECT_FALSE(is_dropped(record, 0));
    for (std::size_t s = 1; s < 4; ++s) {
        EXPECT_TRUE(is_dropped(record, s)) << s;
    }
}

// The steps behind a byte are those that end at or before it: rounding up
// would drop the pages ahead of the reader.
TEST(ReadPlan, StepsBeforeAByteEndAtOrBeforeIt)
{
    const struct {
        std::uint64_t byte;
        std::uint64_t steps;
    } cases[] = {{0, 0}, {1, 0}, {step - 1, 0}, {step, 1}, {3 * step + 68, 3}, {std::uint64_t{1} << 33, 4096}};
    for (const auto& c : cases) {
        EXPECT_EQ(steps_before(c.byte), c.steps) << c.byte;
    }
}

}  // namespace
