#include "pixel_sums.h"

#include "pixel_block.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>

namespace {

// floor(x / n) for every 32-bit x, as one multiply and three shifts, which
// vectorise where a divide by a run-time n does not (Granlund and
// Montgomery's method for divisors known only at run time).
struct Reciprocal {
    std::uint32_t multiplier;
    int shift1;
    int shift2;
};

Reciprocal reciprocal_of(std::uint32_t n)
{
    // l = ceil(log2(n)); multiplier = floor(2^32 * (2^l - n) / n) + 1 < 2^32.
    const int l = static_cast<int>(std::bit_width(n - 1));
    const std::uint64_t excess = (std::uint64_t{1} << l) - n;
    const auto multiplier = static_cast<std::uint32_t>((excess << 32) / n + 1);
    return {multiplier, std::min(l, 1), std::max(l - 1, 0)};
}

inline std::uint32_t divide(std::uint32_t x, Reciprocal r)
{
    const std::uint64_t product = std::uint64_t{x} * r.multiplier;
    const auto t = static_cast<std::uint32_t>(product >> 32);
    return (t + ((x - t) >> r.shift1)) >> r.shift2;
}

template <class Sum>
void store(Sum* sums, const std::uint16_t* pixels, std::uint32_t count)
{
    for (std::uint32_t i = 0; i < count; ++i) {
        sums[i] = pixels[i];
    }
}

template <class Sum>
void add(Sum* sums, const std::uint16_t* pixels, std::uint32_t count)
{
    for (std::uint32_t i = 0; i < count; ++i) {
        sums[i] += pixels[i];
    }
}

}  // namespace

template <class Sum>
Sum* start_sums(std::uint32_t count)
{
    const std::uint64_t bytes = std::uint64_t{count} * sizeof(Sum);
    if (bytes > SIZE_MAX) {
        return nullptr;
    }
    // calloc takes its zeros from fresh pages where it can, so large sums cost
    // nothing until they are touched. One spare sum keeps an empty set non-null.
    auto* sums = static_cast<Sum*>(std::calloc(count == 0 ? 1 : count, sizeof(Sum)));
    if (sums != nullptr) {
        advise_huge_pages(sums, static_cast<std::size_t>(bytes));
    }
    return sums;
}

template std::uint32_t* start_sums<std::uint32_t>(std::uint32_t count);
template std::uint64_t* start_sums<std::uint64_t>(std::uint32_t count);

void release_sums(void* sums)
{
    std::free(sums);
}

void store_pixels(std::uint32_t* sums, const std::uint16_t* pixels, std::uint32_t count)
{
    store(sums, pixels, count);
}

void store_pixels(std::uint64_t* sums, const std::uint16_t* pixels, std::uint32_t count)
{
    store(sums, pixels, count);
}

void add_pixels(std::uint32_t* sums, const std::uint16_t* pixels, std::uint32_t count)
{
    add(sums, pixels, count);
}

void add_pixels(std::uint64_t* sums, const std::uint16_t* pixels, std::uint32_t count)
{
    add(sums, pixels, count);
}

void average_pixels(const std::uint32_t* sums, std::uint32_t count, std::uint32_t n, std::uint16_t* average)
{
    const Reciprocal r = reciprocal_of(n);
    for (std::uint32_t i = 0; i < count; ++i) {
        average[i] = static_cast<std::uint16_t>(divide(sums[i], r));
    }
}

void average_pixels(const std::uint64_t* sums, std::uint32_t count, std::uint32_t n, std::uint16_t* average)
{
    // Only runs of more than 65,537 inputs take this path, where the sums of
    // 64 bits leave no room for the 32-bit reciprocal.
    for (std::uint32_t i = 0; i < count; ++i) {
        average[i] = static_cast<std::uint16_t>(sums[i] / n);
    }
}
