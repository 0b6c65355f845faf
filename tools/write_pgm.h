#pragma once

#include <cstdint>

// Writes a 16-bit binary greymap: the header "P5\n<width> <height>\n65535\n",
// then width * height samples, each as two bytes, the high byte first.
// pixels is in host order and is not changed. Returns false after printing
// why when the file cannot be opened, written, flushed or closed.
bool write_pgm(const char* path, std::uint16_t width, std::uint16_t height, const std::uint16_t* pixels);
