#pragma once

#include "velor_header.h"

#include <cstdint>

// Creates or truncates path and writes header's 64 bytes, its comment and
// pixel_count(header) pixels. pixels is in host order; on a big-endian host it
// is put into file order in place. Returns only on success: any failure prints
// its line and ends the process with status -1.
void write_image(const char* path, const VeLor_Header& header, std::uint16_t* pixels);
