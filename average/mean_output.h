#pragma once

#include "chunk_buffers.h"
#include "worker_pool.h"
#include "write_image.h"

#include <cstdint>

// Writes the mean, the first output.pixel_count sums each divided by
// input_count and rounded down, into output in file order. Workers average
// the chunks ahead of one writer, which writes them front to back, several
// at a time where they are ready: at every moment the output holds its
// header, its comment and the first pixels of the mean, with no hole. The
// chunks go through the buffers, a ring of their slots; output.pixel_count
// is at most the largest block they were made for. Returns how many whole
// pixels, from the first, were written: output.pixel_count unless a write
// failed. Prints nothing.
template <class Sum>
std::uint32_t write_mean_in_order(Image_Output& output, const Sum* sums, std::uint32_t input_count,
                                  Worker_Pool& workers, const Chunk_Buffers& buffers);
