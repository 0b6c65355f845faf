#pragma once

#include "input_file.h"
#include "page_cache.h"
#include "pixel_block.h"
#include "read_plan.h"
#include "velor_header.h"

#include <cstddef>
#include <cstdint>
#include <optional>

// Memory that inputs are read through, made once for a run and used by each
// input in turn: a few hundred KiB, too much for a thread's stack.
struct Input_Memory {
    // The file's bytes [0, opening_bytes), read with its header; pixels among
    // them are taken from here rather than read again. Held as 16-bit values
    // so that pixels at an even offset can be used in place. Page-aligned, so
    // each byte lies at its file offset's place in a page, where the kernel
    // copies fastest. Left uninitialised: only opening_bytes of it are read.
    alignas(4096) std::uint16_t opening[opening_read_bytes / sizeof(std::uint16_t)];
    // What the inputs opened so far showed of the page cache.
    Cache_History history;
    // The plan of the input open now, made anew as each is opened.
    std::optional<Read_Plan> plan;
};

// nullptr when the memory cannot be had.
Input_Memory* allocate_input_memory();
void release_input_memory(Input_Memory* memory);

// An input whose header and comment have been read and checked, open at the
// start of its pixels. It is closed, and its drops done, when it goes, if
// close_image has not closed it before.
struct Image_Input {
    explicit Image_Input(Input_Memory& input_memory, Page_Cache& page_cache = system_page_cache())
        : memory(&input_memory), cache(&page_cache)
    {
    }
    ~Image_Input();
    Image_Input(const Image_Input&) = delete;
    Image_Input(Image_Input&&) = delete;
    Image_Input& operator=(const Image_Input&) = delete;
    Image_Input& operator=(Image_Input&&) = delete;

    Input_Memory* memory;
    Page_Cache* cache;
    std::size_t opening_bytes = 0;
    Input_File file;
    // What the page cache held of a plain file when it was opened, as the
    // read plan found it.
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

// How many of its pixels the input holds, where that is known before they are
// read: a plain file's size tells. Otherwise all of them.
std::uint32_t pixels_held(const Image_Input& input);

// Reads count pixels from pixel first on into pixels, in host order, and
// returns how many whole pixels it read: fewer than count only where the file
// ends or cannot be read. A front-to-back input must be read at its next
// pixel, and so must one whose reads are probed.
std::uint32_t read_pixels(Image_Input& input, std::uint32_t first, std::uint32_t count, std::uint16_t* pixels);

// Where the opening read already holds pixels [first, first + count) in host
// order, in place: their address, or nullptr when it does not hold them all,
// they lie at an odd offset, or the host's byte order differs from the file's.
// read_pixels then gives the same pixels.
const std::uint16_t* pixels_in_opening(const Image_Input& input, std::uint32_t first, std::uint32_t count);

// Pixels that a read gave: where they are, and how many whole pixels came.
struct Pixels_Read {
    const std::uint16_t* pixels = nullptr;
    std::uint32_t count = 0;
};

// The count pixels from pixel first on, in host order: in place where the
// opening read holds them all, otherwise read into pixels as read_pixels
// reads them. Fewer come only where the file ends or cannot be read.
Pixels_Read read_chunk(Image_Input& input, std::uint32_t first, std::uint32_t count, std::uint16_t* pixels);

// The order the read plan reads the input's pixels in, on slices workers.
// Where it is read in slices, its reads are not probed, so any thread may
// read it at any offset.
Read_Order planned_order(const Image_Input& input, unsigned slices);

// Drops from the page cache what the read plan drops of the bytes of the
// pixels in chunks [0, chunk_end), read and done with, unless done before.
// The rest go at close_image. Any thread may call it.
void drop_behind_chunks(const Image_Input& input, std::uint32_t chunk_end);

// Prints the lines for an input whose pixels ran out, or could not be read,
// after pixels_read whole pixels.
void report_pixels_missing(const Image_Input& input, std::uint32_t pixels_read);

// Closes the input, if it is open, and drops from the page cache what the
// read plan drops of it.
void close_image(Image_Input& input);
