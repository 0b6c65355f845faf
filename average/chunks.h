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

// Work that must go on while an input is read, such as answering another
// process: called by the thread that started the read, between the chunks
// that it reads itself. None is the default.
struct Between_Chunks {
    void (*call)(void* context) = nullptr;
    void* context = nullptr;

    void operator()() const
    {
        if (call != nullptr) {
            call(context);
        }
    }
};
