#pragma once

#include "input_file.h"
#include "read_image.h"
#include "worker_pool.h"

#include <cstdint>

// The ways of reading one input's pixels into the sums.
enum class Read_Order {
    // By one thread, chunk by chunk: a stream, or a file too small to share.
    front_to_back,
    // By several workers side by side, each through its own slice of whole
    // chunks: the page cache serves them all at the speed of memory.
    in_slices,
    // By one reader, chunk by chunk in file order into the workers' buffers,
    // which the other workers add from: the disk sees one front moving
    // forward, and each byte is read from it once, into memory of the tool's
    // own, however little the system has to spare for its cache.
    behind_one_reader,
};

// How an input of pixel_count pixels is read with worker_count workers
// started. positional: the file may be read at any offset, by several
// threads. A file that the page cache holds, or of which the system will not
// say, is read in slices.
Read_Order choose_read_order(std::uint32_t pixel_count, unsigned worker_count, bool positional, Cached cached);

// Reads the pixels of input into its first pixel_count sums, a chunk at a
// time, in the given order; the first input's pixels are stored, every later
// one's added. chunks holds one buffer of chunk_pixels for each worker,
// worker w's at chunks + w * chunk_pixels. Returns the position of the first
// pixel that could not be read, or the pixel count when all were, the same in
// every order; prints nothing.
template <class Sum>
std::uint32_t read_into_sums(Read_Order order, Image_Input& input, Sum* sums, bool first_input, Worker_Pool& workers,
                             std::uint16_t* chunks);

// Reads the pixels of input into the sums as read_into_sums does, in the
// order that suits it. Returns false after printing the lines for pixels that
// could not be read, with the position of the first of them.
template <class Sum>
bool add_input(Image_Input& input, Sum* sums, bool first_input, Worker_Pool& workers, std::uint16_t* chunks);
