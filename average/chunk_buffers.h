#pragma once

#include "worker_pool.h"

#include <cstdint>

// The run's chunk buffers, made once, for its largest block: one for each
// worker the pool started, as no block is split over more, each of
// chunk_pixels or, for a block of less than a chunk, of its size. They are
// the workers' own buffers when each reads a slice, and the slots of the
// rings that carry chunks between the workers. They lie side by side, so
// that buffers i to j hold one run of pixels.
class Chunk_Buffers {
public:
    Chunk_Buffers() = default;
    ~Chunk_Buffers();
    Chunk_Buffers(const Chunk_Buffers&) = delete;
    Chunk_Buffers& operator=(const Chunk_Buffers&) = delete;

    // Makes the buffers, once; false when the heap will not give them.
    bool allocate(const Worker_Pool& workers, std::uint32_t largest_block);

    // The buffers there are, the slots of a ring: workers.worker_count().
    unsigned count() const { return count_; }

    // Buffer index, from 0 to count() - 1.
    std::uint16_t* operator[](unsigned index) const;

private:
    std::uint16_t* first_ = nullptr;  // buffer i starts i chunks in
    unsigned count_ = 0;
};
