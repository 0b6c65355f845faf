#pragma once

#include <cstddef>
#include <cstdint>

// A pixel block is pixel_count unsigned 16-bit values in file order.

// Pixels move between files and memory in chunks of this many, 256 KiB, small
// enough to stay in a core's cache between being read and being used.
constexpr std::uint32_t chunk_pixels = 128 * 1024;

// Returns an uninitialised block, or nullptr when its byte size cannot be had.
// An empty block is a valid, non-null allocation. Blocks of a page or more
// start on a page boundary, where the kernel copies file data fastest.
std::uint16_t* allocate_pixels(std::uint32_t count);
void release_pixels(std::uint16_t* pixels);

// Asks for huge pages behind the whole 2 MiB pages of a large buffer, where
// the platform offers them; elsewhere it does nothing. The buffer's contents
// and its release are unchanged.
void advise_huge_pages(void* data, std::size_t bytes);

// Converts between the file's little-endian samples and host order, in place.
// The same swap serves both directions; it is a no-op on a little-endian host.
void convert_pixel_byte_order(std::uint16_t* pixels, std::uint32_t count);
