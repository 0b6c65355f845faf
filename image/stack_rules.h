#pragma once

#include "velor_header.h"

#include <cstdint>

// pixmean's rules about a stack, which velorinfo reports before a run.

// What pixmean does with a later input, whose header has been read, given the
// pixel count of the first input, which sized the sums. Pixels are paired by
// their index alone, so only the counts matter, not the widths and heights.
struct Stack_Step {
    enum Kind {
        refused,          // more pixels than the first: the run stops at this input
        adds_fewer,       // fewer pixels: only these are added, the rest of the sums keep theirs
        paired_by_index,  // as many pixels: each is added to the sum at its index
    } kind;
    std::uint32_t pixels_added;  // pixel_count(header), or 0 when refused
};

Stack_Step later_input_step(std::uint32_t first_pixels, const VeLor_Header& header);

// The pixels a file of file_bytes holds after its header and comment, as
// header declares them: the whole ones among the first pixel_count(header),
// and the bytes past the last of them. A file cut short has held < count and
// no bytes past; a stray odd byte at the cut is not a pixel.
struct Pixels_Held {
    std::uint64_t held;
    std::uint64_t bytes_past;
};

Pixels_Held pixels_in_file(const VeLor_Header& header, std::uint64_t file_bytes);

// The same for count pixels that start at byte pixel_offset.
Pixels_Held pixels_in_file(std::uint64_t pixel_offset, std::uint32_t count, std::uint64_t file_bytes);
