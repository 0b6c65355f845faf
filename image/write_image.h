#pragma once

#include "velor_header.h"

#include <cstdint>
#include <cstdio>

// The output image, from its creation to its close. A plain file takes its
// pixels at any offset, from several threads at once; anything else, such as
// a pipe or a device, takes them in order from one thread.
struct Image_Output {
    std::FILE* file = nullptr;
    const char* path = nullptr;
    std::uint64_t pixel_offset = 0;  // bytes before the first pixel
    std::uint32_t pixel_count = 0;
    bool positional = false;
};

// Creates or truncates path and writes header's 64 bytes and its comment; the
// pixel_count(header) pixels are to follow. Returns only on success: any
// failure prints its line and ends the process with status -1.
void create_image(const char* path, const VeLor_Header& header, Image_Output& output);

// Writes count pixels at pixel first. pixels is in host order; on a
// big-endian host it is put into file order in place. Returns how many of
// them, from the first, were written whole: count unless a write failed. At
// an offset, part of the next pixel may have been written as well.
std::uint32_t write_pixels(Image_Output& output, std::uint32_t first, std::uint32_t count, std::uint16_t* pixels);

// Prints the line for pixels that could not be written and ends the process
// with status -1. pixels_written counts the whole pixels, from the first and
// in order, that the system took, those of a write it took only in part
// included. The output is left as a writer in order would leave it: the
// header, the comment and those pixels, with no hole. A positional output is
// cut right after them, dropping the part of a pixel that a short write left
// and whatever other threads wrote further on; the cut never reaches into
// the header and comment, which were flushed before any pixel. An output
// written in order holds those pixels and whatever the stream got out of the
// next ones, which may end inside a pixel. Should the cut itself fail, the
// holes stay.
[[noreturn]] void fail_unwritten_pixels(const Image_Output& output, std::uint32_t pixels_written);

// Flushes and closes the output once every pixel has been written. Returns
// only on success: a failure prints its line and ends the process with
// status -1.
void finish_image(Image_Output& output);
