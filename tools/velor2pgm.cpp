// velor2pgm: one VeLor image as a 16-bit binary greymap, for any viewer.
//
//   velor2pgm input output
//
// The greymap's rows are width pixels long; its samples are the image's
// pixels unchanged, maxval 65535. The header's other bytes and the comment
// are not carried over.

#include "pixel_block.h"
#include "read_image.h"
#include "velor_header.h"
#include "write_pgm.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::printf("Usage is 'velor2pgm input output'\n");
        return -1;
    }
    const char* input_path = argv[1];
    const char* output_path = argv[2];

    std::printf("read %s\n", input_path);
    VeLor_Header header{};
    std::uint16_t* pixels = nullptr;
    if (!read_image(input_path, header, pixels)) {
        std::free(header.comment);
        return -1;
    }
    const bool written = write_pgm(output_path, image_width(header), image_height(header), pixels);
    release_pixels(pixels);
    std::free(header.comment);
    if (!written) {
        return -1;
    }
    std::printf("output %s\n", output_path);
    return 0;
}
