#pragma once

#include "velor_header.h"

#include <cstdint>
#include <cstdio>

// The output image, from its creation to its close. It is written in file
// order, by one thread, and every byte goes by the system's own writes, none
// through the stream's buffer: a buffer that the C library threw away after
// a failed write would leave a gap that later writes close up. A plain file
// takes the bytes at their offsets; anything else, such as a pipe or a
// device, takes them in turn.
struct Image_Output {
    std::FILE* file = nullptr;
    const char* path = nullptr;
    std::uint64_t pixel_offset = 0;  // bytes before the first pixel
    std::uint32_t pixel_count = 0;
    bool positional = false;      // written at offsets
    std::uint64_t failed_at = 0;  // the first byte a failed write did not write
};

// The parts of the output whose lines report a failed write, in file
// order, and its close. The header has none of its own: it is shorter than
// a block.
enum class Output_Part { comment, pixels, close };

// The size of the blocks a failed write is told in: a stream's usual buffer.
constexpr std::uint64_t reported_block_bytes = 4096;

// Which part's line reports a write that failed at byte failed of an output
// of total bytes whose pixels start at pixel_offset. The lines are those a
// writer through a stream buffer of the usual 4 KiB gives, which hands the
// system a block only once it is given a byte past it: the part that holds
// the first byte after the failed one's block, or the close where there is
// none. So a small output's failure shows at its close, and one in a long
// comment in the comment.
constexpr Output_Part reporting_part(std::uint64_t failed, std::uint64_t pixel_offset, std::uint64_t total)
{
    const std::uint64_t block_end = (failed / reported_block_bytes + 1) * reported_block_bytes;
    if (block_end >= total) {
        return Output_Part::close;
    }
    return block_end < pixel_offset ? Output_Part::comment : Output_Part::pixels;
}

// Creates or truncates path and writes header's 64 bytes and its comment; the
// pixel_count(header) pixels are to follow. Returns only on success: any
// failure prints its line and ends the process with status -1.
void create_image(const char* path, const VeLor_Header& header, Image_Output& output);

// Writes count pixels at pixel first, which is where the pixels written
// before end. pixels is in host order; on a big-endian host it is put into
// file order in place. Returns how many of them, from the first, were written
// whole: count unless a write failed. Part of the next pixel may have been
// written as well.
std::uint32_t write_pixels(Image_Output& output, std::uint32_t first, std::uint32_t count, std::uint16_t* pixels);

// Prints the line for pixels that could not be written and ends the process
// with status -1. The output keeps what the system took, in order: the
// header, the comment and the pixels before the failed write, and what that
// write took of the rest, which may end inside a pixel.
[[noreturn]] void fail_unwritten_pixels(const Image_Output& output);

// Closes the output once every pixel has been written. Returns only on
// success: a failure prints its line and ends the process with status -1.
void finish_image(Image_Output& output);
