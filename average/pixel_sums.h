#pragma once

#include <cstdint>

// One unsigned 32-bit sum per pixel position. Sums wrap modulo 2^32, which no
// run of at most 65,537 inputs can reach.

// Returns count zeroed sums, or nullptr when their memory cannot be had.
std::uint32_t* start_sums(std::uint32_t count);
void release_sums(std::uint32_t* sums);

// Adds the first count pixels into the first count sums.
void add_pixels(std::uint32_t* sums, const std::uint16_t* pixels, std::uint32_t count);

// Returns a new block of count pixels, each sum divided by n and rounded
// down, or nullptr when its memory cannot be had. n must not be 0.
std::uint16_t* average_pixels(const std::uint32_t* sums, std::uint32_t count, std::uint32_t n);
