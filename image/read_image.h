#pragma once

#include "input_file.h"
#include "pixel_block.h"
#include "velor_header.h"

#include <cstddef>
#include <cstdint>

// A plain file of at most this many bytes is read whole in one call: room
// for the header, a comment of a few KiB and a chunk of pixels, so that a
// small input is opened, read and closed in four system calls.
constexpr std::size_t opening_read_bytes = header_size + 4096 + std::size_t{chunk_pixels} * sizeof(std::uint16_t);

// An input whose header and comment have been read and checked, open at the
// start of its pixels.
struct Image_Input {
    // The file's bytes [0, opening_bytes), read with its header; pixels among
    // them are taken from here rather than read again. Held as 16-bit values
    // so that pixels at an even offset can be used in place. Page-aligned, so
    // each byte lies at its file offset's place in a page, where the kernel
    // copies fastest. Left uninitialised: only opening_bytes of it are read.
    alignas(4096) std::uint16_t opening[opening_read_bytes / sizeof(std::uint16_t)];
    std::size_t opening_bytes = 0;
    Input_File file;
    // What the page cache held of a plain file when it was opened, as far as
    // its first chunk tells. One that it held none of is dropped from it once
    // read, so that reading it leaves the cache as it was; of one that it
    // held in part, the part it held stays, and so does the rest.
    Cached cached = Cached::unknown;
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

// Where the opening read already holds pixels [first, first + count) in host
// order, in place: their address, or nullptr when it does not hold them all,
// they lie at an odd offset, or the host's byte order differs from the file's.
// read_pixels then gives the same pixels.
const std::uint16_t* pixels_in_opening(const Image_Input& input, std::uint32_t first, std::uint32_t count);

// Drops the file's bytes [offset, offset + bytes), once read, from the page
// cache, where it held none of the input when it was opened: the whole
// pages among them, or as much of a block as the cache keeps together. The
// rest goes at close_image. Any thread may call it.
void drop_bytes_read(const Image_Input& input, std::uint64_t offset, std::uint64_t bytes);

// Prints the lines for an input whose pixels ran out, or could not be read,
// after pixels_read whole pixels.
void report_pixels_missing(const Image_Input& input, std::uint32_t pixels_read);

// Closes the input, and drops it from the page cache where the cache held
// none of it when it was opened.
void close_image(Image_Input& input);
