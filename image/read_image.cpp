#include "read_image.h"

#include "pixel_block.h"
#include "report.h"

#include <cstdio>
#include <cstdlib>

namespace {

bool read_sections(std::FILE* file, const char* path, VeLor_Header& header, std::uint16_t*& pixels)
{
    if (std::fread(header.bytes, 1, header_size, file) != header_size) {
        print_error("EOF in %s (header)\n", path);
        return false;
    }
    if (!has_velor_id(header)) {
        print_error("This is not VeLor image file.\n");
        print_error("File name = %s\n", path);
        return false;
    }

    const std::size_t comment_bytes = comment_length(header);
    auto* comment = static_cast<char*>(std::malloc(comment_bytes + 1));
    if (comment == nullptr) {
        print_error("Connot allocate memory (VeLor_Header.comment)\n");
        print_error("File name = %s\n", path);
        return false;
    }
    if (std::fread(comment, 1, comment_bytes, file) != comment_bytes) {
        std::free(comment);
        print_error("EOF found (comment)\n");
        print_error("File name = %s\n", path);
        return false;
    }
    comment[comment_bytes] = '\0';
    std::free(header.comment);
    header.comment = comment;

    const std::uint32_t count = pixel_count(header);
    std::uint16_t* block = allocate_pixels(count);
    if (block == nullptr) {
        print_error("Cannot allocate memory (pixels)\n");
        print_error("File name = %s\n", path);
        return false;
    }
    const std::size_t pixels_read = std::fread(block, sizeof(std::uint16_t), count, file);
    if (pixels_read != count) {
        release_pixels(block);
        print_error(" Error reading %s at %u\n", path, static_cast<unsigned>(pixels_read));
        print_error("File name = %s\n", path);
        return false;
    }
    convert_pixel_byte_order(block, count);
    pixels = block;
    return true;
}

}  // namespace

bool read_image(const char* path, VeLor_Header& header, std::uint16_t*& pixels)
{
    pixels = nullptr;
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        std::printf("can not open %s for input\n", path);
        return false;
    }
    // Each section is read once, straight into its own buffer: a stdio buffer
    // would only add a copy and a system call or two per file, which show on
    // runs of many small frames. Should the stream refuse, buffering serves.
    (void)std::setvbuf(file, nullptr, _IONBF, 0);
    const bool ok = read_sections(file, path, header, pixels);
    // The file was only read: nothing a failed close reports can affect the result.
    (void)std::fclose(file);
    return ok;
}
