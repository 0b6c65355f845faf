#include "read_image.h"

#include "image_file.h"
#include "test_page_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

#if defined(__linux__)

// What open_image found of the page cache for the file at path.
Cached cached_when_opened(const std::string& path)
{
    VeLor_Header header{};
    Input_Memory* memory = allocate_input_memory();
    Cached cached = Cached::unknown;
    if (memory == nullptr) {
        ADD_FAILURE() << "no memory for the input";
        return cached;
    }
    {
        Image_Input input(*memory);
        if (open_image(path.c_str(), header, input)) {
            cached = input.cached;
        } else {
            ADD_FAILURE() << "cannot open " << path;
        }
    }
    release_input_memory(memory);
    std::free(header.comment);
    return cached;
}

#endif

// Opening an input asks the page cache whether it holds the file: none of it
// when it was evicted, some when it holds only the first page, which the
// header's read would bring in; all once the file has been read, and all for
// a file cut short of its pixels that the cache holds up to its end. A file
// read whole at open and one whose first chunk alone is read then are asked
// alike.
TEST(ReadImage, OpeningTellsWhetherThePageCacheHoldsTheFile)
{
#if !defined(__linux__)
    GTEST_SKIP() << "the page cache is asked only on Linux";
#else
    const struct {
        const char* name;
        std::uint16_t width;
        std::uint16_t height;
        std::uint64_t pixel_bytes;  // of the 2 * width * height the header gives
    } files[] = {
        {"small, read whole at open", 256, 256, std::uint64_t{2} * 256 * 256},
        {"large", 2048, 1024, std::uint64_t{2} * 2048 * 1024},
        {"large, cut short of its pixels", 2048, 2048, std::uint64_t{2} * 2048 * 1024 + 1},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const Image_File file(f.width, f.height, "", 64 + f.pixel_bytes);
        read_into_page_cache(file.path());
        const Cached read = cached_when_opened(file.path());
        if (read == Cached::unknown) {
            GTEST_SKIP() << "this system cannot read a file without waiting for the disk";
        }
        EXPECT_EQ(read, Cached::all) << "after the whole file was read";
        if (!evict_from_page_cache(file.path())) {
            GTEST_SKIP() << "the temporary directory's file system keeps its files in memory";
        }
        EXPECT_EQ(cached_when_opened(file.path()), Cached::none) << "after the file was evicted";
        // An input of which nothing was cached is dropped again once read;
        // without the kernel's count, only where one read at open took it whole.
        if (kernel_counts_cached_pages(file.path()) || 64 + f.pixel_bytes <= opening_read_bytes) {
            EXPECT_EQ(cached_when_opened(file.path()), Cached::none) << "after opening it again";
        }
        ASSERT_TRUE(evict_from_page_cache(file.path()));
        read_into_page_cache(file.path(), 0, 4096);
        EXPECT_EQ(cached_when_opened(file.path()), Cached::some) << "with its first page alone cached";
        // What was cached of it stays, and what was read with it.
        EXPECT_NE(cached_when_opened(file.path()), Cached::none) << "after opening it again";
        read_into_page_cache(file.path());
        EXPECT_EQ(cached_when_opened(file.path()), Cached::all) << "after it was read again";
    }
#endif
}

