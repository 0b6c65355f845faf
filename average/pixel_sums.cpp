#include "pixel_sums.h"

#include "pixel_block.h"

#include <cstdint>
#include <cstdlib>

std::uint32_t* start_sums(std::uint32_t count)
{
    const std::uint64_t bytes = std::uint64_t{count} * sizeof(std::uint32_t);
    if (bytes > SIZE_MAX) {
        return nullptr;
    }
    // calloc takes its zeros from fresh pages where it can, so large sums cost
    // nothing until they are touched. One spare sum keeps an empty set non-null.
    return static_cast<std::uint32_t*>(std::calloc(count == 0 ? 1 : count, sizeof(std::uint32_t)));
}

void release_sums(std::uint32_t* sums)
{
    std::free(sums);
}

void add_pixels(std::uint32_t* sums, const std::uint16_t* pixels, std::uint32_t count)
{
    for (std::uint32_t i = 0; i < count; ++i) {
        sums[i] += pixels[i];
    }
}

std::uint16_t* average_pixels(const std::uint32_t* sums, std::uint32_t count, std::uint32_t n)
{
    std::uint16_t* average = allocate_pixels(count);
    if (average == nullptr) {
        return nullptr;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        average[i] = static_cast<std::uint16_t>(sums[i] / n);
    }
    return average;
}
