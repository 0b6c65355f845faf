// The largest sums a 16-bit image can have at the size where byte counts
// first need more than 32 bits: 32,768 x 32,768 pixels, 2^31 bytes of pixels
// and exactly 2^32 bytes of sums. The inputs are sparse files, zero but for a
// few sample pixels.

#include "image_fixture.h"
#include "run_tool.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace {

constexpr std::uint16_t side = 32768;
constexpr std::uint64_t pixel_count = std::uint64_t{side} * side;  // 2^30
constexpr std::uint64_t required_free_bytes = std::uint64_t{8} << 30;
// 4 bytes of sums and 2 of one pixel block per position, plus the program,
// its libraries and stream buffers.
constexpr std::uint64_t peak_limit_bytes = 6 * pixel_count + (std::uint64_t{64} << 20);

// Sample positions: the ends, and both sides of the indexes whose byte
// offsets pass 2^31 in the sums (2^29) and in the pixel block (2^30 - 1 is
// the last).
constexpr std::uint64_t samples[] = {0,
                                     1,
                                     12345,
                                     (std::uint64_t{1} << 29) - 1,
                                     std::uint64_t{1} << 29,
                                     (std::uint64_t{1} << 29) + 1,
                                     3 * (std::uint64_t{1} << 28),
                                     pixel_count - 2,
                                     pixel_count - 1};

std::uint64_t available_memory_bytes()
{
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::uint64_t kib = 0;
    std::string unit;
    while (meminfo >> key >> kib >> unit) {
        if (key == "MemAvailable:") {
            return kib * 1024;
        }
    }
    return 0;
}

std::uint16_t sample_value(std::uint64_t position, unsigned input)
{
    return static_cast<std::uint16_t>((position * 7919 + std::uint64_t{input} * 40503) % 65536);
}

// A header, the comment, then a hole up to the file's full length with the
// sample pixels written into it.
void write_sparse_input(const std::filesystem::path& path, const std::string& comment, unsigned input)
{
    Test_Image header;
    header.comment = comment;
    header.width = side;
    header.height = side;
    header.tail.fill(static_cast<unsigned char>(input));
    write_file(path, image_bytes(header));
    const std::uint64_t pixels_at = 64 + comment.size();
    std::filesystem::resize_file(path, pixels_at + 2 * pixel_count);
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    for (std::uint64_t position : samples) {
        const std::uint16_t value = sample_value(position, input);
        const char bytes[2] = {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
        file.seekp(static_cast<std::streamoff>(pixels_at + 2 * position));
        file.write(bytes, 2);
    }
    ASSERT_TRUE(file.flush());
}

std::string read_head(const std::filesystem::path& path, std::size_t size)
{
    std::ifstream file(path, std::ios::binary);
    std::string head(size, '\0');
    file.read(head.data(), static_cast<std::streamsize>(size));
    return head;
}

bool is_sample(std::uint64_t position)
{
    return std::ranges::find(samples, position) != std::end(samples);
}

std::uint16_t pixel_at(std::ifstream& file, std::uint64_t pixels_at, std::uint64_t position)
{
    unsigned char bytes[2] = {0, 0};
    file.seekg(static_cast<std::streamoff>(pixels_at + 2 * position));
    file.read(reinterpret_cast<char*>(bytes), 2);
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

TEST(Large, SumsOfExactly4GiB)
{
#if defined(PIXMEAN_ASAN)
    GTEST_SKIP() << "the address sanitizer's shadow memory would be counted against the 6 bytes per pixel";
#endif
    if (tool_is_emulated()) {
        GTEST_SKIP() << "the peak memory measured would be the emulator's";
    }
    if (tool_pointer_bits() < 64) {
        GTEST_SKIP() << "a 32-bit tool cannot hold 4 GiB of sums";
    }
    const std::uint64_t available = available_memory_bytes();
    if (available < required_free_bytes) {
        GTEST_SKIP() << "needs 8 GiB of free memory, the machine has " << (available >> 20) << " MiB";
    }
    const Temp_Dir dir;
    write_sparse_input(dir / "a.img", "first", 1);
    write_sparse_input(dir / "b.img", "second", 2);
    Run_Options options;
    options.working_directory = dir.path().string();

    const Run_Result result = run_pixmean({"a.img", "b.img", "out.img"}, options);

    EXPECT_EQ(result.out, "read a.img\nread b.img\noutput out.img \n");
    EXPECT_EQ(result.err, "");
    ASSERT_EQ(result.status, 0);

    const std::uint64_t pixels_at = 64 + 6;
    ASSERT_EQ(std::filesystem::file_size(dir / "out.img"), pixels_at + 2 * pixel_count);
    EXPECT_EQ(read_head(dir / "out.img", pixels_at), read_head(dir / "b.img", pixels_at))
        << "the header and comment of the last input";
    std::ifstream out(dir / "out.img", std::ios::binary);
    for (std::uint64_t position : samples) {
        const unsigned mean = (unsigned{sample_value(position, 1)} + sample_value(position, 2)) / 2;
        EXPECT_EQ(pixel_at(out, pixels_at, position), mean) << "position " << position;
        // A neighbour that was zero in both inputs stays zero.
        const std::uint64_t neighbour = position + 2;
        if (neighbour < pixel_count && !is_sample(neighbour)) {
            EXPECT_EQ(pixel_at(out, pixels_at, neighbour), 0) << "position " << neighbour;
        }
    }

    // Every child of this test is the one run above, so the children's peak is its peak.
    rusage usage{};
    ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
    const std::uint64_t peak_bytes = std::uint64_t(usage.ru_maxrss) * 1024;
    std::cout << "peak resident memory: " << (peak_bytes >> 20) << " MiB for " << pixel_count << " pixels, "
              << static_cast<double>(peak_bytes) / static_cast<double>(pixel_count) << " bytes per pixel\n";
    EXPECT_LE(peak_bytes, peak_limit_bytes);
}

}  // namespace