// A chunk the opening read holds whole, at an even offset, is taken from it
// in place, its last byte at the opening's last included; any other is read
// into the buffer, and only its bytes past the opening come from the file.
TEST(ReadImage, AChunkIsTakenInPlaceOrReadPastTheOpening)
{
    using Call = Test_Page_Cache::Call;
    const Image_File small_even(256, 256, "even");  // read whole at open
    const Image_File small_odd(256, 256, "odd");
    const Image_File large(2048, 2048, "even");
    const struct {
        const char* name;
        const Image_File* file;
        std::uint32_t first;
        std::uint32_t count;
        bool in_place;
        std::vector<Test_Page_Cache::Logged> reads;  // after the opening
    } cases[] = {
        {"a small file, to its last byte", &small_even, 0, 256 * 256, true, {}},
        {"a small file at an odd offset", &small_odd, 0, 256 * 256, false, {}},
        {"the first chunk of a large file", &large, 0, chunk_pixels, true, {}},
        {"a large file's second chunk, partly in the opening",
         &large,
         chunk_pixels,
         chunk_pixels,
         false,
         // up to the chunk's end, after 68 bytes and two chunks of 2-byte pixels
         {{Call::blocking_read, opening_read_bytes, 68 + 4 * std::uint64_t{chunk_pixels} - opening_read_bytes}}},
    };
    Input_Memory* memory = allocate_input_memory();
    ASSERT_NE(memory, nullptr);
    std::vector<std::uint16_t> buffer(chunk_pixels);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Test_Page_Cache cache(c.file->size(), true, true);
        VeLor_Header header{};
        {
            Image_Input input(*memory, cache);
            ASSERT_TRUE(open_image(c.file->path().c_str(), header, input));
            const std::size_t opened = cache.calls().size();
            const Pixels_Read read = read_chunk(input, c.first, c.count, buffer.data());
            ASSERT_EQ(read.count, c.count);
            // A big-endian host swaps every pixel, so it takes none in place.
            EXPECT_EQ(read.pixels != buffer.data(), c.in_place && std::endian::native == std::endian::little);
            EXPECT_TRUE(std::equal(read.pixels, read.pixels + read.count,
                                   c.file->pixels().begin() + static_cast<std::ptrdiff_t>(c.first)));
            const std::vector<Test_Page_Cache::Logged> calls = cache.calls();
            EXPECT_EQ(
                std::vector<Test_Page_Cache::Logged>(calls.begin() + static_cast<std::ptrdiff_t>(opened), calls.end()),
                c.reads);
        }
        std::free(header.comment);
    }
    release_input_memory(memory);
}

// The drops behind the chunks done cover the 2 MiB steps wholly before the
// last byte of the last chunk done, each once. After 68 bytes of header and
// comment, the first 8 chunks of a large frame end 68 bytes past the first
// step, the first 7 a chunk short of it; the pixels of a 46603 x 45 frame end
// 34 bytes short of the second step, and its last byte past it.
TEST(ReadImage, DropsBehindChunksEndAtTheLastByteOfTheLastChunkDone)
{
    using Call = Test_Page_Cache::Call;
    using Drops = std::vector<Test_Page_Cache::Logged>;
    constexpr std::uint64_t step = drop_step_bytes;
    const Image_File large(2048, 2048, "even");
    const Image_File wide(46603, 45, "even");
    const struct {
        const Image_File* file;
        std::vector<std::pair<std::uint32_t, Drops>> calls;  // chunk_end, and the drops so far
    } runs[] = {
        {&large,
         {{7, {}},
          {8, {{Call::drop, 0, step}}},
          {8, {{Call::drop, 0, step}}},
          {15, {{Call::drop, 0, step}}},
          {16, {{Call::drop, 0, step}, {Call::drop, step, step}}}}},
        {&wide, {{16, {{Call::drop, 0, 2 * step}}}}},
    };
    Input_Memory* memory = allocate_input_memory();
    ASSERT_NE(memory, nullptr);
    for (const auto& run : runs) {
        Test_Page_Cache cache(run.file->size(), false, true);
        VeLor_Header header{};
        {
            Image_Input input(*memory, cache);
            ASSERT_TRUE(open_image(run.file->path().c_str(), header, input));
            for (const auto& [chunk_end, drops] : run.calls) {
                SCOPED_TRACE(testing::Message() << input.pixel_count << " pixels, chunks before " << chunk_end);
                drop_behind_chunks(input, chunk_end);
                EXPECT_EQ(cache.calls_of(Call::drop), drops);
            }
        }
        std::free(header.comment);
    }
    release_input_memory(memory);
}

}  // namespace
