#pragma once

#include "input_file.h"
#include "velor_header.h"

#include <cstdint>

// An input whose header and comment have been read and checked, open at the
// start of its pixels.
struct Image_Input {
    Input_File file;
    const char* path = nullptr;
    std::uint64_t pixel_offset = 0;  // bytes before the first pixel
    std::uint32_t pixel_count = 0;
};

// Opens path and reads its header and comment into header (the previous
// comment is released). On failure the reason has been printed and nothing
// is left open; header may hold part of what was read, and still owns its
// comment.
bool open_image(const char* path, VeLor_Header& header, Image_Input& input);

// True when the pixels may be read in any order, by several threads at once;
// otherwise they are read front to back, by one thread.
inline bool reads_in_parallel(const Image_Input& input)
{
    return input.file.positional;
}

// How many of its pixels the input holds, where that is known before they are
// read: a plain file's size tells. Otherwise all of them.
std::uint32_t pixels_held(const Image_Input& input);

// Reads count pixels from pixel first on into pixels, in host order, and
// returns how many whole pixels it read: fewer than count only where the file
// ends or cannot be read. A front-to-back input must be read at its next pixel.
std::uint32_t read_pixels(Image_Input& input, std::uint32_t first, std::uint32_t count, std::uint16_t* pixels);

// Prints the lines for an input whose pixels ran out, or could not be read,
// after pixels_read whole pixels.
void report_pixels_missing(const Image_Input& input, std::uint32_t pixels_read);

void close_image(Image_Input& input);
