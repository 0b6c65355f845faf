#include "pixel_block.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

TEST(PixelBlock, ConvertsFileOrderToHostValues)
{
    // Two pixels as they lie in a file: 0x1234 and 0xFF01.
    const unsigned char file_bytes[] = {0x34, 0x12, 0x01, 0xFF};
    std::uint16_t pixels[2];
    std::memcpy(pixels, file_bytes, sizeof file_bytes);

    convert_pixel_byte_order(pixels, 2);
    EXPECT_EQ(pixels[0], 0x1234);
    EXPECT_EQ(pixels[1], 0xFF01);

    convert_pixel_byte_order(pixels, 2);
    EXPECT_EQ(std::memcmp(pixels, file_bytes, sizeof file_bytes), 0);
}

TEST(PixelBlock, EmptyBlockIsNotAFailure)
{
    std::uint16_t* pixels = allocate_pixels(0);
    EXPECT_NE(pixels, nullptr);
    release_pixels(pixels);
}

}  // namespace
