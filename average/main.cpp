// pixmean: the per-pixel mean of a series of VeLor images.
//
//   pixmean input1 [input2 ...] output
//
// Inputs are read in order, one at a time, into 32-bit per-pixel sums. The
// output carries the last input's header and comment and the sums divided by
// the number of inputs, rounded down.

#include "pixel_block.h"
#include "pixel_sums.h"
#include "read_image.h"
#include "report.h"
#include "velor_header.h"
#include "write_image.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void fail_on_input(int position)
{
    std::printf("something wrong -- return value is %d", position);
    std::exit(-1);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::printf("Usage is 'pixmean file1 file 2... output'\n");
        return -1;
    }
    const int input_count = argc - 2;
    const char* output_path = argv[argc - 1];

    VeLor_Header header{};
    std::uint32_t* sums = nullptr;
    std::uint32_t sum_count = 0;

    for (int position = 1; position <= input_count; ++position) {
        const char* path = argv[position];
        std::printf("read %s\n", path);
        std::uint16_t* pixels = nullptr;
        if (!read_image(path, header, pixels)) {
            fail_on_input(position);
        }
        const std::uint32_t count = pixel_count(header);
        if (position == 1) {
            sum_count = count;
            sums = start_sums(sum_count);
            if (sums == nullptr) {
                print_error("Cannot allocate memory (sums)\n");
                std::exit(-1);
            }
        } else if (count > sum_count) {
            print_error("Too many pixels in %s (%u, the first input has %u)\n", path, static_cast<unsigned>(count),
                        static_cast<unsigned>(sum_count));
            fail_on_input(position);
        }
        add_pixels(sums, pixels, count);
        release_pixels(pixels);
    }

    const std::uint32_t count = pixel_count(header);
    std::uint16_t* average = average_pixels(sums, count, static_cast<std::uint32_t>(input_count));
    if (average == nullptr) {
        print_error("Cannot allocate memory (average)\n");
        std::exit(-1);
    }
    write_image(output_path, header, average);
    std::printf("output %s \n", output_path);

    release_pixels(average);
    release_sums(sums);
    std::free(header.comment);
    return 0;
}
