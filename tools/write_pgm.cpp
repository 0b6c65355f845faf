#include "write_pgm.h"

#include "report.h"

#include <algorithm>
#include <cstdio>

namespace {

enum class Samples { written, source_failed, write_failed };

Samples write_samples(std::FILE* file, std::uint32_t count, std::uint32_t chunk_samples, const Sample_Source& source)
{
    for (std::uint32_t first = 0; first < count;) {
        const std::uint32_t samples_here = std::min(count - first, chunk_samples);
        std::uint16_t* samples = source(first, samples_here);
        if (samples == nullptr) {
            return Samples::source_failed;
        }
        // Each sample becomes its two bytes, high first, in its own place,
        // byte by byte, whatever the host's order.
        auto* bytes_out = reinterpret_cast<unsigned char*>(samples);
        for (std::size_t i = 0; i < samples_here; ++i) {
            const std::uint16_t sample = samples[i];
            bytes_out[2 * i] = static_cast<unsigned char>(sample >> 8);
            bytes_out[2 * i + 1] = static_cast<unsigned char>(sample & 0xFF);
        }
        const std::size_t bytes = 2 * std::size_t{samples_here};
        if (std::fwrite(bytes_out, 1, bytes, file) != bytes) {
            return Samples::write_failed;
        }
        first += samples_here;
    }
    return Samples::written;
}

}  // namespace

bool write_pgm(const char* path, std::uint16_t width, std::uint16_t height, std::uint32_t chunk_samples,
               const Sample_Source& source)
{
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) {
        std::printf("can not open %s for output\n", path);
        return false;
    }
    // At most "P5\n65535 65535\n65535\n", 21 bytes.
    char header[32];
    const int header_bytes =
        std::snprintf(header, sizeof header, "P5\n%u %u\n65535\n", unsigned{width}, unsigned{height});
    const auto header_size = static_cast<std::size_t>(header_bytes);
    if (std::fwrite(header, 1, header_size, file) != header_size) {
        print_error("something wrong in %s (pgm header)\n", path);
        (void)std::fclose(file);  // the write has failed already
        return false;
    }
    switch (write_samples(file, std::uint32_t{width} * std::uint32_t{height}, chunk_samples, source)) {
    case Samples::written:
        break;
    case Samples::source_failed:
        (void)std::fclose(file);  // the greymap is short whatever the close says
        return false;
    case Samples::write_failed:
        print_error("something wrong in %s (pgm data)\n", path);
        (void)std::fclose(file);  // the write has failed already
        return false;
    }
    // Buffered writes fail late, a full disk included: the flush and the close
    // are where they show.
    const bool flushed = std::fflush(file) == 0 && std::ferror(file) == 0;
    if (std::fclose(file) != 0 || !flushed) {
        print_error("something wrong in %s (close)\n", path);
        return false;
    }
    return true;
}
