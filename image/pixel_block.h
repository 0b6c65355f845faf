#pragma once

#include <cstdint>

// A pixel block is pixel_count unsigned 16-bit values in file order.

// Returns an uninitialised block, or nullptr when its byte size cannot be had.
// An empty block is a valid, non-null allocation.
std::uint16_t* allocate_pixels(std::uint32_t count);
void release_pixels(std::uint16_t* pixels);

// Converts between the file's little-endian samples and host order, in place.
// The same swap serves both directions; it is a no-op on a little-endian host.
void convert_pixel_byte_order(std::uint16_t* pixels, std::uint32_t count);
