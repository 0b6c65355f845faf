#include "add_input.h"

#include "image_file.h"
#include "pixel_block.h"
#include "pixel_sums.h"
#include "test_page_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::uint32_t chunk = chunk_pixels;
// 19 whole chunks and a short one: enough for four workers, and slices that
// end inside chunks of the grid's last stretch.
constexpr std::uint16_t width = 4096;
constexpr std::uint16_t height = 609;
constexpr std::uint32_t pixel_count = std::uint32_t{width} * height;

// Reads the file at path into sums in the given order, as a later input;
// returns where it stopped.
std::uint32_t add_file(const std::string& path, Read_Order order, Worker_Pool& workers, const Chunk_Buffers& chunks,
                       std::vector<std::uint32_t>& sums)
{
    VeLor_Header header{};
    Input_Memory* memory = allocate_input_memory();
    if (memory == nullptr) {
        ADD_FAILURE() << "no memory for the input";
        return 0;
    }
    std::uint32_t stop = 0;
    {
        Image_Input input(*memory);
        if (open_image(path.c_str(), header, input)) {
            EXPECT_TRUE(input.file.positional);
            stop = read_into_sums(order, input, sums.data(), false, workers, chunks);
        } else {
            ADD_FAILURE() << "cannot open " << path;
        }
    }
    release_input_memory(memory);
    std::free(header.comment);
    return stop;
}

// Every order of reading a plain file must give the sums and the stop
// position of one front-to-back pass, whatever the workers and wherever the
// file ends: a chunk added twice, at the wrong place or not at all shows in
// the sums.
TEST(AddInput, EveryOrderGivesTheSumsOfOnePass)
{
    const struct {
        const char* name;
        std::uint32_t whole_pixels;  // where the file is cut, in pixels
        bool stray_byte;             // and one byte more
    } cuts[] = {
        {"whole", pixel_count, false},
        {"in the first chunk", 1000, true},
        {"at a chunk boundary", 7 * chunk, false},
        {"inside a chunk, with a stray byte", 11 * chunk + 4321, true},
        {"inside the short last chunk", 19 * chunk + 77, false},
        {"one pixel short", pixel_count - 1, true},
    };
    const struct {
        Read_Order order;
        const char* name;
    } orders[] = {
        {Read_Order::front_to_back, "front to back"},
        {Read_Order::in_slices, "slices"},
        {Read_Order::behind_one_reader, "behind one reader"},
    };
    const unsigned worker_limits[] = {1, 2, 4, 8};
    for (const bool odd_comment : {true, false}) {
        for (const auto& cut : cuts) {
            const std::uint64_t file_bytes =
                (odd_comment ? 67U : 68U) + 2 * std::uint64_t{cut.whole_pixels} + (cut.stray_byte ? 1 : 0);
            const Image_File file(width, height, odd_comment ? "odd" : "even", file_bytes);
            for (const unsigned most : worker_limits) {
                Worker_Pool workers(most, pixel_count);
                Chunk_Buffers chunks;
                ASSERT_TRUE(chunks.allocate(workers, pixel_count));
                for (const auto& order : orders) {
                    if (order.order == Read_Order::behind_one_reader && workers.workers_for(pixel_count) < 2) {
                        continue;  // a reader needs at least one worker to add behind it
                    }
                    SCOPED_TRACE(std::string(cut.name) + (odd_comment ? ", odd offsets, " : ", even offsets, ") +
                                 std::to_string(most) + " workers, " + order.name);
                    // Sums of 1 after a first input of 1s, so that a chunk
                    // stored rather than added shows too.
                    std::vector<std::uint32_t> sums(pixel_count, 1);
                    const std::uint32_t stop = add_file(file.path(), order.order, workers, chunks, sums);

                    EXPECT_EQ(stop, cut.whole_pixels);
                    // Below the stop every pixel was added once; above it,
                    // what was read does not matter, as the run fails there.
                    const auto wrong = std::mismatch(
                        sums.begin(), sums.begin() + static_cast<std::ptrdiff_t>(stop), file.pixels().begin(),
                        [](std::uint32_t sum, std::uint16_t pixel) { return sum == pixel + 1U; });
                    EXPECT_TRUE(wrong.first == sums.begin() + static_cast<std::ptrdiff_t>(stop))
                        << "the sum at " << (wrong.first - sums.begin()) << " is not 1 + the pixel";
                }
            }
        }
    }
}

