#include "write_pgm.h"

#include "report.h"

#include <cstdio>

namespace {

bool write_samples(std::FILE* file, const std::uint16_t* pixels, std::uint32_t count)
{
    // Samples go out in chunks so that the byte order is set here, byte by
    // byte, whatever the host's order, without a second copy of the image.
    constexpr std::size_t chunk_pixels = 4096;
    unsigned char chunk[2 * chunk_pixels]{};
    for (std::uint64_t start = 0; start < count; start += chunk_pixels) {
        const std::uint16_t* source = pixels + start;
        const std::size_t pixels_here =
            count - start < chunk_pixels ? static_cast<std::size_t>(count - start) : chunk_pixels;
        for (std::size_t i = 0; i < pixels_here; ++i) {
            chunk[2 * i] = static_cast<unsigned char>(source[i] >> 8);
            chunk[2 * i + 1] = static_cast<unsigned char>(source[i] & 0xFF);
        }
        const std::size_t bytes = 2 * pixels_here;
        if (std::fwrite(chunk, 1, bytes, file) != bytes) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool write_pgm(const char* path, std::uint16_t width, std::uint16_t height, const std::uint16_t* pixels)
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
    if (!write_samples(file, pixels, std::uint32_t{width} * std::uint32_t{height})) {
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
