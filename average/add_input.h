#pragma once

#include "read_image.h"
#include "slice_workers.h"

#include <cstddef>
#include <cstdint>

// Bytes the pacer of an in-order read reads at a time, ending on multiples of
// this in the file: large enough for the kernel to ramp its read-ahead up,
// small enough to stay in cache while it is dropped.
constexpr std::size_t pace_bytes = std::size_t{512} << 10;

// What an input's pixels are read through: one chunk buffer of chunk_pixels
// for each worker, worker w's at chunks + w * chunk_pixels, and, where it
// could be had, pace_bytes of scratch for reading ahead in file order.
struct Input_Buffers {
    std::uint16_t* chunks = nullptr;
    std::uint32_t chunk_pixels = 0;
    std::uint16_t* pace = nullptr;  // nullptr: every plain file is read in slices
};

// Reads the pixels of input into its first pixel_count sums, a chunk at a
// time; the first input's pixels are stored, every later one's added. A plain
// file is read by several workers where it is large enough: in slices, one
// per worker, when its pixels are in the page cache or its slices are long;
// otherwise in file order behind one worker that reads ahead, so that the
// disk sees one front moving forward. Returns false after printing the lines
// for pixels that could not be read, with the position of the first of them.
template <class Sum>
bool add_input(Image_Input& input, Sum* sums, bool first_input, Slice_Workers& workers, const Input_Buffers& buffers);

// The two ways of reading a plain file's pixels into the sums, side by side.
// Each returns the position of the first pixel that could not be read, or
// the pixel count when all were, and prints nothing. add_in_file_order needs
// buffers.pace.
template <class Sum>
std::uint32_t add_in_slices(Image_Input& input, Sum* sums, bool first_input, Slice_Workers& workers,
                            const Input_Buffers& buffers);
template <class Sum>
std::uint32_t add_in_file_order(Image_Input& input, Sum* sums, bool first_input, Slice_Workers& workers,
                                const Input_Buffers& buffers);
