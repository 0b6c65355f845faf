#pragma once

#include "velor_header.h"

#include <cstdint>
#include <functional>

// Hands the writer count pixels from pixel first on, in host order, in a
// buffer the writer may change.
using Pixel_Source = std::function<std::uint16_t*(std::uint32_t first, std::uint32_t count)>;

// Creates or truncates path and writes header's 64 bytes, its comment and
// pixel_count(header) pixels, which it asks of source in order, at most
// chunk_pixels at a time. Returns only on success: any failure prints its
// line and ends the process with status -1.
void write_image(const char* path, const VeLor_Header& header, std::uint32_t chunk_pixels,
                 const Pixel_Source& source);
