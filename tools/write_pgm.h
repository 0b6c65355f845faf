#pragma once

#include <cstdint>
#include <functional>

// Hands the writer count samples from sample first on, in host order, in a
// buffer the writer may change; or nullptr when they cannot be had, once the
// reason has been printed.
using Sample_Source = std::function<std::uint16_t*(std::uint32_t first, std::uint32_t count)>;

// Writes a 16-bit binary greymap: the header "P5\n<width> <height>\n65535\n",
// then width * height samples, each as two bytes, the high byte first, asked
// of source in order, at most chunk_samples at a time. Returns false when the
// source fails, or after printing why when the file cannot be opened,
// written, flushed or closed.
bool write_pgm(const char* path, std::uint16_t width, std::uint16_t height, std::uint32_t chunk_samples,
               const Sample_Source& source);
