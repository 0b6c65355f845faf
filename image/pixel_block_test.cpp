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

TEST(PixelBlock, BlocksBeyondA32BitAddressSpaceAreRefused)
{
    if (sizeof(std::size_t) > 4) {
        GTEST_SKIP() << "only a 32-bit size_t can wrap a block's byte size; the i686 build runs this";
    }
    // In a 32-bit size_t, 65,535 x 32,769 pixels (4,295,032,830 bytes) wrap to
    // 65,534 bytes, a block the read would fill far past its end. 65,535 x
    // 32,768 pixels (4 GiB less 128 KiB) fit in size_t, but no 32-bit
    // process can hold any of them.
    for (const std::uint32_t count : {65535U * 65535U, 65535U * 32769U, 65535U * 32768U}) {
        std::uint16_t* pixels = allocate_pixels(count);
        EXPECT_EQ(pixels, nullptr) << count << " pixels";
        release_pixels(pixels);
    }
}

}  // namespace
