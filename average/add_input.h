#pragma once

#include "chunk_buffers.h"
#include "chunks.h"
#include "read_image.h"
#include "read_plan.h"
#include "worker_pool.h"

#include <cstdint>

// Reads the pixels of input into its first pixel_count sums, a chunk at a
// time, in the given order, through the buffers; the first input's pixels
// are stored, every later one's added. Returns the position of the first
// pixel that could not be read, or the pixel count when all were, the same in
// every order; prints nothing. The calling thread, worker 0, calls
// between_chunks after each chunk it reads.
template <class Sum>
std::uint32_t read_into_sums(Read_Order order, Image_Input& input, Sum* sums, bool first_input, Worker_Pool& workers,
                             const Chunk_Buffers& buffers, Between_Chunks between_chunks = {});

// Reads the pixels of input into the sums as read_into_sums does, in the
// order that suits it. Returns false after printing the lines for pixels that
// could not be read, with the position of the first of them.
template <class Sum>
bool add_input(Image_Input& input, Sum* sums, bool first_input, Worker_Pool& workers, const Chunk_Buffers& buffers,
               Between_Chunks between_chunks = {});
