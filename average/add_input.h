#pragma once

#include "read_image.h"
#include "slice_workers.h"

#include <cstdint>

// Reads the pixels of input into its first pixel_count sums, a chunk at a
// time, split over the workers where the input can be read in parallel.
// The first input's pixels are stored, every later one's added. Each worker
// reads into its own buffer of buffer_pixels pixels in buffers, at
// buffers + worker * buffer_pixels. Returns false after printing the lines
// for pixels that could not be read, with the position of the first of them.
template <class Sum>
bool add_input(Image_Input& input, Sum* sums, bool first_input, Slice_Workers& workers, std::uint16_t* buffers,
               std::uint32_t buffer_pixels);
