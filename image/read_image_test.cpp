#include "read_image.h"

#include "image_file.h"
#include "test_page_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <string>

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

// The pixels that the opening read holds are used where they lie, up to its
// last byte; a range past it, or at an odd offset, is read instead.
TEST(ReadImage, PixelsTheOpeningHoldsAreUsedInPlace)
{
    if constexpr (std::endian::native != std::endian::little) {
        GTEST_SKIP() << "pixels are used in place only where the host is little-endian";
    }
    const Image_File even(2048, 2048, "even");
    const Image_File odd(2048, 2048, "odd");
    // The opening read ends at opening_read_bytes: pixels [0, held) after the
    // 68 bytes of the header and the even comment.
    const auto held = static_cast<std::uint32_t>((opening_read_bytes - 68) / 2);
    const struct {
        const char* name;
        const Image_File* file;
        std::uint32_t first;
        std::uint32_t count;
        bool in_place;
    } cases[] = {
        {"the first chunk", &even, 0, chunk_pixels, true},
        {"up to the opening's last byte", &even, 0, held, true},
        {"the last pixel it holds", &even, held - 1, 1, true},
        {"one pixel past it", &even, 0, held + 1, false},
        {"past it", &even, held, 1, false},
        {"at an odd offset", &odd, 0, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Test_Page_Cache cache(c.file->size(), true, true);
        Input_Memory* memory = allocate_input_memory();
        ASSERT_NE(memory, nullptr);
        VeLor_Header header{};
        {
            Image_Input input(*memory, cache);
            ASSERT_TRUE(open_image(c.file->path().c_str(), header, input));
            const std::uint16_t* in_place = pixels_in_opening(input, c.first, c.count);
            EXPECT_EQ(in_place != nullptr, c.in_place);
            if (in_place != nullptr) {
                EXPECT_TRUE(std::equal(in_place, in_place + c.count, c.file->pixels().begin() + c.first));
            }
        }
        release_input_memory(memory);
        std::free(header.comment);
    }
}

}  // namespace
