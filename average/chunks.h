#pragma once

#include "pixel_block.h"

#include <cstdint>

// Chunk k of a pixel block holds pixels k * chunk_pixels onwards; the last
// one is short where the pixels do not fill it.

// The chunks that pixel_count pixels make.
constexpr std::uint32_t chunks_in(std::uint32_t pixel_count)
{
    return static_cast<std::uint32_t>((std::uint64_t{pixel_count} + chunk_pixels - 1) / chunk_pixels);
}
