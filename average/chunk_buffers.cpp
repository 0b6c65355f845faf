#include "chunk_buffers.h"

#include "pixel_block.h"

#include <algorithm>
#include <cassert>
#include <cstddef>

Chunk_Buffers::~Chunk_Buffers()
{
    release_pixels(first_);
}

bool Chunk_Buffers::allocate(const Worker_Pool& workers, std::uint32_t largest_block)
{
    assert(first_ == nullptr);
    // A block of less than a chunk is never shared, so one buffer of its
    // size serves it.
    const unsigned wanted = workers.worker_count();
    first_ = allocate_pixels(wanted * std::min(largest_block, chunk_pixels));
    count_ = first_ == nullptr ? 0 : wanted;
    return first_ != nullptr;
}

std::uint16_t* Chunk_Buffers::operator[](unsigned index) const
{
    assert(index < count_);
    return first_ + std::size_t{index} * chunk_pixels;
}
