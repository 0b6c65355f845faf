#include "pixel_block.h"

#include <bit>
#include <cstdint>
#include <cstdlib>

std::uint16_t* allocate_pixels(std::uint32_t count)
{
    const std::uint64_t bytes = std::uint64_t{count} * sizeof(std::uint16_t);
    if (bytes > SIZE_MAX) {
        return nullptr;
    }
    // malloc(0) may return null; one spare byte keeps an empty block distinct from a failure.
    return static_cast<std::uint16_t*>(std::malloc(bytes == 0 ? 1 : static_cast<std::size_t>(bytes)));
}

void release_pixels(std::uint16_t* pixels)
{
    std::free(pixels);
}

// Outside a template, both branches of the if constexpr below are compiled,
// so this cannot sit in the little-endian one.
static_assert(std::endian::native == std::endian::big || std::endian::native == std::endian::little,
              "mixed-endian hosts are not supported");

void convert_pixel_byte_order(std::uint16_t* pixels, std::uint32_t count)
{
    if constexpr (std::endian::native == std::endian::big) {
        for (std::uint32_t i = 0; i < count; ++i) {
            pixels[i] = static_cast<std::uint16_t>((pixels[i] >> 8) | (pixels[i] << 8));
        }
    } else {
        (void)pixels;
        (void)count;
    }
}
