#pragma once

#include "pixel_block.h"

#include <cstdint>
#include <functional>
#include <memory>

// Slices are made of whole chunks of chunk_pixels: chunk k holds pixels
// k * chunk_pixels onwards, whatever the split into slices.

// A worker's part of one pixel block: it handles pixels [first, first +
// count) with the buffers of worker number worker, and returns the pixel
// position where it stopped, first + count when it did all of them.
using Slice_Job = std::function<std::uint32_t(unsigned worker, std::uint32_t first, std::uint32_t count)>;

// A few threads that work on one pixel block at a time, each on its own
// slice of whole chunks; the calling thread is worker 0. The threads are
// started when first needed and wait between blocks.
class Slice_Workers {
public:
    explicit Slice_Workers(unsigned most_workers);
    ~Slice_Workers();
    Slice_Workers(const Slice_Workers&) = delete;
    Slice_Workers& operator=(const Slice_Workers&) = delete;

    unsigned most_workers() const { return most_workers_; }

    // How many workers a block of pixel_count pixels is split over: one for a
    // block too small to be worth sharing.
    unsigned workers_for(std::uint32_t pixel_count) const;

    // Splits [0, pixel_count) into workers_for(pixel_count) slices in order
    // and runs job on each, side by side; returns when all are done. The
    // result is the lowest position at which a slice stopped short, or
    // pixel_count when none did: the same as one front-to-back pass would
    // give, however many workers there are.
    std::uint32_t run(std::uint32_t pixel_count, const Slice_Job& job);

private:
    struct Pool;
    unsigned most_workers_;
    std::unique_ptr<Pool> pool_;
};

// The CPUs this process may run on: its affinity mask where the platform has
// one, otherwise every CPU the system reports; at least 1.
unsigned available_cpus();
