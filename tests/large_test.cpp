// The largest sums a 16-bit image can have: 32,768 x 32,768 pixels, the size
// where byte counts first need more than 32 bits, with 2^31 bytes of pixels
// and exactly 2^32 bytes of sums; and 65,535 x 65,535 pixels, the largest the
// format allows, with 16 GiB of sums. The inputs are sparse files, zero but
// for a few sample pixels. The tool's peak memory is printed and held to the
// sums and a little more: it never holds a whole input's pixels.

#include "image_fixture.h"
#include "run_tool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t gib = std::uint64_t{1} << 30;
// Beside 4 bytes of sums per position: the program, its libraries, the
// threads' chunk buffers and stream buffers.
constexpr std::uint64_t peak_allowance_bytes = std::uint64_t{16} << 20;

struct Large_Case {
    std::uint16_t side;
    std::vector<std::uint64_t> samples;  // positions that hold a pixel in both inputs
    std::uint64_t free_memory_bytes;     // needed to run
    std::uint64_t free_disk_bytes;       // needed for the output, written in full
};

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

std::uint64_t pixel_count(const Large_Case& c)
{
    return std::uint64_t{c.side} * c.side;
}

// A header, the comment, then a hole up to the file's full length with the
// sample pixels written into it.
void write_sparse_input(const std::filesystem::path& path, const Large_Case& c, const std::string& comment,
                        unsigned input)
{
    Test_Image header;
    header.comment = comment;
    header.width = c.side;
    header.height = c.side;
    header.tail.fill(static_cast<unsigned char>(input));
    write_file(path, image_bytes(header));
    const std::uint64_t pixels_at = 64 + comment.size();
    std::filesystem::resize_file(path, pixels_at + 2 * pixel_count(c));
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    for (std::uint64_t position : c.samples) {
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

std::uint16_t pixel_at(std::ifstream& file, std::uint64_t pixels_at, std::uint64_t position)
{
    unsigned char bytes[2] = {0, 0};
    file.seekg(static_cast<std::streamoff>(pixels_at + 2 * position));
    file.read(reinterpret_cast<char*>(bytes), 2);
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

// Why the case cannot run here, or empty when it can.
std::string skip_reason(const Large_Case& c)
{
#if defined(PIXMEAN_ASAN)
    return "the address sanitizer's shadow memory would be counted against the 4 bytes per pixel";
#elif defined(PIXMEAN_TSAN)
    return "the thread sanitizer's shadow memory would be counted against the 4 bytes per pixel";
#endif
    if (tool_is_emulated()) {
        return "the peak memory measured would be the emulator's";
    }
    if (tool_pointer_bits() < 64) {
        return "a 32-bit tool cannot hold 4 GiB of sums or more";
    }
    const std::uint64_t memory = available_memory_bytes();
    if (memory < c.free_memory_bytes) {
        return "needs " + std::to_string(c.free_memory_bytes / gib) + " GiB of free memory, the machine has " +
               std::to_string(memory >> 20) + " MiB";
    }
    const std::filesystem::path temp = std::filesystem::temp_directory_path();
    const std::uint64_t disk = std::filesystem::space(temp).available;
    if (disk < c.free_disk_bytes) {
        return "needs " + std::to_string(c.free_disk_bytes / gib) + " GiB of free disk in " + temp.string() +
               ", which has " + std::to_string(disk >> 20) + " MiB";
    }
    return "";
}

// Averages two sparse inputs and checks the output's header, its size, every
// sample and a zero neighbour of each, and the tool's peak memory.
void check_mean_of_two(const Large_Case& c)
{
    const Temp_Dir dir;
    write_sparse_input(dir / "a.img", c, "first", 1);
    write_sparse_input(dir / "b.img", c, "second", 2);
    Run_Options options;
    options.working_directory = dir.path().string();

    const Run_Result result = run_pixmean({"a.img", "b.img", "out.img"}, options);

    EXPECT_EQ(result.out, "read a.img\nread b.img\noutput out.img \n");
    EXPECT_EQ(result.err, "");
    ASSERT_EQ(result.status, 0);

    const std::uint64_t pixels_at = 64 + 6;
    ASSERT_EQ(std::filesystem::file_size(dir / "out.img"), pixels_at + 2 * pixel_count(c));
    EXPECT_EQ(read_head(dir / "out.img", pixels_at), read_head(dir / "b.img", pixels_at))
        << "the header and comment of the last input";
    std::ifstream out(dir / "out.img", std::ios::binary);
    for (std::uint64_t position : c.samples) {
        const unsigned mean = (unsigned{sample_value(position, 1)} + sample_value(position, 2)) / 2;
        EXPECT_EQ(pixel_at(out, pixels_at, position), mean) << "position " << position;
        // A neighbour that was zero in both inputs stays zero.
        const std::uint64_t neighbour = position + 2;
        if (neighbour < pixel_count(c) && std::ranges::find(c.samples, neighbour) == c.samples.end()) {
            EXPECT_EQ(pixel_at(out, pixels_at, neighbour), 0) << "position " << neighbour;
        }
    }

    const std::uint64_t peak_limit_bytes = 4 * pixel_count(c) + peak_allowance_bytes;
    std::cout << "peak resident memory: " << (result.peak_resident_bytes >> 20) << " MiB for " << pixel_count(c)
              << " pixels, " << static_cast<double>(result.peak_resident_bytes) / static_cast<double>(pixel_count(c))
              << " bytes per pixel (at most " << (peak_limit_bytes >> 20) << " MiB)\n";
    EXPECT_LE(result.peak_resident_bytes, peak_limit_bytes);
}

TEST(Large, SumsOfExactly4GiB)
{
    constexpr std::uint64_t pixels = std::uint64_t{1} << 30;
    // The ends, and both sides of the indexes whose byte offsets pass 2^31 in
    // the sums (2^29) and in the pixels (2^30 - 1 is the last).
    const Large_Case c{
        32768,
        {0, 1, 12345, (pixels >> 1) - 1, pixels >> 1, (pixels >> 1) + 1, 3 * (pixels >> 2), pixels - 2, pixels - 1},
        8 * gib,
        4 * gib};
    const std::string reason = skip_reason(c);
    if (!reason.empty()) {
        GTEST_SKIP() << reason;
    }
    check_mean_of_two(c);
}

TEST(Large, LargestImageTheFormatAllows)
{
    constexpr std::uint64_t bit_29 = std::uint64_t{1} << 29;
    constexpr std::uint64_t bit_30 = std::uint64_t{1} << 30;
    constexpr std::uint64_t bit_31 = std::uint64_t{1} << 31;
    constexpr std::uint64_t pixels = std::uint64_t{65535} * 65535;
    // The ends, the last chunk's one pixel (pixels - 1), and both sides of the
    // indexes where eight threads' parts meet (2^29), where byte offsets pass
    // 2^32 in the sums (2^30) and in the pixels (2^31), and where an index
    // passes a signed 32-bit one (2^31).
    const Large_Case c{65535,
                       {0, 1, 12345, bit_29 - 1, bit_29, bit_30 - 1, bit_30, bit_30 + 1, bit_31 - 1, bit_31, bit_31 + 1,
                        3 * bit_30 + 7, pixels - 2, pixels - 1},
                       20 * gib,
                       12 * gib};
    const std::string reason = skip_reason(c);
    if (!reason.empty()) {
        GTEST_SKIP() << reason;
    }
    check_mean_of_two(c);
}

}  // namespace
