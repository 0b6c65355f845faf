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

// Walks [first, first + count) in order, in steps of at most step_pixels:
// step(at, pixels) handles one and returns how many of them it did. Stops at
// the first step done short and returns the position where it stopped, or
// first + count when every step was done in full.
template <class Step>
std::uint32_t for_each_chunk(std::uint32_t first, std::uint32_t count, std::uint32_t step_pixels, Step&& step)
{
    const std::uint32_t end = first + count;
    for (std::uint32_t at = first; at < end;) {
        const std::uint32_t wanted = end - at < step_pixels ? end - at : step_pixels;
        const std::uint32_t done = step(at, wanted);
        at += done;
        if (done < wanted) {
            return at;
        }
    }
    return end;
}
