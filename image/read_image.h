#pragma once

#include "velor_header.h"

#include <cstdint>

// Reads one image file. On success header holds the file's 64 bytes and its
// comment (the previous comment is released), and pixels receives a new block
// of pixel_count(header) pixels in host order, owned by the caller.
// On failure the reason has been printed and pixels is left null; header may
// hold part of what was read, and still owns its comment.
bool read_image(const char* path, VeLor_Header& header, std::uint16_t*& pixels);
