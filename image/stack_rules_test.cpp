/*
 * Checks both stack rules against tables of cases, with headers built in memory, so that even the
 * largest image needs no file. header_of encodes the fields the rules read; each test passes such
 * a header to its rule and compares both members of the result. SCOPED_TRACE names the row in a
 * failure, and EXPECT_EQ lets the later rows run after a mismatch.
 */
#include "stack_rules.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// Value initialization leaves comment null, so a row can declare a comment length with no text
// behind it; the rules read only bytes. Each number is split low byte first: a width of 300,
// 0x012C, is stored as 0x2C, 0x01.
VeLor_Header header_of(std::uint16_t width, std::uint16_t height, std::uint16_t comment_bytes = 0)
{
    VeLor_Header header{};
    header.bytes[0] = 'I';
    header.bytes[1] = 'M';
    header.bytes[comment_length_offset] = static_cast<unsigned char>(comment_bytes & 0xFF);
    header.bytes[comment_length_offset + 1] = static_cast<unsigned char>(comment_bytes >> 8);
    header.bytes[width_offset] = static_cast<unsigned char>(width & 0xFF);
    header.bytes[width_offset + 1] = static_cast<unsigned char>(width >> 8);
    header.bytes[height_offset] = static_cast<unsigned char>(height & 0xFF);
    header.bytes[height_offset + 1] = static_cast<unsigned char>(height >> 8);
    return header;
}

// Past the signed 32-bit range and only 131,070 below the unsigned limit, so the rows that double
// it into bytes widen it to 64 bits first.
constexpr std::uint32_t largest_count = 4294836225U;  // 65,535 * 65,535

// Rows sit on both sides of equality: after a first input of 12 pixels, 2 * 3 adds 6, 4 * 3 pairs
// all 12, and 13 * 1 is refused. A count of 0 can come with any of the three kinds, so kind is
// checked as well as pixels_added.
TEST(StackRules, ALaterInputIsHeldToTheFirstInputsPixelCount)
{
    const struct {
        const char* name;
        std::uint32_t first_pixels;
        std::uint16_t width;
        std::uint16_t height;
        Stack_Step::Kind kind;
        std::uint32_t pixels_added;
    } cases[] = {
        {"the same shape", 12, 4, 3, Stack_Step::paired_by_index, 12},
        {"another shape of as many pixels", 12, 3, 4, Stack_Step::paired_by_index, 12},
        {"one row of as many pixels", 12, 12, 1, Stack_Step::paired_by_index, 12},
        {"fewer pixels", 12, 2, 3, Stack_Step::adds_fewer, 6},
        {"no pixels after some", 12, 0, 3, Stack_Step::adds_fewer, 0},
        {"one pixel more", 12, 13, 1, Stack_Step::refused, 0},
        {"more pixels", 12, 5, 3, Stack_Step::refused, 0},
        {"any pixel after none", 0, 1, 1, Stack_Step::refused, 0},
        {"none after none", 0, 0, 7, Stack_Step::paired_by_index, 0},
        // Counts past 31 bits compare unsigned.
        {"the largest after the largest", largest_count, 65535, 65535, Stack_Step::paired_by_index, largest_count},
        {"one row fewer than the largest", largest_count, 65535, 65534, Stack_Step::adds_fewer, largest_count - 65535},
        {"the largest after one row fewer", largest_count - 65535, 65535, 65535, Stack_Step::refused, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Stack_Step step = later_input_step(c.first_pixels, header_of(c.width, c.height));
        EXPECT_EQ(step.kind, c.kind);
        EXPECT_EQ(step.pixels_added, c.pixels_added);
    }
}

// Sizes are spelled as header + comment + pixel bytes to show where each file ends. A 4 * 3 image
// needs 24 pixel bytes: with 23, the division gives 11 whole pixels and none past, while 25 gives
// all 12 and one byte past.
TEST(StackRules, AFilesSizeGivesItsWholePixelsAndTheBytesPastThem)
{
    const struct {
        const char* name;
        std::uint16_t width;
        std::uint16_t height;
        std::uint16_t comment_bytes;
        std::uint64_t file_bytes;
        std::uint64_t held;
        std::uint64_t bytes_past;
    } cases[] = {
        {"whole", 4, 3, 5, 64 + 5 + 24, 12, 0},
        {"whole, no comment", 4, 3, 0, 64 + 24, 12, 0},
        {"whole, no pixels", 0, 7, 2, 64 + 2, 0, 0},
        {"a byte past", 4, 3, 5, 64 + 5 + 25, 12, 1},
        {"bytes past no pixels", 0, 7, 0, 64 + 9, 0, 9},
        {"half a pixel short", 4, 3, 5, 64 + 5 + 23, 11, 0},
        {"a pixel short", 4, 3, 5, 64 + 5 + 22, 11, 0},
        {"the header and comment alone", 4, 3, 5, 64 + 5, 0, 0},
        // A size that ends in the header or the comment holds no pixel.
        {"cut in the comment", 4, 3, 5, 64 + 2, 0, 0},
        {"cut in the header", 4, 3, 5, 10, 0, 0},
        {"empty", 4, 3, 0, 0, 0, 0},
        // The largest pixel block takes more bytes than 32 bits hold.
        {"the largest, whole", 65535, 65535, 65535, 64 + 65535 + 2 * std::uint64_t{largest_count}, largest_count, 0},
        {"the largest, a byte past", 65535, 65535, 0, 64 + 2 * std::uint64_t{largest_count} + 1, largest_count, 1},
        {"the largest, cut after one pixel", 65535, 65535, 0, 64 + 3, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Pixels_Held pixels = pixels_in_file(header_of(c.width, c.height, c.comment_bytes), c.file_bytes);
        EXPECT_EQ(pixels.held, c.held);
        EXPECT_EQ(pixels.bytes_past, c.bytes_past);
    }
}

}  // namespace