// One reader in file order where the page cache lacks some of a file that
// would be shared; slices where it holds it or will not say; one thread for a
// stream or a file too small to share.
TEST(AddInput, ReadOrderFollowsThePageCache)
{
    constexpr std::uint32_t shared = 7 * chunk + 1;  // the smallest block two workers share
    const struct {
        std::uint32_t pixel_count;
        unsigned worker_count;
        bool positional;
        Cached cached;
        Read_Order expected;
    } cases[] = {
        {65535U * 65535U, 8, true, Cached::none, Read_Order::behind_one_reader},
        {65535U * 65535U, 8, true, Cached::some, Read_Order::behind_one_reader},
        {65535U * 65535U, 8, true, Cached::all, Read_Order::in_slices},
        {65535U * 65535U, 8, true, Cached::unknown, Read_Order::in_slices},
        {65535U * 65535U, 8, false, Cached::unknown, Read_Order::front_to_back},
        {65535U * 65535U, 1, true, Cached::none, Read_Order::front_to_back},
        {65535U * 65535U, 2, true, Cached::none, Read_Order::behind_one_reader},
        {shared, 8, true, Cached::some, Read_Order::behind_one_reader},
        {shared, 8, true, Cached::all, Read_Order::in_slices},
        {shared - 1, 8, true, Cached::none, Read_Order::front_to_back},
        {shared - 1, 8, true, Cached::all, Read_Order::front_to_back},
        {0, 8, true, Cached::none, Read_Order::front_to_back},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pixel_count << " pixels, " << c.worker_count << " workers, "
                                        << (c.positional ? "plain file, " : "stream, ") << static_cast<int>(c.cached));
        EXPECT_EQ(choose_read_order(slices_for(c.pixel_count, c.worker_count), c.positional, c.cached), c.expected);
    }
}

// The byte ranges that drops cover, in order and merged; a drop to the end
// of the file ends at its size.
std::vector<std::pair<std::uint64_t, std::uint64_t>> dropped_ranges(const std::vector<Test_Page_Cache::Logged>& drops,
                                                                    std::uint64_t file_bytes)
{
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    ranges.reserve(drops.size());
    for (const auto& drop : drops) {
        ranges.emplace_back(drop.offset, drop.bytes == 0 ? file_bytes : drop.offset + drop.bytes);
    }
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
    for (const auto& range : ranges) {
        if (!merged.empty() && range.first <= merged.back().second) {
            merged.back().second = std::max(merged.back().second, range.second);
        } else {
            merged.push_back(range);
        }
    }
    return merged;
}

// add_input carries out the plan: an input the cache lacks is read behind one
// reader, whose adders drop each whole step once its chunks are added, before
// the input is closed and never ahead of the reader; the close drops the
// rest. Only steps the run found uncached go, and none of one held whole.
TEST(AddInput, DropsBehindTheReaderFollowThePlan)
{
    constexpr std::uint64_t step = drop_step_bytes;
    const Image_File file(width, height, "even");  // two whole steps and part of a third
    using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    const struct {
        const char* name;
        bool counts;
        std::uint64_t uncached_bytes;  // from the file's start; the rest cached
        Ranges before_close;
        Ranges after_close;
    } cases[] = {
        {"counted, none cached", true, file.size(), {{0, 2 * step}}, {{0, file.size()}}},
        {"counted, the first step dropped before", true, step, {{0, step}}, {{0, step}}},
        {"counted, all cached", true, 0, {}, {}},
        {"read, none cached", false, file.size(), {{0, 2 * step}}, {{0, file.size()}}},
        {"read, all cached", false, 0, {}, {}},
    };
    Worker_Pool workers(4, pixel_count);
    ASSERT_GE(workers.workers_for(pixel_count), 2U) << "no worker to add behind the reader";
    Chunk_Buffers buffers;
    Input_Memory* memory = allocate_input_memory();
    ASSERT_TRUE(buffers.allocate(workers, pixel_count));
    ASSERT_NE(memory, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Test_Page_Cache cache(file.size(), true, c.counts);
        cache.set_cached(0, c.uncached_bytes, false);
        VeLor_Header header{};
        std::vector<std::uint32_t> sums(pixel_count, 0);
        {
            Image_Input input(*memory, cache);
            ASSERT_TRUE(open_image(file.path().c_str(), header, input));
            EXPECT_TRUE(add_input(input, sums.data(), false, workers, buffers));
            EXPECT_EQ(dropped_ranges(cache.calls_of(Test_Page_Cache::Call::drop), file.size()), c.before_close);
        }
        EXPECT_EQ(dropped_ranges(cache.calls_of(Test_Page_Cache::Call::drop), file.size()), c.after_close);
        std::free(header.comment);
    }
    release_input_memory(memory);
}

