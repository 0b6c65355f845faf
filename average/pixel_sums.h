#pragma once

#include <cstdint>

// One sum per pixel position. 32-bit sums hold any run of up to 65,537
// inputs, since 65,537 * 65,535 < 2^32; longer runs take 64-bit sums.
constexpr std::uint32_t most_inputs_for_32_bit_sums = 65537;

// Returns count zeroed sums, or nullptr when their memory cannot be had.
template <class Sum = std::uint32_t>
Sum* start_sums(std::uint32_t count);
void release_sums(void* sums);

// Sets the first count sums to the first count pixels: the first input's
// pixels need not be added to zeros.
void store_pixels(std::uint32_t* sums, const std::uint16_t* pixels, std::uint32_t count);
void store_pixels(std::uint64_t* sums, const std::uint16_t* pixels, std::uint32_t count);

// Adds the first count pixels into the first count sums.
void add_pixels(std::uint32_t* sums, const std::uint16_t* pixels, std::uint32_t count);
void add_pixels(std::uint64_t* sums, const std::uint16_t* pixels, std::uint32_t count);

// Writes count pixels into average, each sum divided by n and rounded down.
// n must not be 0, and no sum may exceed 65,535 * n.
void average_pixels(const std::uint32_t* sums, std::uint32_t count, std::uint32_t n, std::uint16_t* average);
void average_pixels(const std::uint64_t* sums, std::uint32_t count, std::uint32_t n, std::uint16_t* average);
