#include "add_input.h"

#include "pixel_block.h"
#include "pixel_sums.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t chunk = chunk_pixels;
// 19 whole chunks and a short one: enough for four workers, and slices that
// end inside chunks of the grid's last stretch.
constexpr std::uint16_t width = 4096;
constexpr std::uint16_t height = 609;
constexpr std::uint32_t pixel_count = std::uint32_t{width} * height;

// A plain file written for one test and removed after it.
class Image_File {
public:
    // An image of pixel_count pixels whose comment has odd_comment ? 3 : 4
    // bytes, so that its pixels lie at odd or even offsets, cut to bytes.
    Image_File(bool odd_comment, std::uint64_t bytes) : path_(unique_path())
    {
        const std::string comment = odd_comment ? "odd" : "even";
        std::string file = "IM";
        for (const unsigned field : {static_cast<unsigned>(comment.size()), unsigned{width}, unsigned{height}}) {
            file.push_back(static_cast<char>(field & 0xFF));
            file.push_back(static_cast<char>(field >> 8));
        }
        file.resize(64, '\0');
        file += comment;
        pixels_.resize(pixel_count);
        for (std::uint32_t i = 0; i < pixel_count; ++i) {
            pixels_[i] = static_cast<std::uint16_t>(i * 2654435761U >> 16);
            file.push_back(static_cast<char>(pixels_[i] & 0xFF));
            file.push_back(static_cast<char>(pixels_[i] >> 8));
        }
        file.resize(static_cast<std::size_t>(std::min<std::uint64_t>(bytes, file.size())));
        std::ofstream(path_, std::ios::binary).write(file.data(), static_cast<std::streamsize>(file.size()));
    }
    ~Image_File()
    {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    Image_File(const Image_File&) = delete;
    Image_File& operator=(const Image_File&) = delete;

    std::string path() const { return path_.string(); }
    const std::vector<std::uint16_t>& pixels() const { return pixels_; }

private:
    static std::filesystem::path unique_path()
    {
        std::random_device random;
        return std::filesystem::temp_directory_path() / ("pixmean-add-input-" + std::to_string(random()) + ".img");
    }

    std::filesystem::path path_;
    std::vector<std::uint16_t> pixels_;
};

// Reads the file at path into sums in the given order, as a later input;
// returns where it stopped.
std::uint32_t add_file(const std::string& path, Read_Order order, Worker_Pool& workers, std::uint16_t* chunks,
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
            const Image_File file(odd_comment, file_bytes);
            for (const unsigned most : worker_limits) {
                Worker_Pool workers(most, pixel_count);
                std::uint16_t* chunks = allocate_pixels(workers.worker_count() * chunk);
                ASSERT_NE(chunks, nullptr);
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
                release_pixels(chunks);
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

}  // namespace