// Behind one reader, every drop covers bytes the reader has read and the
// adders are done with, never one byte past the furthest read so far, and no
// byte is dropped twice, by the adders or at the close. Here the pixels end
// one byte short of the second step's end, and rows follow them that are
// never read, so that the step may go only at the close.
TEST(AddInput, NoDropRunsAheadOfTheReader)
{
    constexpr std::uint64_t step = drop_step_bytes;
    constexpr std::uint16_t file_width = 4095;
    constexpr std::uint16_t file_height = 512;
    // 64 + 959 + 2 * 4095 * 512 = 2 * step - 1
    const std::string comment(959, 'c');
    const Image_File file(file_width, file_height + 2, comment);
    {
        // The header gives two rows fewer than the file holds.
        std::fstream header(file.path(), std::ios::binary | std::ios::in | std::ios::out);
        header.seekp(6);
        header.put(static_cast<char>(file_height & 0xFF)).put(static_cast<char>(file_height >> 8));
    }
    constexpr std::uint32_t count = std::uint32_t{file_width} * file_height;
    ASSERT_EQ(64 + comment.size() + 2 * std::uint64_t{count}, 2 * step - 1);
    Worker_Pool workers(4, count);
    ASSERT_GE(workers.workers_for(count), 2U) << "no worker to add behind the reader";
    Chunk_Buffers buffers;
    Input_Memory* memory = allocate_input_memory();
    ASSERT_TRUE(buffers.allocate(workers, count));
    ASSERT_NE(memory, nullptr);
    for (const bool counts : {true, false}) {
        SCOPED_TRACE(counts ? "counted" : "read");
        Test_Page_Cache cache(file.size(), false, counts);
        VeLor_Header header{};
        std::vector<std::uint32_t> sums(count, 0);
        {
            Image_Input input(*memory, cache);
            ASSERT_TRUE(open_image(file.path().c_str(), header, input));
            EXPECT_TRUE(add_input(input, sums.data(), false, workers, buffers));
        }
        std::uint64_t furthest_read = 0;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> dropped;
        bool closed = false;  // the drop to the file's end is the close's
        for (const auto& call : cache.calls()) {
            if (call.call == Test_Page_Cache::Call::blocking_read || call.call == Test_Page_Cache::Call::cached_read) {
                EXPECT_FALSE(closed) << "a read at " << call.offset << " after the close's drop";
                furthest_read = std::max(furthest_read, call.offset + call.bytes);
            } else if (call.call == Test_Page_Cache::Call::drop) {
                const std::uint64_t end = call.bytes == 0 ? file.size() : call.offset + call.bytes;
                closed = closed || call.bytes == 0;
                if (call.bytes != 0) {
                    EXPECT_LE(end, furthest_read)
                        << "a drop of [" << call.offset << ", " << end << ") ahead of the reader";
                }
                for (const auto& [from, to] : dropped) {
                    EXPECT_TRUE(end <= from || call.offset >= to)
                        << "[" << call.offset << ", " << end << ") dropped twice";
                }
                dropped.emplace_back(call.offset, end);
            }
        }
        EXPECT_EQ(furthest_read, 2 * step - 1);
        // Counted, every step was found uncached; read, the steps the reader
        // did not read whole went unasked.
        EXPECT_EQ(dropped_ranges(cache.calls_of(Test_Page_Cache::Call::drop), file.size()),
                  (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, counts ? file.size() : step}}));
        std::free(header.comment);
    }
    release_input_memory(memory);
}

}  // namespace
