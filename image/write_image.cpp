#include "write_image.h"

#include "pixel_block.h"
#include "report.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

void write_image(const char* path, const VeLor_Header& header, std::uint32_t chunk_pixels,
                 const Pixel_Source& source)
{
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) {
        std::printf("can not open file3 for output\n");
        std::exit(-1);
    }
    if (std::fwrite(header.bytes, 1, header_size, file) != header_size) {
        print_error("something wrong in %s (header3)\n", path);
        std::exit(-1);
    }
    const std::size_t comment_bytes = comment_length(header);
    if (std::fwrite(header.comment, 1, comment_bytes, file) != comment_bytes) {
        print_error("something wrong in comment3 of %s (header)\n", path);
        std::exit(-1);
    }
    const std::uint32_t count = pixel_count(header);
    for (std::uint32_t first = 0; first < count;) {
        const std::uint32_t chunk = std::min(count - first, chunk_pixels);
        std::uint16_t* pixels = source(first, chunk);
        convert_pixel_byte_order(pixels, chunk);
        if (std::fwrite(pixels, sizeof(std::uint16_t), chunk, file) != chunk) {
            print_error("something wrong in data3 area %u  %u\n", 1U, static_cast<unsigned>(count));
            std::exit(-1);
        }
        first += chunk;
    }
    // Buffered writes fail late, a full disk included: the flush and the close
    // are where they show.
    const bool flushed = std::fflush(file) == 0 && std::ferror(file) == 0;
    if (std::fclose(file) != 0 || !flushed) {
        print_error("something wrong in %s (close)\n", path);
        std::exit(-1);
    }
}
